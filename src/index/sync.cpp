#include "index/sync.hpp"

#include "common/log.hpp"
#include "telegram/channel_name.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace chanrelay::index {

namespace asio = boost::asio;

namespace {

// TDLib's most posts a history page gives.
constexpr int page_size = 100;

Task<void> sleep_for(std::chrono::steady_clock::duration wait) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(asio::use_awaitable);
}

// Waits out the flood wait on `method`, if one is in force.
Task<void> wait_flood(const telegram::Client& client, telegram::Method method) {
    while (auto until = client.flood_wait_until(method))
        co_await sleep_for(*until - std::chrono::steady_clock::now());
}

// Thrown into a channel's work when its lease went to another instance.
class LeaseLost : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace

Sync::Sync(std::shared_ptr<PostIndex> index, SyncSettings settings)
    : index_(std::move(index)), settings_(std::move(settings)), backfills_(settings_.backfills_at_once) {}

Task<void> Sync::run(const telegram::PublishedClient& client) {
    loop_ = co_await asio::this_coro::executor;
    while (!client || !client->status().signed_in)
        co_await sleep_for(std::chrono::milliseconds(500));
    ClientPtr signed_in = client;
    std::weak_ptr<Sync> self = weak_from_this();
    signed_in->set_post_updates([self](const telegram::PostUpdate& update) {
        if (auto sync = self.lock()) asio::co_spawn(sync->loop_, sync->apply(update), asio::detached);
    });
    std::vector<std::string> keys;
    for (const std::string& username : settings_.channels)
        if (std::find(keys.begin(), keys.end(), telegram::channel_key(username)) == keys.end())
            keys.push_back(telegram::channel_key(username));
    for (const std::string& key : keys)
        asio::co_spawn(loop_, keep(signed_in, key), asio::detached);
    co_return;
}

Task<std::vector<telegram::MessageRecord>> Sync::page(ClientPtr client, telegram::Channel channel,
                                                      std::int64_t from) {
    for (;;) {
        co_await wait_flood(*client, telegram::Method::history);
        ++calls_["history"];
        try {
            co_return co_await client->get_history(channel, from, page_size);
        } catch (const std::exception&) {
            // Refused for a flood wait that began meanwhile: asked again once it ends.
            if (!client->flood_wait_until(telegram::Method::history)) throw;
        }
    }
}

Task<void> Sync::follow(ClientPtr client, telegram::Channel channel) {
    ++calls_["follow"];
    if (settings_.join && !join_refused_) {
        try {
            co_return co_await client->follow_channel(channel, true);
        } catch (const telegram::ChannelsTooMuch& error) {
            join_refused_ = true;
            spdlog::warn("index: the account may join no more channels ({}): the rest are opened instead, "
                         "their new posts heard of at each difference poll",
                         escape_for_log(error.what()));
        }
        ++calls_["follow"];
    }
    co_await client->follow_channel(channel, false);
}

Task<void> Sync::keep(ClientPtr client, std::string key) {
    bool followed = false;
    for (;;) {
        try {
            co_await wait_flood(*client, telegram::Method::resolve);
            ++calls_["resolve"];
            // Before the lease: a channel no account here can read is left to the others.
            const telegram::Channel channel = co_await client->resolve_channel(key);
            keys_[channel.chat_id] = key;
            co_await take(key);
            SyncProgress progress = co_await index_->progress(key);
            // What was posted while the service was away, newer than all held.
            if (progress.oldest_id != 0) co_await read_newest(client, key, channel, progress.newest_id);
            if (!followed) {
                co_await follow(client, channel);
                followed = true;
            }
            progress = co_await index_->progress(key);
            const bool deep_enough = settings_.depth && progress.posts >= *settings_.depth;
            if (!progress.complete && !deep_enough) {
                auto permit = co_await backfills_.acquire();
                const SyncProgress from = co_await index_->progress(key);
                co_await backfill(client, key, channel, from);
            }
            for (;;) {
                co_await sleep_for(settings_.reread);
                check_held(key);
                // As the index holds it now: the backfill may have moved it.
                progress = co_await index_->progress(key);
                co_await read_newest(client, key, channel, progress.newest_id);
            }
        } catch (const LeaseLost&) {
            spdlog::info("index: {}: synced by another instance now", escape_for_log(key));
            continue; // asked for again at once, then each lease period
        } catch (const telegram::ChannelUnreachable& error) {
            give_up(key, error.what());
        } catch (const telegram::UsernameUnknown& error) {
            give_up(key, error.what());
        } catch (const IndexUnavailable&) {
            // Its server is away (told once by the index): tried again from
            // what the index holds, as after a restart.
        } catch (const IndexWriteFailed&) {
            co_return; // told once by the index; the searches go on
        } catch (const std::exception& error) {
            spdlog::warn("index: {}: {}; tried again in {} s", escape_for_log(key),
                         escape_for_log(error.what()),
                         std::chrono::duration_cast<std::chrono::seconds>(settings_.retry).count());
        }
        co_await sleep_for(settings_.retry);
    }
}

// Waits until this instance holds the channel's lease, asking each period,
// then keeps renewing it while the channel's work goes on.
Task<void> Sync::take(const std::string& key) {
    if (auto held = held_.find(key); held != held_.end() && *held->second) co_return;
    bool told = false;
    while (!co_await index_->hold_sync(key, settings_.lease)) {
        if (!std::exchange(told, true))
            spdlog::info("index: {}: synced by another instance; taken over should it stop",
                         escape_for_log(key));
        co_await sleep_for(settings_.lease);
    }
    auto held = std::make_shared<bool>(true);
    held_[key] = held;
    asio::co_spawn(loop_, renew(key, held), asio::detached);
}

Task<void> Sync::renew(std::string key, Held held) {
    for (;;) {
        co_await sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(settings_.lease) / 3);
        if (!*held) co_return;
        try {
            if (co_await index_->hold_sync(key, settings_.lease)) continue;
        } catch (const IndexUnavailable&) {
            // Its server is away: the lease may lapse meanwhile, so it is asked for again.
        }
        *held = false;
        co_return;
    }
}

void Sync::check_held(const std::string& key) const {
    auto held = held_.find(key);
    if (held == held_.end() || !*held->second) throw LeaseLost(key);
}

// No account here can read the channel: its lease lapses, so that an
// instance whose accounts can takes it.
void Sync::give_up(const std::string& key, const std::string& why) {
    if (auto held = held_.find(key); held != held_.end()) {
        *held->second = false;
        held_.erase(held);
    }
    spdlog::warn("index: {}: {}; left to other instances, tried again in {} s", escape_for_log(key),
                 escape_for_log(why),
                 std::chrono::duration_cast<std::chrono::seconds>(settings_.retry).count());
}

Task<void> Sync::backfill(ClientPtr client, const std::string& key, telegram::Channel channel,
                          SyncProgress progress) {
    std::int64_t from = progress.oldest_id;
    for (;;) {
        check_held(key);
        auto posts = co_await page(client, channel, from);
        SyncProgress reached;
        reached.chat_id = channel.chat_id;
        reached.complete = posts.empty();
        if (settings_.depth) {
            const std::int64_t room = std::max<std::int64_t>(*settings_.depth - progress.posts, 0);
            if (static_cast<std::int64_t>(posts.size()) > room) posts.resize(static_cast<std::size_t>(room));
        }
        // Pages come newest first; the next one starts below the oldest of this.
        if (!posts.empty()) from = posts.back().id;
        reached.oldest_id = from;
        progress = co_await index_->store(key, std::move(posts), reached);
        const bool deep_enough = settings_.depth && progress.posts >= *settings_.depth;
        report(key, progress, progress.complete || deep_enough);
        if (progress.complete || deep_enough) co_return;
    }
}

Task<void> Sync::read_newest(ClientPtr client, const std::string& key, telegram::Channel channel,
                             std::int64_t newest_held) {
    std::int64_t from = 0;
    for (;;) {
        check_held(key);
        auto posts = co_await page(client, channel, from);
        if (posts.empty()) co_return;
        const std::int64_t oldest = posts.back().id;
        SyncProgress reached;
        reached.chat_id = channel.chat_id;
        co_await index_->store(key, std::move(posts), reached);
        if (oldest <= newest_held) co_return;
        from = oldest;
    }
}

Task<void> Sync::apply(telegram::PostUpdate update) {
    auto known = keys_.find(update.chat_id);
    if (known == keys_.end()) co_return;
    // Another instance syncs it and stores the update itself.
    if (auto held = held_.find(known->second); held == held_.end() || !*held->second) co_return;
    try {
        if (update.kind == telegram::PostUpdate::Kind::deleted) {
            co_await index_->forget(update.chat_id, update.ids);
        } else if (update.message) {
            SyncProgress unchanged;
            unchanged.chat_id = update.chat_id;
            // Named, not temporaries of the co_await: GCC 12 destroys those twice.
            std::vector<telegram::MessageRecord> posts{*update.message};
            co_await index_->store(known->second, std::move(posts), unchanged);
        }
    } catch (const IndexWriteFailed&) {
        // Told once by the index.
    }
}

void Sync::report(const std::string& key, const SyncProgress& progress, bool force) {
    const auto now = std::chrono::steady_clock::now();
    auto& last = reported_[key];
    if (!force && now - last < settings_.progress_every) return;
    last = now;
    if (progress.complete)
        spdlog::info("index: {}: read to its first post, {} posts", escape_for_log(key), progress.posts);
    else
        spdlog::info("index: {}: {} posts read, back to post {} of {}", escape_for_log(key), progress.posts,
                     progress.oldest_id, progress.newest_id);
}

} // namespace chanrelay::index
