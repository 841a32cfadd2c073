// The service's counters for GET /metrics, kept in a prometheus-cpp registry
// and written in Prometheus's text exposition format by its serializer.
// prometheus-cpp locks internally, so TDLib's threads could count too; here
// everything counts from the event loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace chanrelay {

// What the post index tells the metrics, as totals since start.
struct IndexFigures {
    std::int64_t posts = 0; // posts held
    std::int64_t bytes = 0; // the file on disk
    std::int64_t searches_from_index = 0;
    std::int64_t searches_live = 0;                 // channel searches of indexed runs that went to Telegram
    std::map<std::string, std::int64_t> sync_calls; // the sync's calls to Telegram, by method
};

class Metrics {
public:
    Metrics();
    ~Metrics();
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    // One answered request of `route`, and how long the route took to give
    // its answer (a streamed body's transfer not included).
    void count_request(std::string_view route, int status, std::chrono::duration<double> took);
    // Body bytes of `route` that went to clients.
    void count_response_bytes(std::string_view route, std::uint64_t bytes);
    // A streamed body of `route` begins or ends.
    void stream_opened(std::string_view route);
    void stream_closed(std::string_view route);
    // The streamed bodies of `route` open now.
    std::int64_t open_streams(std::string_view route) const;
    // One call to Telegram: its kind (the TDLib request type) and how it ended.
    void count_telegram_call(std::string_view kind, std::string_view outcome);
    // The same for one of several accounts, labelled with its index.
    void count_telegram_call(std::string_view kind, std::string_view outcome, int account);
    // How many accounts are signed in now.
    void set_accounts_signed_in(int accounts);
    // The post index's figures, brought up to date before a scrape.
    void set_index_figures(const IndexFigures& figures);

    // Every metric in the text exposition format.
    std::string exposition() const;

private:
    struct Families;
    std::unique_ptr<Families> families_;
};

} // namespace chanrelay
