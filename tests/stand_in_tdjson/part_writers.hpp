// Writes the parts of one download step side by side, as TDLib fetches
// several parts of a file at once. One job at a time (the steps of all
// downloads run one after another on the engine's worker).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace fake_tdjson {

class PartWriters {
public:
    PartWriters();

    // Runs job(i) for every i in [0, count), on the pool and on the calling thread.
    void run(std::size_t count, const std::function<void(std::size_t)>& job);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable done_;
    const std::function<void(std::size_t)>* job_ = nullptr;
    std::size_t count_ = 0;
    std::size_t next_ = 0;
    std::size_t remaining_ = 0;
    std::uint64_t generation_ = 0;

    void serve();
};

} // namespace fake_tdjson
