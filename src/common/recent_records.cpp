/*
 * Keeps up to 100 records at warn level and above in a deque, filled by sink_it_ and copied out by
 * records() under the sink's one mutex.
 */
#include "common/recent_records.hpp"

#include <chrono>

namespace chanrelay {

// Records below warn are dropped before sink_it_ runs.
RecentRecords::RecentRecords() { set_level(spdlog::level::warn); }

std::vector<LogRecord> RecentRecords::records() {
    // base_sink holds this mutex while calling sink_it_, so the copy never sees a record half
    // added.
    std::lock_guard lock(mutex_);
    return {records_.begin(), records_.end()};
}

void RecentRecords::sink_it_(const spdlog::details::log_msg& msg) {
    // Any level other than warn and err is labelled CRITICAL.
    const char* level = msg.level == spdlog::level::warn  ? "WARNING"
                        : msg.level == spdlog::level::err ? "ERROR"
                                                          : "CRITICAL";
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(msg.time.time_since_epoch()).count();
    // Drops the oldest record first, so the deque never grows past capacity.
    if (records_.size() == capacity) records_.pop_front();
    records_.push_back({ms, level, std::string(msg.payload.data(), msg.payload.size())});
}

const std::shared_ptr<RecentRecords>& recent_records() {
    static const auto sink = std::make_shared<RecentRecords>();
    return sink;
}

} // namespace chanrelay
