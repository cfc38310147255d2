#pragma once
#include <memory>

#include "console/http_server.h"
#include "console/server.h"
#include "engines/target.h"
#include "net/error.h"

namespace boost::asio {
class any_io_executor;
}

namespace qaro::console {

// The handlers of the six routes, bound to the service record.
Routes makeRoutes(std::shared_ptr<const Server> server);

// Boots an engine's start command; a task on `executor` reaps the process later.
Status startEngine(const engines::Engine& engine, const boost::asio::any_io_executor& executor);

}  // namespace qaro::console
