// GET /metrics: the service's metrics for a Prometheus scrape.
#pragma once

#include "common/metrics.hpp"
#include "http/message.hpp"

namespace chanrelay {

// The text exposition format, version 0.0.4.
http::Handler make_metrics_handler(const Metrics& metrics);

} // namespace chanrelay
