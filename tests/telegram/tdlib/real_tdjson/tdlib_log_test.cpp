// TDLib's own log goes to ours, errors only, and never raw onto stderr.
#include "telegram/tdlib/bridge.hpp"

#include <boost/json/object.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <unistd.h>

#include <sstream>

namespace chanrelay::telegram::tdlib {
namespace {

// Builds TDLib's addLogMessage request. TDLib's verbosity 1 is errors, 2 is warnings and 3 is
// info, so the three probes below are one message at each level.
boost::json::object add_log_message(int verbosity_level, const char* text) {
    return {{"@type", "addLogMessage"}, {"verbosity_level", verbosity_level}, {"text", text}};
}

TEST(TdlibLog, ErrorsReachOurLogAsWarningsAndNothingReachesStderrRaw) {
    // Every record the test logger takes is written here as "level|message", set by the pattern at
    // 27, so the checks can look for the "warning|TDLib: " prefix.
    std::ostringstream records;
    auto previous = spdlog::default_logger();
    auto logger =
        std::make_shared<spdlog::logger>("test", std::make_shared<spdlog::sinks::ostream_sink_mt>(records));
    logger->set_pattern("%l|%v");
    spdlog::set_default_logger(logger);
    // Called before stderr is redirected, so only the three probe messages fall inside the
    // captured window.
    Bridge::shared(); // quiets TDLib and routes its log

    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    // The real stderr is kept in saved_stderr so it can be restored. Until then, anything written
    // to descriptor 2 lands in the pipe.
    int saved_stderr = ::dup(STDERR_FILENO);
    ::dup2(pipe_ends[1], STDERR_FILENO);
    // These three requests run while descriptor 2 points at the pipe. The pipe's buffer is finite,
    // so only short output can go through it without a reader.
    Bridge::execute(add_log_message(1, "probe error line"));
    Bridge::execute(add_log_message(2, "probe warning line"));
    Bridge::execute(add_log_message(3, "probe info line"));
    ::dup2(saved_stderr, STDERR_FILENO);
    ::close(saved_stderr);
    ::close(pipe_ends[1]);
    ::fcntl(pipe_ends[0], F_SETFL, O_NONBLOCK);
    std::string raw;
    char buffer[4096];
    // The write end is closed and the read end is nonblocking. The loop therefore stops at end of
    // data, or on EAGAIN when nothing was written, and never blocks.
    for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
        raw.append(buffer, got);
    ::close(pipe_ends[0]);
    // The earlier default logger is put back before the checks, which only read the strings
    // already captured.
    spdlog::set_default_logger(previous);

    EXPECT_EQ(raw.find("probe"), std::string::npos) << raw;
    // Only the verbosity 1 message comes through, as a warning record prefixed "TDLib: ". The
    // verbosity 2 and 3 messages must not appear at all.
    EXPECT_NE(records.str().find("warning|TDLib: "), std::string::npos) << records.str();
    EXPECT_NE(records.str().find("probe error line"), std::string::npos) << records.str();
    EXPECT_EQ(records.str().find("probe warning line"), std::string::npos) << records.str();
    EXPECT_EQ(records.str().find("probe info line"), std::string::npos) << records.str();
}

} // namespace
} // namespace chanrelay::telegram::tdlib
