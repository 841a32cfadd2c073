/*
 * Owns one prometheus-cpp registry in Families, whose members register each metric family once
 * when Metrics is built. Labelled families get one series per label set through Add, which returns
 * the existing series when the labels repeat, so each counting call finds or creates its series by
 * name. Unlabelled gauges are taken once as the single series with empty labels. Figures that the
 * post index totals itself are copied in by raising counters to them, and exposition serializes
 * whatever the registry collects.
 */
#include "common/metrics.hpp"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

namespace chanrelay {

namespace {

// From a cached answer (about a millisecond) to a search that waits on slow
// channels up to the 30 s call limit.
const prometheus::Histogram::BucketBoundaries duration_buckets{0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                               0.5,   1,     2.5,  5,     10,   30};

// Label values are std::string, so the view is copied.
std::string text(std::string_view value) { return std::string(value); }

} // namespace

// The registry is declared first, so it is built before the members below register their families
// in it.
struct Metrics::Families {
    prometheus::Registry registry;
    prometheus::Family<prometheus::Counter>& requests =
        prometheus::BuildCounter()
            .Name("chanrelay_http_requests_total")
            .Help("HTTP requests answered, by route and status")
            .Register(registry);
    prometheus::Family<prometheus::Histogram>& durations =
        prometheus::BuildHistogram()
            .Name("chanrelay_http_request_duration_seconds")
            .Help("Time a route took to give its answer, a streamed body's transfer not included")
            .Register(registry);
    prometheus::Family<prometheus::Counter>& response_bytes =
        prometheus::BuildCounter()
            .Name("chanrelay_http_response_bytes_total")
            .Help("Body bytes sent to clients, by route; a streamed piece counts once the client took it")
            .Register(registry);
    prometheus::Family<prometheus::Gauge>& open_streams =
        prometheus::BuildGauge()
            .Name("chanrelay_http_open_streams")
            .Help("Streamed bodies (videos) being sent now, by route")
            .Register(registry);
    prometheus::Family<prometheus::Counter>& telegram_calls =
        prometheus::BuildCounter()
            .Name("chanrelay_telegram_calls_total")
            .Help(
                "Calls to Telegram by TDLib request type and outcome: ok, error_<code> (error_429 is a flood "
                "wait), flood_wait_refused (kept back while a flood wait is in force), timeout")
            .Register(registry);
    // Add({}) creates the single unlabelled series at once, so it is exposed, at 0, before any set
    // call.
    prometheus::Gauge& accounts_signed_in = prometheus::BuildGauge()
                                                .Name("chanrelay_accounts_signed_in")
                                                .Help("Telegram accounts signed in and serving")
                                                .Register(registry)
                                                .Add({});
    prometheus::Gauge& index_posts = prometheus::BuildGauge()
                                         .Name("chanrelay_index_posts")
                                         .Help("Posts held in the post index")
                                         .Register(registry)
                                         .Add({});
    prometheus::Gauge& index_bytes = prometheus::BuildGauge()
                                         .Name("chanrelay_index_bytes")
                                         .Help("Size of the post index on disk, its write-ahead log included")
                                         .Register(registry)
                                         .Add({});
    prometheus::Family<prometheus::Counter>& index_searches =
        prometheus::BuildCounter()
            .Name("chanrelay_index_searches_total")
            .Help("Channel searches with the post index on, by where they were answered: index or live")
            .Register(registry);
    prometheus::Family<prometheus::Counter>& index_sync_calls =
        prometheus::BuildCounter()
            .Name("chanrelay_index_sync_calls_total")
            .Help("Calls the post index's sync made to Telegram, by method")
            .Register(registry);
};

Metrics::Metrics() : families_(std::make_unique<Families>()) {}

Metrics::~Metrics() = default;

void Metrics::count_request(std::string_view route, int status, std::chrono::duration<double> took) {
    // Each route and status pair is its own counter series, while the duration is labelled by
    // route alone, so every status of a route feeds one histogram.
    families_->requests.Add({{"route", text(route)}, {"status", std::to_string(status)}}).Increment();
    families_->durations.Add({{"route", text(route)}}, duration_buckets).Observe(took.count());
}

void Metrics::count_response_bytes(std::string_view route, std::uint64_t bytes) {
    // The counter holds a double, so the byte count is converted, exactly up to 2^53.
    families_->response_bytes.Add({{"route", text(route)}}).Increment(static_cast<double>(bytes));
}

void Metrics::stream_opened(std::string_view route) {
    families_->open_streams.Add({{"route", text(route)}}).Increment();
}

void Metrics::stream_closed(std::string_view route) {
    // The gauge only counts up and down, so each stream_opened needs one stream_closed with the
    // same route to return to its value.
    families_->open_streams.Add({{"route", text(route)}}).Decrement();
}

std::int64_t Metrics::open_streams(std::string_view route) const {
    // Asking for a route that never opened a stream creates its series at 0; the double is
    // truncated to an integer.
    return static_cast<std::int64_t>(families_->open_streams.Add({{"route", text(route)}}).Value());
}

void Metrics::count_telegram_call(std::string_view kind, std::string_view outcome) {
    families_->telegram_calls.Add({{"kind", text(kind)}, {"outcome", text(outcome)}}).Increment();
}

// The account label makes these series separate from the calls counted without one.
void Metrics::count_telegram_call(std::string_view kind, std::string_view outcome, int account) {
    families_->telegram_calls
        .Add({{"kind", text(kind)}, {"outcome", text(outcome)}, {"account", std::to_string(account)}})
        .Increment();
}

void Metrics::set_accounts_signed_in(int accounts) { families_->accounts_signed_in.Set(accounts); }

namespace {

// A counter brought up to a total counted elsewhere.
void raise_to(prometheus::Counter& counter, std::int64_t total) {
    // Counters only go up, so only a positive gap is added: a counter at 5 with a total of 8 gets
    // 3 more, while a total of 4 leaves it at 5.
    const double gap = static_cast<double>(total) - counter.Value();
    if (gap > 0) counter.Increment(gap);
}

} // namespace

void Metrics::set_index_figures(const IndexFigures& figures) {
    // Posts and bytes are current sizes, so they are set directly; the searches and sync calls are
    // running totals and are raised to.
    families_->index_posts.Set(static_cast<double>(figures.posts));
    families_->index_bytes.Set(static_cast<double>(figures.bytes));
    raise_to(families_->index_searches.Add({{"source", "index"}}), figures.searches_from_index);
    raise_to(families_->index_searches.Add({{"source", "live"}}), figures.searches_live);
    // Each method gets its own series; a method absent from the map keeps its last value.
    for (const auto& [method, calls] : figures.sync_calls)
        raise_to(families_->index_sync_calls.Add({{"method", method}}), calls);
}

std::string Metrics::exposition() const {
    // Collect takes a snapshot of every registered family, which the serializer writes in the text
    // format.
    return prometheus::TextSerializer().Serialize(families_->registry.Collect());
}

} // namespace chanrelay
