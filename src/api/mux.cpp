#include "api/mux.h"

#include <httplib.h>

#include "api/ui_files.h"

namespace tarnvell {

std::unique_ptr<httplib::Server> newMux(Engine&) {
  auto srv = std::make_unique<httplib::Server>();
  srv->Get("/", [](const httplib::Request&, httplib::Response& res) {
    for (const auto& f : uiFiles()) {
      if (f.name == "index.html") res.set_content(std::string(f.bytes), "text/html; charset=utf-8");
    }
  });
  return srv;
}

}  // namespace tarnvell
