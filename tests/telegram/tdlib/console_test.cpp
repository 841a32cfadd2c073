/*
 * Tests Console against a pseudo-terminal: SetUp opens a master/slave pair and reads answers from
 * the slave through an istream, while a coroutine runs beside ask() under the && operator and
 * types on the master. Before writing, that coroutine polls the slave's ECHO flag, so a hidden
 * answer is typed only once echo is off. Afterwards shown() drains the master to see what the
 * terminal echoed. A second test feeds a string stream and checks that ask() gives nothing once
 * the input has ended.
 */
#include "loop_runner.hpp"

#include "telegram/tdlib/console.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ext/stdio_filebuf.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <sstream>

namespace chanrelay::telegram::tdlib {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::run_on_loop;

// Reads the terminal's current settings; the ECHO bit of c_lflag says whether typed characters are
// shown back.
bool echoes(int terminal) {
    termios settings{};
    ::tcgetattr(terminal, &settings);
    return (settings.c_lflag & ECHO) != 0;
}

// What the terminal has shown (echoed) so far.
std::string shown(int master) {
    std::string text;
    char buffer[256];
    // SetUp made the master non-blocking, so read() returns -1 once nothing is left instead of
    // waiting, and the loop stops there.
    for (ssize_t got; (got = ::read(master, buffer, sizeof buffer)) > 0;)
        text.append(buffer, got);
    return text;
}

// A terminal whose keyboard the test types on.
class Terminal : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        ::fcntl(master_, F_SETFL, O_NONBLOCK);
        buffer_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(slave_, std::ios::in);
        in_ = std::make_unique<std::istream>(buffer_.get());
    }
    void TearDown() override {
        in_.reset();
        buffer_.reset(); // closes the slave side
        ::close(master_);
    }

    // Types `line` once the terminal echoes as `echo_wanted` says.
    asio::awaitable<void> type(std::string line, bool echo_wanted) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // Polls every 10 ms for at most 200 tries, about 2 s, so the line is not written before
        // ask() has switched echo as wanted; the check after the loop reports a timeout.
        for (int attempt = 0; attempt < 200 && echoes(slave_) != echo_wanted; ++attempt) {
            timer.expires_after(10ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
        EXPECT_EQ(echoes(slave_), echo_wanted);
        EXPECT_EQ(::write(master_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }

    int master_ = -1, slave_ = -1;
    std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buffer_;
    std::unique_ptr<std::istream> in_;
    std::ostringstream out_;
};

TEST_F(Terminal, AHiddenLineIsNotEchoedAndEchoComesBackAfterIt) {
    Console console{in_.get(), &out_, slave_};
    run_on_loop([&]() -> asio::awaitable<void> {
        const std::string secret_prompt = "Password: ";
        auto secret = co_await (console.ask(secret_prompt, true) && type("hunter2\n", false));
        EXPECT_EQ(secret, "hunter2");
        EXPECT_TRUE(echoes(slave_)) << "echo is back on";
        const std::string name_prompt = "Name: ";
        auto name = co_await (console.ask(name_prompt, false) && type("Ada\n", true));
        EXPECT_EQ(name, "Ada");
    }());
    std::string echoed = shown(master_);
    EXPECT_EQ(echoed.find("hunter2"), std::string::npos) << echoed;
    EXPECT_NE(echoed.find("Ada"), std::string::npos) << echoed;
    EXPECT_EQ(out_.str(), "Password: \nName: ") << "a line end stands in for the one not echoed";
}

TEST(Console, GivesNothingOnceTheInputHasEnded) {
    std::istringstream in("only line\n");
    std::ostringstream out;
    Console console{&in, &out};
    run_on_loop([&]() -> asio::awaitable<void> {
        const std::string prompt = "> ";
        auto first = co_await console.ask(prompt);
        EXPECT_EQ(first, "only line");
        auto second = co_await console.ask(prompt);
        // The first ask() took the only line, so the second meets the end of input and comes back
        // empty, testing false.
        EXPECT_FALSE(second);
    }());
    EXPECT_EQ(out.str(), "> > ");
}

} // namespace
} // namespace chanrelay::telegram::tdlib
