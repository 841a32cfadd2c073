// One thread with its own database connection, and the way the loop hands it
// work: the work runs on the thread, its result or exception is posted back
// to the loop, and the awaiting coroutine resumes there. So no query ever
// runs on the loop thread, and each connection is used by one thread only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <future>
#include <memory>

namespace chanrelay::index {

template <typename Connection> struct WorkerThread {
    boost::asio::thread_pool thread{1};
    std::unique_ptr<Connection> db;
    ~WorkerThread() { thread.join(); }

    // Runs `work(db)` on the thread; its result, resumed on `loop`.
    template <typename Result, typename Work>
    boost::asio::awaitable<Result> run(boost::asio::any_io_executor loop, Work work) {
        namespace asio = boost::asio;
        auto initiate = [this, loop](auto handler, Work work) {
            auto tracked = asio::prefer(loop, asio::execution::outstanding_work.tracked);
            asio::post(
                thread, [this, tracked, handler = std::move(handler), work = std::move(work)]() mutable {
                    std::exception_ptr error;
                    Result result{};
                    try {
                        result = work(*db);
                    } catch (...) { error = std::current_exception(); }
                    asio::post(tracked,
                               [handler = std::move(handler), error, result = std::move(result)]() mutable {
                                   std::move(handler)(error, std::move(result));
                               });
                });
        };
        co_return co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                                void(std::exception_ptr, Result)>(
            initiate, asio::use_awaitable, std::move(work));
    }

    // Runs `work(db)` (the connection's pointer, to make it) on the thread and waits for it: for start-up,
    // before the loop serves.
    template <typename Work> void run_now(Work work) {
        std::packaged_task<void()> task([this, &work] { work(db); });
        auto done = task.get_future();
        boost::asio::post(thread, [&task] { task(); });
        done.get();
    }
};

} // namespace chanrelay::index
