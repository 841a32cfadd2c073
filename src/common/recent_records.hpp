// The last log records at WARNING and above, kept in memory for the status
// page. The sink is fed from whichever thread logs, so it locks, as every
// spdlog sink of several threads does.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace chanrelay {

struct LogRecord {
    std::int64_t unix_ms = 0;
    std::string level; // "WARNING", "ERROR" or "CRITICAL"
    std::string message;
};

class RecentRecords final : public spdlog::sinks::base_sink<std::mutex> {
public:
    static constexpr std::size_t capacity = 100;

    RecentRecords();
    // Oldest first.
    std::vector<LogRecord> records();

private:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

    std::deque<LogRecord> records_;
};

// The sink setup_logging() adds to the service's logger.
const std::shared_ptr<RecentRecords>& recent_records();

} // namespace chanrelay
