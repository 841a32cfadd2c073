// The service's log records, captured for one test as "level|message" lines.
#pragma once

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <string>

namespace chanrelay::testing {

class CapturedLog {
public:
    // Keeps the current default logger so that the destructor can restore it; the new logger
    // writes every record into records_ through an ostream sink.
    CapturedLog() : previous_(spdlog::default_logger()) {
        auto logger = std::make_shared<spdlog::logger>(
            "test", std::make_shared<spdlog::sinks::ostream_sink_mt>(records_));
        // Each record becomes its level, a bar, then the message, e.g. "warning|text", followed by
        // a line end.
        logger->set_pattern("%l|%v");
        spdlog::set_default_logger(logger);
    }
    ~CapturedLog() { spdlog::set_default_logger(previous_); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::string text() const { return records_.str(); }

private:
    std::ostringstream records_;
    std::shared_ptr<spdlog::logger> previous_;
};

} // namespace chanrelay::testing
