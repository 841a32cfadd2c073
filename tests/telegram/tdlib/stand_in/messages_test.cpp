#include "stand_in.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace chanrelay::testing {
namespace {

namespace asio = boost::asio;
using telegram::Channel;
using telegram::MessageRecord;
using telegram::tdlib::Timeout;

// Awaits the operation and returns the what() of any std::exception it throws. A call that
// succeeds yields an empty string, which no expected message equals, so the test still fails.
template <typename Awaitable> asio::awaitable<std::string> failure_of(Awaitable operation) {
    try {
        co_await std::move(operation);
    } catch (const std::exception& error) { co_return error.what(); }
    co_return "";
}

std::vector<std::int64_t> ids_of(const std::vector<MessageRecord>& records) {
    std::vector<std::int64_t> ids;
    for (const auto& record : records)
        ids.push_back(record.id);
    return ids;
}

// Counts down from from to to, both included, by step; for example descending(45, 27, 3) gives 45,
// 42, 39, 36, 33, 30, 27, seven ids for a limit of 7. If from is below to, the list is empty.
std::vector<std::int64_t> descending(std::int64_t from, std::int64_t to, std::int64_t step = 1) {
    std::vector<std::int64_t> ids;
    for (std::int64_t id = from; id >= to; id -= step)
        ids.push_back(id);
    return ids;
}

class Messages : public StandInTest {};

std::int64_t searches_sent() {
    return telegram::tdlib::integer_field(*telegram::tdlib::object_field(fake_stats(), "requests"),
                                          "searchChatMessages");
}

TEST_F(Messages, SearchPagesUntilTheLimitOrAnEmptyPage) {
    // The stand-in gives at most 20 messages per call, as TDLib may, and, as
    // TDLib does, names the last message as the next start on the last page
    // too. Only an empty page tells that none is left: in "understated" the
    // total_count falls 30 short of the 45 matches, as TDLib's count may.
    struct Case {
        std::string channel;
        std::string query;
        std::int64_t limit;
        std::vector<std::int64_t> ids;
        // Expected number of searchChatMessages requests for the whole search, not the number of
        // pages with matches.
        std::int64_t calls;
    };
    // Calls follow from 20 per page plus the empty page that ends a search: a limit of 30 takes 20
    // then 10 (two calls, stopped by the limit); a limit of 100 over 45 matches takes 20, 20 and
    // 5, then an empty page, four calls. "RARE" and "rare" match the same every-third posts, 15 in
    // all, one page and then the empty one.
    const std::vector<Case> cases = {
        {"demo", "share", 4, descending(45, 42), 1},
        {"demo", "share", 20, descending(45, 26), 1},
        {"demo", "share", 30, descending(45, 16), 2},
        {"demo", "share", 100, descending(45, 1), 4},
        {"demo", "RARE", 100, descending(45, 3, 3), 2},
        {"demo", "rare", 7, descending(45, 27, 3), 1},
        {"demo", "nowhere to be found", 5, {}, 1},
        {"understated", "share", 40, descending(45, 6), 2},
        {"understated", "share", 100, descending(45, 1), 4},
    };
    run_on_loop([&]() -> asio::awaitable<void> {
        auto client = co_await signed_in_client();
        const std::string demo = "demo";
        Channel channel = co_await client->resolve_channel(demo);
        EXPECT_EQ(channel.chat_id, -1001000000001);
        for (const Case& search : cases) {
            Channel searched = co_await client->resolve_channel(search.channel);
            std::int64_t before = searches_sent();
            auto found = co_await client->search_messages(searched, search.query, search.limit);
            EXPECT_EQ(ids_of(found), search.ids)
                << search.channel << " " << search.query << " " << search.limit;
            EXPECT_EQ(searches_sent() - before, search.calls)
                << search.channel << " " << search.query << " " << search.limit;
        }
        // With a limit of 1 the single result is the newest match, post 45.
        auto first = co_await client->search_messages(channel, cases[0].query, 1);
        EXPECT_EQ(first.size(), 1u);
        if (!first.empty()) {
            EXPECT_EQ(first[0].text, "share link 45 https://pan.example/s/45 rare");
            EXPECT_EQ(first[0].chat_id, -1001000000001);
        }
    }());
}

TEST_F(Messages, SearchAsksNothingForNoMessages) {
    run_on_loop([&]() -> asio::awaitable<void> {
        auto client = co_await signed_in_client();
        const std::string demo = "demo";
        const std::string query = "share";
        Channel channel = co_await client->resolve_channel(demo);
        std::int64_t searches = searches_sent();
        // A zero or negative limit returns nothing, and the check after the loop shows no request
        // was sent for it.
        for (std::int64_t limit : {0, -1}) {
            auto found = co_await client->search_messages(channel, query, limit);
            EXPECT_TRUE(found.empty());
        }
        EXPECT_EQ(searches_sent(), searches);
    }());
}

TEST_F(Messages, FailuresCarryTelegramsMessage) {
    run_on_loop([&]() -> asio::awaitable<void> {
        auto client = co_await signed_in_client();
        const std::string unknown = "nosuchchannel";
        std::string unresolved = co_await failure_of(client->resolve_channel(unknown));
        EXPECT_EQ(unresolved, "USERNAME_NOT_OCCUPIED");
        // TDLib answers a name that is empty once cleaned with code 200.
        for (const std::string empty : {"", "@", "."})
            EXPECT_EQ(co_await failure_of(client->resolve_channel(empty)), "Username is invalid") << empty;
        const std::string broken = "broken";
        const std::string query = "share";
        // "broken" resolves, but searching it is refused; the same refusal is then caught below as
        // ChannelUnreachable, so CHANNEL_PRIVATE maps to that type.
        Channel channel = co_await client->resolve_channel(broken);
        std::string refused = co_await failure_of(client->search_messages(channel, query, 5));
        EXPECT_EQ(refused, "CHANNEL_PRIVATE");
        // A channel that can no longer be read is told apart from other failures.
        bool unreachable = false;
        try {
            co_await client->search_messages(channel, query, 5);
        } catch (const telegram::ChannelUnreachable&) { unreachable = true; }
        EXPECT_TRUE(unreachable);
    }());
}

TEST_F(Messages, ACallTelegramDoesNotAnswerInTimeFails) {
    // The stand-in answers about "slow" after 2 s.
    run_on_loop([&]() -> asio::awaitable<void> {
        // The argument is the per-call time limit. The Timeout message names the TDLib request and
        // the limit in seconds, here 0.3.
        auto client = co_await signed_in_client(300ms);
        const std::string slow = "slow";
        std::string failure;
        try {
            co_await client->resolve_channel(slow);
        } catch (const Timeout& timeout) { failure = timeout.what(); }
        EXPECT_EQ(failure, "Telegram did not answer searchPublicChat within 0.3 s");
        // Other calls go on meanwhile.
        const std::string demo = "demo";
        Channel channel = co_await client->resolve_channel(demo);
        EXPECT_EQ(channel.chat_id, -1001000000001);
    }());
}

TEST_F(Messages, FetchesMessagesByPostId) {
    run_on_loop([&]() -> asio::awaitable<void> {
        auto client = co_await signed_in_client();
        const std::optional<std::string> demo = "demo";
        // A post id that does not exist, such as 999 below, gives an empty optional rather than an
        // exception.
        auto links = co_await client->get_message(demo, 103);
        EXPECT_TRUE(links);
        if (links) {
            EXPECT_EQ(links->id, 103);
            EXPECT_EQ(links->text, "links here");
            // The rendering holds the text followed by the links of its entity and of its button,
            // one per line.
            EXPECT_EQ(links->rendering,
                      "links here\nhttps://pan.example/s/entity\nhttps://pan.example/s/button");
            EXPECT_FALSE(links->has_media);
        }
        auto missing = co_await client->get_message(demo, 999);
        EXPECT_FALSE(missing);

        // Results line up with the requested ids one for one. The missing 999 and the id 0 each
        // leave an empty entry in their place, which is why found[1] and found[3] are checked as
        // empty.
        const std::vector<std::int64_t> ids{100, 999, 101, 0, 105};
        auto found = co_await client->get_messages_by_id(demo, ids);
        EXPECT_EQ(found.size(), ids.size());
        if (found.size() == ids.size()) {
            EXPECT_TRUE(found[0] && found[0]->video && found[0]->video->size == 3 * 1048576 + 12345 &&
                        found[0]->video->mime_type == "video/mp4" &&
                        found[0]->video->file_name == "clip.mp4");
            EXPECT_FALSE(found[1]);
            EXPECT_TRUE(found[2] && found[2]->video && found[2]->video->mime_type == "video/x-matroska" &&
                        found[2]->media_file_id == 0)
                << "a document of a video type is a video";
            EXPECT_FALSE(found[3]);
            // Post 105 is a document, not a video, so only media_size tells its 70000 bytes.
            EXPECT_TRUE(found[4] && !found[4]->video && found[4]->media_size == 70000);
        }
    }());
}

} // namespace
} // namespace chanrelay::testing
