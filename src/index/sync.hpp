// Fills the post index and keeps it fresh. Each default channel is read
// newest to oldest a page of history at a time, resuming where the index
// says the last run stopped; its new posts, edits and deletions come in
// through the client's updates once it is followed (opened, or joined with
// --index-join), and a periodic re-read of its newest posts catches what the
// updates missed. With an index several instances share, each channel is
// synced by the one instance holding its lease (PostIndex::hold_sync); the
// others ask again each lease period and take over, from where the index
// stands, once its holder stops renewing. Talks to Telegram through telegram::Client alone; its
// history calls are background work that yields to the users' calls.
#pragma once

#include "common/concurrency_limit.hpp"
#include "index/post_index.hpp"
#include "telegram/client.hpp"
#include "telegram/published_client.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace chanrelay::index {

struct SyncSettings {
    std::vector<std::string> channels;               // the default channels, as configured
    std::optional<std::int64_t> depth;               // posts read per channel; none: the whole history
    bool join = false;                               // join the channels rather than open them
    std::chrono::milliseconds reread{300'000};       // the safety net: the newest posts read again this often
    std::chrono::milliseconds retry{30'000};         // after a call that failed
    std::chrono::milliseconds progress_every{5'000}; // the least time between two progress lines of a channel
    std::chrono::seconds lease{30}; // a channel's lease lasts this long, renewed a third of it
    // Channels read back at once. A few: one account's history calls share
    // one flood limit, and a channel read to its end serves searches sooner
    // than many half read. The pool spreads them over its accounts.
    std::size_t backfills_at_once = 2;
};

class Sync : public std::enable_shared_from_this<Sync> {
public:
    Sync(std::shared_ptr<PostIndex> index, SyncSettings settings);

    // Runs for the whole service: waits until `client` is published and
    // signed in, then reads and follows every channel. Ends only once the
    // index cannot be written.
    Task<void> run(const telegram::PublishedClient& client);

    // The sync's calls to Telegram so far, by method (history, resolve, follow).
    const std::map<std::string, std::int64_t>& calls() const { return calls_; }

private:
    using ClientPtr = std::shared_ptr<telegram::Client>;
    using Held = std::shared_ptr<bool>; // true while this lease is this instance's
    Task<void> keep(ClientPtr client, std::string username);
    Task<void> take(const std::string& key);
    Task<void> renew(std::string key, Held held);
    void check_held(const std::string& key) const;
    void give_up(const std::string& key, const std::string& why);
    Task<void> backfill(ClientPtr client, const std::string& key, telegram::Channel channel,
                        SyncProgress progress);
    Task<void> read_newest(ClientPtr client, const std::string& key, telegram::Channel channel,
                           std::int64_t newest_held);
    Task<std::vector<telegram::MessageRecord>> page(ClientPtr client, telegram::Channel channel,
                                                    std::int64_t from);
    Task<void> follow(ClientPtr client, telegram::Channel channel);
    Task<void> apply(telegram::PostUpdate update);
    void report(const std::string& key, const SyncProgress& progress, bool force);

    std::shared_ptr<PostIndex> index_;
    SyncSettings settings_;
    ConcurrencyLimit backfills_;
    boost::asio::any_io_executor loop_;
    std::map<std::string, std::int64_t> calls_;
    std::map<std::int64_t, std::string> keys_; // chat id -> the channel's key in the index
    std::map<std::string, std::chrono::steady_clock::time_point> reported_;
    std::map<std::string, Held> held_; // the channels whose lease this instance holds, by key
    bool join_refused_ = false;        // the account met its join limit: the rest are opened
};

} // namespace chanrelay::index
