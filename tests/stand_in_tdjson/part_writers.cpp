/*
 * A pool of detached threads that, together with the caller, runs job(i) for each index of one
 * batch. run publishes the job and its count under the mutex and wakes the workers. Workers and
 * caller then take indexes from next_, and run waits until remaining_ reaches zero before clearing
 * job_.
 */
#include "part_writers.hpp"

#include <algorithm>
#include <thread>

namespace fake_tdjson {

PartWriters::PartWriters() {
    unsigned n = std::thread::hardware_concurrency();
    // One thread when fewer than 2 cores are reported; otherwise one fewer than the cores, capped
    // at 4. For example, 8 cores give 4 threads and 3 cores give 2.
    n = n < 2 ? 1 : std::min(n - 1, 4u);
    for (unsigned i = 0; i < n; ++i)
        std::thread([this] { serve(); }).detach();
}

void PartWriters::run(std::size_t count, const std::function<void(std::size_t)>& job) {
    if (count <= 1) {
        if (count == 1) job(0);
        return;
    }
    std::unique_lock<std::mutex> lock(mu_);
    job_ = &job;
    count_ = count;
    next_ = 0;
    remaining_ = count;
    ++generation_;
    cv_.notify_all();
    while (true) {
        std::size_t i = next_++;
        if (i >= count_) break;
        lock.unlock();
        job(i);
        lock.lock();
        --remaining_;
    }
    // The caller's own decrements do not notify, so the predicate also covers the case where the
    // caller finished the last job.
    done_.wait(lock, [this] { return remaining_ == 0; });
    job_ = nullptr;
}

void PartWriters::serve() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
        cv_.wait(lock, [this] { return job_ != nullptr && next_ < count_; });
        std::size_t i = next_++;
        const auto* job = job_;
        lock.unlock();
        (*job)(i);
        lock.lock();
        if (--remaining_ == 0) done_.notify_all();
    }
}

} // namespace fake_tdjson
