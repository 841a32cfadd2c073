// The post index in one SQLite file: the posts in a table keyed by channel
// and post id, their terms in a contentless FTS5 table (cjk_tokenizer), the
// sync's progress per channel. One thread writes through its own connection
// and a few read through theirs (WAL lets reads go on beside a write); the loop only
// posts work to them and takes their results back, so no query ever runs on
// the loop thread.
#pragma once

#include "index/known_channels.hpp"
#include "index/worker_thread.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <vector>

namespace chanrelay::index {

class Database;

class SqliteIndex : public KnownChannels, public std::enable_shared_from_this<SqliteIndex> {
public:
    // The index at `path`, created (0600) when there is no file there.
    // Throws ForeignIndexFile when the file is not an index of ours (or one
    // of a newer schema), std::runtime_error when it cannot be opened.
    // Blocks while it opens the file: call it before the loop serves.
    static std::shared_ptr<SqliteIndex> open(boost::asio::any_io_executor loop, std::filesystem::path path);
    ~SqliteIndex() override;

    Task<std::optional<Found>> records(std::string username, std::string keyword,
                                       std::int64_t count) override;
    Task<SyncProgress> store(std::string username, std::vector<telegram::MessageRecord> posts,
                             SyncProgress progress) override;
    Task<void> forget(std::int64_t chat_id, std::vector<std::int64_t> ids) override;
    IndexStatus status() const override;

private:
    SqliteIndex(boost::asio::any_io_executor loop, std::filesystem::path path);

    using Worker = WorkerThread<Database>;
    // Marks the index as the error found it, logging it once.
    void fail(const std::exception& error, bool writing);

    boost::asio::any_io_executor loop_;
    std::filesystem::path path_;
    std::unique_ptr<Worker> writer_;
    // Searches of many channels at once (an /api/search) run side by side.
    static constexpr std::size_t reader_count = 3;
    std::vector<std::unique_ptr<Worker>> readers_;
    std::size_t next_reader_ = 0;
    IndexStatus status_; // touched on the loop only
};

} // namespace chanrelay::index
