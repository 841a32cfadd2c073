// The route table of the service.
#pragma once

#include "http/server.hpp"
#include "startup/runtime_state.hpp"

namespace chanrelay {

http::RouteTable make_route_table(RuntimeState& state);

} // namespace chanrelay
