// SIGINT and SIGTERM, heard by a thread of their own for as long as the
// process lives, so that a stop that takes long can still be cut short. The
// first signal stops the service on the loop; any later one, or one that
// comes after the loop has ended (while TDLib closes its instances, up to
// 60 s), ends the process at once with std::quick_exit and the status
// 128 + the signal's number, as a shell reports a process a signal ended.
#pragma once

#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>

namespace chanrelay {

class StopSignals {
public:
    // Blocks both signals in this thread and so in every thread started from
    // it later; made before any other thread starts.
    StopSignals();
    ~StopSignals() { loop_ended(); }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Starts listening: the first signal runs `on_first(signal)` on `loop`.
    void listen(boost::asio::io_context& loop, std::function<void(int)> on_first);
    // The loop has ended: from now on every signal ends the process at once.
    void loop_ended();

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace chanrelay
