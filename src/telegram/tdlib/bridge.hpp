// The bridge to libtdjson for the whole process. TDLib hands out the
// responses and updates of all its instances through one receive call, so one
// thread of ours receives them all and posts each onto the event loop of the
// instance it belongs to. Nothing of an instance runs on that thread.
#pragma once

#include "telegram/tdlib/private_directory.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/object.hpp>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace chanrelay::telegram::tdlib {

// Takes the responses and updates of one TDLib instance, on its loop.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void deliver(boost::json::object event) = 0;
};

// Whether `event` tells that TDLib has closed its instance: the last event of
// every instance.
bool announces_close(const boost::json::object& event);

class LoopWatch;

class Bridge {
public:
    // The one bridge; made on first use, shut down at std::exit. TDLib may
    // fail at std::exit while an instance is still open or closing, so the
    // service ends by std::quick_exit, which only removes the private
    // directories.
    static Bridge& shared();

    // Creates a TDLib instance working in `directory`. Its responses and
    // updates go to `sink` on `executor` until the instance has closed, the
    // sink is gone or the loop is destroyed; the directory is kept at least
    // until TDLib has closed the instance. While the instance is open the
    // loop has work.
    int open(const boost::asio::any_io_executor& executor, std::weak_ptr<EventSink> sink,
             std::shared_ptr<PrivateDirectory> directory);
    // Any thread. Requests to an instance that has closed are dropped. Fails
    // at once for a request whose text is not valid UTF-8.
    void send(int client_id, const boost::json::object& request);
    // Runs one of the requests TDLib answers synchronously.
    static boost::json::object execute(const boost::json::object& request);

private:
    friend class LoopWatch;

    // Where an open instance's events go.
    struct Route {
        boost::asio::any_io_executor executor; // keeps the loop's work count up
        std::weak_ptr<EventSink> sink;
        const LoopWatch* loop;
    };
    struct Entry {
        std::optional<Route> route;
        std::shared_ptr<PrivateDirectory> directory;
    };

    Bridge();
    void receive_loop();
    void dispatch(boost::json::object event);
    void forget_loop(const LoopWatch* loop);
    void shut_down();

    std::mutex mutex_;               // guards entries_ and shut_down_, shared with the receiving thread
    std::condition_variable closed_; // an instance has closed
    std::map<int, Entry> entries_;
    bool shut_down_ = false;
    std::once_flag exit_hook_;
    std::atomic<bool> stopping_{false};
    std::thread receiver_;
};

} // namespace chanrelay::telegram::tdlib
