/*
 * Serves the metrics registry's text exposition as the body under the Prometheus 0.0.4 text
 * content type, leaving the status as Response's default.
 */
#include "startup/metrics_route.hpp"

namespace chanrelay {

boost::asio::awaitable<http::Response> scrape(const Metrics& metrics) {
    http::Response response;
    response.headers.emplace_back("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    response.body = metrics.exposition();
    co_return response;
}

} // namespace chanrelay
