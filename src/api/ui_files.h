// The interface's files, built into the program from ui/ at build time.
#pragma once

#include <string_view>
#include <vector>

namespace tarnvell {

struct UiFile {
  std::string_view name;  // "index.html"
  std::string_view bytes;
};

const std::vector<UiFile>& uiFiles();

}  // namespace tarnvell
