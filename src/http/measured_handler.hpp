// Counts what a route answers into the service's metrics: requests by status,
// the time the route took, body bytes sent and the streams open now.
#pragma once

#include "common/metrics.hpp"
#include "http/message.hpp"

#include <string>

namespace chanrelay::http {

// `inner`, counted under `route`. A failure of `inner` counts as status 500,
// the server's answer to it. `metrics` must outlive the handler.
Handler measured(std::string route, Handler inner, Metrics& metrics);

} // namespace chanrelay::http
