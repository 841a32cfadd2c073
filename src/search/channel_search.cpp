#include "search/channel_search.hpp"

#include "common/concurrency_limit.hpp"
#include "search/search_cache.hpp"

#include <stdexcept>

namespace chanrelay::search {

namespace asio = boost::asio;

namespace {

// Resolves the channel (through channel_cache) and searches it, holding a
// place of search_limit while Telegram is asked.
asio::awaitable<std::vector<telegram::MessageRecord>> search_channel(SearchState& state,
                                                                     std::shared_ptr<telegram::Client> client,
                                                                     std::string channelUsername,
                                                                     std::string key, std::int64_t count) {
    ConcurrencyLimit::Permit permit;
    if (state.search_limit) permit = co_await state.search_limit->acquire();
    telegram::Channel channel;
    if (auto cached = state.channel_cache.find(channelUsername); cached != state.channel_cache.end()) {
        channel = cached->second;
    } else {
        channel = co_await client->resolve_channel(channelUsername);
        state.channel_cache[channelUsername] = channel;
    }
    co_return co_await client->search_messages(channel, key, count);
}

} // namespace

asio::awaitable<Records> channel_records(SearchState& state, std::shared_ptr<telegram::Client> client,
                                         std::string channelUsername, std::string keyword, std::int64_t count,
                                         bool refresh) {
    if (!client) throw std::runtime_error("Telegram client is not signed in yet");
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
