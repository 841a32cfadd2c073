// The post index in a PostgreSQL database that several instances may share:
// the posts in a table keyed by channel and post id, each with its terms
// (index/terms) hashed together with its channel into 64-bit numbers under a
// GIN index, so that one channel's candidates for a keyword come from the
// posting lists of its own terms; every candidate is checked against the
// folded text as in every engine (index/keyword). A small pool of
// connections, each on its own thread, does the work; the loop only posts
// to them and takes their results back. While the server cannot be reached
// the index says so (status().available), searches go live and writes throw
// IndexUnavailable, until the server answers its pings again.
#pragma once

#include "index/known_channels.hpp"
#include "index/worker_thread.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <map>
#include <memory>
#include <vector>

namespace chanrelay::index {

class PgConnection;
struct PgLink;

// Whether `location` (an --index argument) names a PostgreSQL database.
bool is_postgres_uri(const std::string& location);

class PostgresIndex : public KnownChannels, public std::enable_shared_from_this<PostgresIndex> {
public:
    // The index in the database at `uri` (a libpq connection URI without a
    // password: libpq takes it from PGPASSWORD or ~/.pgpass), its schema
    // made on first use, over `connections` connections. Throws
    // std::invalid_argument for a URI with a password in it or one libpq
    // cannot read, ForeignIndexFile for a database that is not an index of
    // ours (nothing is written to it) or one of a newer schema,
    // std::runtime_error when it cannot be reached. Blocks: call it before
    // the loop serves.
    static std::shared_ptr<PostgresIndex> open(boost::asio::any_io_executor loop, const std::string& uri,
                                               std::size_t connections);
    ~PostgresIndex() override;

    Task<std::optional<Found>> records(std::string username, std::string keyword,
                                       std::int64_t count) override;
    Task<SyncProgress> progress(std::string username) override;
    Task<SyncProgress> store(std::string username, std::vector<telegram::MessageRecord> posts,
                             SyncProgress progress) override;
    Task<void> forget(std::int64_t chat_id, std::vector<std::int64_t> ids) override;
    Task<bool> hold_sync(std::string username, std::chrono::seconds period) override;
    IndexStatus status() const override;

    static constexpr std::int64_t schema_version = 1;

private:
    PostgresIndex(boost::asio::any_io_executor loop, std::string uri, std::size_t connections);

    using Worker = WorkerThread<PgLink>;
    Worker& next_worker() { return *workers_[next_worker_++ % workers_.size()]; }
    // Runs `work` on a worker; a lost server marks the index unavailable.
    template <typename Result, typename Work> Task<Result> on_worker(Work work);
    void became_unavailable(const std::exception& error);
    static Task<void> watch(std::weak_ptr<PostgresIndex> index);
    // A write's failure as the sync sees it.
    [[noreturn]] void write_failed(const std::exception& error);

    boost::asio::any_io_executor loop_;
    std::string holder_; // this instance, as its leases name it: host, pid and a random number
    std::string where_;  // user@host:port/db, for the log: never the URI, which could hold a password
    std::vector<std::unique_ptr<Worker>> workers_;
    std::size_t next_worker_ = 0;
    IndexStatus status_; // touched on the loop only
};

} // namespace chanrelay::index
