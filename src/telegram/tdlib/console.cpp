/*
 * Prompts go out on `out`, and each typed line is read by a blocking `getline` on a detached
 * thread. The result is posted back to the awaiting coroutine's executor, and a tracked-work
 * executor keeps the loop running until then. For a hidden line, a `HiddenTyping` turns terminal
 * echo off only for the read and restores the saved settings when the read ends.
 */
#include "telegram/tdlib/console.hpp"

#include "common/quick_exit_cleanup.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <thread>

namespace chanrelay::telegram::tdlib {

namespace asio = boost::asio;

namespace {

// Turns the terminal's echo off for as long as it lives, and back on also
// when the process ends meanwhile (a stop signal during the prompt).
class HiddenTyping {
public:
    // Member order matters: `saved_` is declared before `active_`, so `tcgetattr` fills it first.
    // The cleanup member comes last, so its lambda sees both. If `tcgetattr` fails, for example
    // because the descriptor is not a terminal, `active_` is false and nothing is ever changed.
    explicit HiddenTyping(int terminal)
        : terminal_(terminal), active_(::tcgetattr(terminal, &saved_) == 0),
          restore_on_quick_exit_([this]() -> QuickExitCleanup::Undo {
              // An empty undo: the settings could not be read, so echo was left as it was.
              if (!active_) return {};
              termios quiet = saved_;
              // Only ECHO is cleared; canonical mode stays, so `getline` still receives whole
              // edited lines.
              quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
              ::tcsetattr(terminal_, TCSANOW, &quiet);
              // The undo captures copies of the descriptor and settings, not `this`.
              return [terminal = terminal_, saved = saved_] { ::tcsetattr(terminal, TCSANOW, &saved); };
          }) {}
    ~HiddenTyping() {
        if (active_) ::tcsetattr(terminal_, TCSANOW, &saved_);
    }
    HiddenTyping(const HiddenTyping&) = delete;
    HiddenTyping& operator=(const HiddenTyping&) = delete;

private:
    int terminal_;
    termios saved_{};
    bool active_;
    QuickExitCleanup restore_on_quick_exit_;
};

// Echo is off only while `getline` blocks. End of input or a stream failure gives nothing. A typed
// "code\r\n" arrives as "code\r" and is returned as "code".
std::optional<std::string> read_line(std::istream& in, int hiding_terminal) {
    std::optional<HiddenTyping> hidden;
    if (hiding_terminal >= 0) hidden.emplace(hiding_terminal);
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

template <typename Token>
auto async_read_line(asio::any_io_executor loop, std::istream& in, int hiding_terminal, Token&& token) {
    return asio::async_initiate<Token, void(std::optional<std::string>)>(
        [loop, &in, hiding_terminal](auto handler) {
            // The loop keeps running while the line is awaited.
            auto work = asio::prefer(loop, asio::execution::outstanding_work.tracked);
            // The thread captures `in` by reference, so the stream must outlive a read that may
            // block for as long as nobody types. The captured `work` keeps the loop's `run` from
            // returning meanwhile.
            std::thread([handler = std::move(handler), work, &in, hiding_terminal]() mutable {
                auto line = read_line(in, hiding_terminal);
                // The handler runs on its own associated executor, falling back to the loop, never
                // on the reader thread.
                auto executor = asio::get_associated_executor(handler, work);
                asio::post(executor, [handler = std::move(handler), line = std::move(line)]() mutable {
                    std::move(handler)(std::move(line));
                });
            }).detach();
        },
        token);
}

} // namespace

Console Console::standard() {
    // Without a terminal on standard input, `terminal` is -1, so hidden asks leave echo alone.
    return Console{&std::cin, &std::cout, ::isatty(STDIN_FILENO) == 1 ? STDIN_FILENO : -1};
}

void Console::say(const std::string& line) const { *out << prefix << line << std::endl; }

asio::awaitable<std::optional<std::string>> Console::ask(const std::string& prompt, bool hidden) const {
    *out << prefix << prompt << std::flush;
    int hiding_terminal = hidden ? terminal : -1;
    auto executor = co_await asio::this_coro::executor;
    auto line = co_await async_read_line(executor, *in, hiding_terminal, asio::use_awaitable);
    if (hiding_terminal >= 0) *out << std::endl; // the line end typed was not echoed either
    co_return line;
}

} // namespace chanrelay::telegram::tdlib
