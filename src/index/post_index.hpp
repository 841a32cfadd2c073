// The post index as the search and the sync see it: the posts of the default
// channels held locally, each channel as far back as it has been read. One
// implementation per engine (sqlite_index, postgres_index); every call runs on the event loop
// and is answered there, the engine's work being done off it.
#pragma once

#include "telegram/records.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace chanrelay::index {

template <typename T> using Task = boost::asio::awaitable<T>;

// How far a channel's history has been read into the index.
struct SyncProgress {
    std::int64_t chat_id = 0;    // the channel as the client resolved it; 0 before the first page
    std::int64_t oldest_id = 0;  // the oldest post read; 0 when none yet
    std::int64_t newest_id = 0;  // the newest post read
    bool complete = false;       // read back to the channel's first post (or to the depth asked)
    std::int64_t posts = 0;      // posts held
    std::int64_t updated_at = 0; // when the channel's posts last changed, Unix seconds; 0 never
};

// What the index holds for a keyword in one channel.
struct Found {
    std::vector<telegram::MessageRecord> records; // the newest holding the keyword, newest first
    SyncProgress progress;                        // how far back they were looked for
};

// The index as a whole, for /health and the metrics.
struct IndexStatus {
    bool searchable = true; // false once the file was found corrupt: searches go live
    bool writable = true;   // false once a write failed (a full disk): sync has stopped
    bool available = true;  // false while the database server cannot be reached: searches go
                            // live and sync waits, until it is back
    std::string problem;    // what went wrong, in words; "" when nothing did
    std::int64_t bytes = 0; // the file's size on disk, with its write-ahead log
};

// A file at the index's path that is not an index of ours: start-up refuses
// it rather than write over it. what() names the file.
class ForeignIndexFile : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A write the engine could not make (a full disk, a read-only file): the
// sync stops, the searches go on.
class IndexWriteFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A write not made because the database server cannot be reached now; it is
// worth making again once status().available is back (the sync pauses).
class IndexUnavailable : public IndexWriteFailed {
public:
    using IndexWriteFailed::IndexWriteFailed;
};

class PostIndex {
public:
    virtual ~PostIndex() = default;

    // The newest `count` posts of `username` holding `keyword` (every part of
    // it between blanks, after folding), or nothing when the channel has no
    // posts indexed yet or the index cannot answer (it was found corrupt).
    virtual Task<std::optional<Found>> records(std::string username, std::string keyword,
                                               std::int64_t count) = 0;

    // --- for the sync ---
    // How far `username` has been read; a channel never seen is added with nothing read.
    virtual Task<SyncProgress> progress(std::string username) = 0;
    // Stores `posts` (new or changed) of `username` and its progress after
    // them, in one transaction. A post without a date (an edit heard of by
    // its content alone) changes the post held, keeping its dates, and is
    // left out when none is held. Throws IndexWriteFailed.
    virtual Task<SyncProgress> store(std::string username, std::vector<telegram::MessageRecord> posts,
                                     SyncProgress progress) = 0;
    // Forgets the posts `ids` of the channel `chat_id` (deleted on Telegram).
    virtual Task<void> forget(std::int64_t chat_id, std::vector<std::int64_t> ids) = 0;
    // Takes or renews this instance's lease on syncing `username` for
    // `period`: true while it holds it, false while another instance does
    // (which then syncs it). An index only this instance writes is always
    // held. Throws IndexUnavailable while the database cannot be reached.
    virtual Task<bool> hold_sync(std::string username, std::chrono::seconds period) {
        (void)username, (void)period;
        co_return true;
    }

    // --- for /health ---
    // The progress of every channel, by username, as of the last write.
    virtual std::vector<std::pair<std::string, SyncProgress>> channels() const = 0;
    virtual IndexStatus status() const = 0;
};

} // namespace chanrelay::index
