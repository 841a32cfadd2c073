// TDLib's log as the stand-in keeps it: verbosity 5 and stderr by default,
// setLogVerbosityLevel and setLogStream, and td_set_log_message_callback.
#include "engine_state.hpp"

#include <cstdio>
#include <fstream>

namespace fake_tdjson {

// Flushes stats first, then hands the queued lines to deliver_logs with the engine lock released,
// so slow stderr, file writes or a user callback never run under it; the caller must hold the lock
// on entry and holds it again on return.
void Engine::flush_logs(std::unique_lock<std::mutex>& lock, bool stats_at_once) {
    flush_stats(lock, stats_at_once);
    if (pending_logs_.empty()) return;
    auto lines = std::move(pending_logs_);
    // A moved-from vector is left valid but unspecified; clearing it makes later log() calls start
    // from an empty queue.
    pending_logs_.clear();
    lock.unlock();
    deliver_logs(std::move(lines));
    lock.lock();
}

// Each line goes to the chosen stream and also to the callback when its level is within the
// callback's level; log_mu_ keeps stream or callback changes from landing mid-delivery.
void Engine::deliver_logs(std::vector<std::pair<int, std::string>> lines) {
    std::lock_guard<std::mutex> guard(log_mu_);
    for (auto& [level, text] : lines) {
        if (log_stream_ == LogStream::standard_error) {
            std::fwrite(text.data(), 1, text.size(), stderr);
            std::fflush(stderr);
        } else if (log_stream_ == LogStream::file) {
            // The file is reopened in append mode for every line, so a path changed by
            // set_log_stream takes effect at the next line.
            std::ofstream out(log_file_, std::ios::app | std::ios::binary);
            out << text;
        }
        if (log_callback_ != nullptr && level <= log_callback_level_) log_callback_(level, text.c_str());
    }
}

// Lines above the verbosity are dropped before formatting; kept ones wait in pending_logs_ until
// flush_logs, e.g. level 2 from client 3 gets the head "[ 2][t 0][<seconds>][fake_tdjson][#3]" and
// a tab.
void Engine::log(int level, int client_id, const std::string& text) {
    if (level > verbosity_.load()) return;
    auto now = std::chrono::system_clock::now().time_since_epoch();
    double seconds = std::chrono::duration<double>(now).count();
    char head[128];
    std::snprintf(head, sizeof head, "[%2d][t 0][%.9f][fake_tdjson][#%d]\t", level, seconds, client_id);
    pending_logs_.emplace_back(level, head + text + "\n");
}

void Engine::set_log_callback(int max_level, LogCallback callback) {
    std::lock_guard<std::mutex> guard(log_mu_);
    log_callback_ = callback;
    // Level -1 with no callback makes the level check fail for every line.
    log_callback_level_ = callback == nullptr ? -1 : max_level;
}

json::object Engine::set_log_verbosity_level(const json::object& request) {
    auto level = get_int(request, "new_verbosity_level");
    if (level < 0) return make_error(400, "Wrong new verbosity level specified");
    // Levels above 1023 are clamped, e.g. 5000 becomes 1023.
    verbosity_ = static_cast<int>(std::min<std::int64_t>(level, 1023));
    return make_ok();
}

json::object Engine::set_log_stream(const json::object& request) {
    const json::object* stream = get_object(request, "log_stream");
    if (stream == nullptr) return make_error(400, "Log stream must be non-empty");
    std::string kind = get_string(*stream, "@type");
    std::lock_guard<std::mutex> guard(log_mu_);
    if (kind == "logStreamDefault") {
        log_stream_ = LogStream::standard_error;
    } else if (kind == "logStreamEmpty") {
        log_stream_ = LogStream::empty;
    } else {
        std::string path = get_string(*stream, "path");
        if (path.empty()) return make_error(400, "Path must be non-empty");
        std::ofstream probe(path, std::ios::app);
        if (!probe) return make_error(400, "Can't open log file \"" + path + "\"");
        log_stream_ = LogStream::file;
        log_file_ = path;
    }
    return make_ok();
}

} // namespace fake_tdjson
