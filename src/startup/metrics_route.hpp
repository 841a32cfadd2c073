// GET /metrics: the service's metrics for a Prometheus scrape.
#pragma once

#include "common/metrics.hpp"
#include "http/message.hpp"

#include <boost/asio/awaitable.hpp>

namespace chanrelay {

// The text exposition format, version 0.0.4.
boost::asio::awaitable<http::Response> scrape(const Metrics& metrics);

} // namespace chanrelay
