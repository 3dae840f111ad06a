// The request handler: the interface's built-in files and the JSON API, every route behind
// the request guard. Handlers run side by side on the server's threads; they share only the
// engine, whose operations serialise on its mutex.
#pragma once

#include <memory>

#include "engine/engine.h"

namespace httplib {
class Server;
}

namespace tarnvell {

// The handler with all its routes, ready to listen. The engine must outlive it.
std::unique_ptr<httplib::Server> newMux(Engine& engine);

}  // namespace tarnvell
