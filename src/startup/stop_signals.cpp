#include "startup/stop_signals.hpp"

#include <boost/asio/post.hpp>
#include <spdlog/spdlog.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include <pthread.h>

namespace chanrelay {

struct StopSignals::State {
    std::mutex mutex;
    sigset_t signals{};
    // The loop's executor and what the first signal runs there, until then.
    std::optional<boost::asio::io_context::executor_type> loop;
    std::function<void(int)> on_first;
};

namespace {

[[noreturn]] void end_at_once(int number) {
    spdlog::warn("signal {} while stopping: ending at once with status {}, without waiting any longer for "
                 "running answers or for TDLib to close its Telegram clients",
                 number, 128 + number);
    spdlog::default_logger()->flush();
    // Not fflush(nullptr): the console reader may hold standard input's lock.
    std::fflush(stdout);
    std::fflush(stderr);
    std::quick_exit(128 + number);
}

// The signals are blocked in every thread, so each one waits here.
void hear(const std::shared_ptr<StopSignals::State>& state) {
    for (;;) {
        int number = 0;
        if (::sigwait(&state->signals, &number) != 0) continue;
        std::unique_lock lock(state->mutex);
        if (!state->on_first) end_at_once(number);
        boost::asio::post(*state->loop, [first = std::move(state->on_first), number] { first(number); });
        state->on_first = nullptr;
        state->loop.reset();
    }
}

} // namespace

StopSignals::StopSignals() : state_(std::make_shared<State>()) {
    sigemptyset(&state_->signals);
    sigaddset(&state_->signals, SIGINT);
    sigaddset(&state_->signals, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &state_->signals, nullptr);
}

void StopSignals::listen(boost::asio::io_context& loop, std::function<void(int)> on_first) {
    {
        std::lock_guard lock(state_->mutex);
        state_->loop = loop.get_executor();
        state_->on_first = std::move(on_first);
    }
    // Lives until the process ends; it holds only the shared state.
    std::thread([state = state_] { hear(state); }).detach();
}

void StopSignals::loop_ended() {
    std::lock_guard lock(state_->mutex);
    state_->on_first = nullptr;
    state_->loop.reset();
}

} // namespace chanrelay
