#include "search/channel_search.hpp"

#include "common/concurrency_limit.hpp"
#include "index/post_index.hpp"
#include "search/search_cache.hpp"

#include <algorithm>
#include <stdexcept>

namespace chanrelay::search {

namespace asio = boost::asio;

namespace {

// Resolves the channel (through channel_cache) and searches it (only its
// posts older than `before` when that is set), holding a place of
// search_limit while Telegram is asked.
asio::awaitable<std::vector<telegram::MessageRecord>>
search_channel(SearchState& state, std::shared_ptr<telegram::Client> client, std::string channelUsername,
               std::string key, std::int64_t count, std::int64_t before = 0) {
    ConcurrencyLimit::Permit permit;
    if (state.search_limit) permit = co_await state.search_limit->acquire();
    telegram::Channel channel;
    if (auto cached = state.channel_cache.find(channelUsername)) {
        channel = *cached;
    } else {
        channel = co_await client->resolve_channel(channelUsername);
        state.channel_cache.store(channelUsername, channel);
    }
    try {
        if (before > 0) co_return co_await client->search_messages_before(channel, key, count, before);
        co_return co_await client->search_messages(channel, key, count);
    } catch (const telegram::ChannelUnreachable&) {
        // The username may have passed to another chat: resolved anew next time.
        state.channel_cache.forget(channelUsername, channel);
        throw;
    }
}

// `ours` and `theirs` as one list of posts, newest first, at most `count`;
// a post in both is taken from `theirs`, the fresher.
std::vector<telegram::MessageRecord> merged(std::vector<telegram::MessageRecord> ours,
                                            std::vector<telegram::MessageRecord> theirs, std::int64_t count) {
    for (auto& record : ours)
        if (std::none_of(theirs.begin(), theirs.end(),
                         [&](const auto& other) { return other.id == record.id; }))
            theirs.push_back(std::move(record));
    std::sort(theirs.begin(), theirs.end(), [](const auto& a, const auto& b) { return a.id > b.id; });
    if (static_cast<std::int64_t>(theirs.size()) > count) theirs.resize(static_cast<std::size_t>(count));
    return theirs;
}

// The channel's records from the index, or nothing when it has not read the
// channel yet. A channel read back only in part (to a depth, or while the
// backfill runs) that holds fewer than `count` matches has its older posts
// searched at Telegram, so that no post Telegram finds is missed. With
// `refresh` Telegram is asked too and its posts merged in.
asio::awaitable<std::optional<Records>> indexed_records(SearchState& state,
                                                        std::shared_ptr<telegram::Client> client,
                                                        const std::string& channelUsername,
                                                        const std::string& keyword, std::int64_t count,
                                                        bool refresh) {
    // Named, not temporaries of the co_await: GCC 12 destroys those twice.
    const std::string key = index::channel_key(channelUsername);
    auto found = co_await state.index->records(key, keyword, count);
    if (!found) co_return std::nullopt;
    auto records = std::move(found->records);
    const auto missing = count - static_cast<std::int64_t>(records.size());
    if (missing > 0 && !found->progress.complete) {
        if (!client) co_return std::nullopt;
        auto older = co_await search_channel(state, client, channelUsername, keyword, missing,
                                             found->progress.oldest_id);
        records.insert(records.end(), older.begin(), older.end());
    }
    if (refresh && client) {
        auto theirs = co_await search_channel(state, client, channelUsername, keyword, count);
        records = merged(std::move(records), std::move(theirs), count);
    }
    ++state.answered_from_index;
    co_return std::make_shared<const std::vector<telegram::MessageRecord>>(std::move(records));
}

} // namespace

asio::awaitable<Records> channel_records(SearchState& state, std::shared_ptr<telegram::Client> client,
                                         std::string channelUsername, std::string keyword, std::int64_t count,
                                         bool refresh) {
    if (state.index)
        if (auto records = co_await indexed_records(state, client, channelUsername, keyword, count, refresh))
            co_return std::move(*records);
    if (!client) throw std::runtime_error("Telegram client is not signed in yet");
    if (state.index) ++state.answered_live;
    if (!state.search_cache)
        co_return std::make_shared<const std::vector<telegram::MessageRecord>>(
            co_await search_channel(state, client, channelUsername, keyword, count));
    // Named, not temporaries of the co_await: GCC 12 destroys those twice.
    SearchKey search_key{channelUsername, keyword, count};
    SearchCache::Fetch fetch = [&state, client, channelUsername, keyword, count] {
        return search_channel(state, client, channelUsername, keyword, count);
    };
    co_return co_await state.search_cache->records_for(std::move(search_key), std::move(fetch), refresh);
}

} // namespace chanrelay::search
