/*
 * Builds the service's default spdlog logger, writing each record to stderr and to the
 * recent-records sink through one pattern with a custom level flag, and escapes outside values
 * before they enter a log line.
 */
#include "common/log.hpp"

#include "common/recent_records.hpp"

#include <fmt/format.h>
#include <spdlog/cfg/env.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace chanrelay {

namespace {

// The level names of the record form, in capitals and with WARNING in full.
class LevelName final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view name = "INFO";
        switch (msg.level) {
        case spdlog::level::warn: name = "WARNING"; break;
        case spdlog::level::err: name = "ERROR"; break;
        case spdlog::level::critical: name = "CRITICAL"; break;
        case spdlog::level::debug: name = "DEBUG"; break;
        case spdlog::level::trace: name = "TRACE"; break;
        // Any level not listed, info included, prints as INFO.
        default: break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    // LevelName keeps no state, so a fresh one serves as the copy.
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelName>(); }
};

} // namespace

void setup_logging() {
    // Both sinks receive the same record, formatted by the one formatter set below.
    spdlog::sinks_init_list sinks{std::make_shared<spdlog::sinks::stderr_sink_mt>(), recent_records()};
    auto logger = std::make_shared<spdlog::logger>("chanrelay", sinks);
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    // '*' is bound to LevelName, so "%*" prints its level names; "%e" is the milliseconds.
    formatter->add_flag<LevelName>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e - %* - %v");
    logger->set_formatter(std::move(formatter));
    logger->set_level(spdlog::level::info);
    // Every record at info or above is flushed as soon as it is written.
    logger->flush_on(spdlog::level::info);
    spdlog::set_default_logger(std::move(logger));
    // SPDLOG_LEVEL=debug shows the DEBUG traces as well.
    spdlog::cfg::load_env_levels();
}

std::string escape_for_log(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            // Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable; byte 0x1b becomes
            // "\x1b".
            if (byte < 0x20 || byte == 0x7f)
                out += fmt::format("\\x{:02x}", byte);
            else
                out += c;
        }
    }
    return out;
}

} // namespace chanrelay
