// Following channels through TDLib: history pages as TDLib gives them, the
// updates of an opened channel, joining past the server's limit, and a flood
// wait on history that leaves users' searches alone. Each test needs a
// process of its own (as ctest runs them): the fixture's "later" changes count
// from the process's first sign-in, and its history limit is the account's.
#include "stand_in.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace chanrelay::testing {
namespace {

namespace asio = boost::asio;
using telegram::Channel;
using telegram::MessageRecord;
using telegram::Method;
using telegram::PostUpdate;

class History : public StandInTest {};

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

std::int64_t history_queries() {
    const boost::json::object stats = fake_stats();
    const auto* channels = telegram::tdlib::object_field(stats, "channels");
    std::int64_t queries = 0;
    for (const auto& [name, channel] : *channels)
        queries += telegram::tdlib::integer_field(channel.as_object(), "history");
    return queries;
}

// The whole of "backlog" (250 generated posts) page by page: its first page
// is its last post alone, later pages are as short as TDLib's loads left
// them, and the first empty page comes after post 1, with no post twice.
TEST_F(History, PagesReadEveryPostOnceThoughTheFirstIsOnePost) {
    run_on_loop([&]() -> asio::awaitable<void> {
        auto client = co_await signed_in_client();
        const std::string backlog = "backlog";
        Channel channel = co_await client->resolve_channel(backlog);
        auto first = co_await client->get_history(channel, 0, 100);
        EXPECT_EQ(first.size(), 1u);
        std::vector<std::int64_t> ids;
        for (const auto& record : first)
            ids.push_back(record.id);
        std::set<std::size_t> sizes;
        while (!ids.empty()) {
            auto page = co_await client->get_history(channel, ids.back(), 100);
            if (page.empty()) break;
            sizes.insert(page.size());
            for (const auto& record : page)
                ids.push_back(record.id);
        }
        EXPECT_EQ(ids, [] {
            std::vector<std::int64_t> all;
            for (std::int64_t id = 250; id >= 1; --id)
                all.push_back(id);
            return all;
        }());
        EXPECT_LE(*sizes.rbegin(), 100u);
        EXPECT_LT(*sizes.begin(), 100u) << "no page was short: the stand-in is kinder than TDLib";
        if (!first.empty()) {
            EXPECT_EQ(first[0].chat_id, channel.chat_id);
            EXPECT_NE(first[0].text.find("链接：https://"), std::string::npos) << first[0].text;
        }
    }());
}

// An opened channel's new post, edit and deletion reach the sink at the
// difference after they happen (about 1 s after sign-in, every 300 ms).
TEST_F(History, AnOpenedChannelReportsNewEditedAndDeletedPosts) {
    run_on_loop([&]() -> asio::awaitable<void> {
        auto client = co_await signed_in_client();
        std::vector<PostUpdate> heard;
        client->set_post_updates([&](const PostUpdate& update) { heard.push_back(update); });
        const std::string backlog = "backlog";
        Channel channel = co_await client->resolve_channel(backlog);
        auto first = co_await client->get_history(channel, 0, 100);
        co_await client->get_history(channel, first.back().id, 10); // posts 249 and 248 held
        co_await client->follow_channel(channel, false);
        for (int tries = 0; tries < 60 && heard.size() < 3; ++tries)
            co_await sleep_for(100ms);
        EXPECT_EQ(heard.size(), 3u);
        if (heard.size() != 3) co_return;
        EXPECT_EQ(heard[0].kind, PostUpdate::Kind::added);
        EXPECT_EQ(heard[0].message->id, 251);
        EXPECT_EQ(heard[0].message->text, "new post 251");
        EXPECT_EQ(heard[1].kind, PostUpdate::Kind::edited);
        EXPECT_EQ(heard[1].message->id, 249);
        EXPECT_EQ(heard[1].message->text, "post 249 edited");
        EXPECT_EQ(heard[2].kind, PostUpdate::Kind::deleted);
        EXPECT_EQ(heard[2].ids, std::vector<std::int64_t>{248});
        for (const auto& update : heard)
            EXPECT_EQ(update.chat_id, channel.chat_id);
        // The newest page now starts at the new post.
        auto newest = co_await client->get_history(channel, 0, 5);
        EXPECT_FALSE(newest.empty());
        if (!newest.empty()) EXPECT_EQ(newest[0].id, 251);
        co_await client->unfollow_channel(channel);
    }());
}

// The fixture's account may join one channel.
TEST_F(History, JoiningPastTheLimitFailsWithChannelsTooMuch) {
    run_on_loop([&]() -> asio::awaitable<void> {
        auto client = co_await signed_in_client();
        const std::string demo = "demo";
        const std::string deep = "deep";
        Channel first = co_await client->resolve_channel(demo);
        Channel second = co_await client->resolve_channel(deep);
        co_await client->follow_channel(first, true);
        bool too_much = false;
        try {
            co_await client->follow_channel(second, true);
        } catch (const telegram::ChannelsTooMuch& error) {
            too_much = true;
            EXPECT_NE(std::string(error.what()).find("CHANNELS_TOO_MUCH"), std::string::npos);
        }
        EXPECT_TRUE(too_much);
        co_await client->follow_channel(second, false); // opening has no such limit
        co_await client->unfollow_channel(first);
        co_await client->follow_channel(second, true); // room again: it is joined now
    }());
}

// 30 history queries per 600 s, then FLOOD_WAIT_120, which TDLib answers
// with 429: history waits, a user's search goes on at once.
TEST_F(History, AFloodWaitOnHistoryLeavesSearchesOpen) {
    run_on_loop([&]() -> asio::awaitable<void> {
        auto client = co_await signed_in_client();
        const std::string deep = "deep";
        Channel channel = co_await client->resolve_channel(deep);
        std::int64_t from = 0;
        bool flooded = false;
        for (int page = 0; page < 200 && !flooded; ++page) {
            try {
                auto records = co_await client->get_history(channel, from, 100);
                if (records.empty()) break;
                from = records.back().id;
            } catch (const telegram::tdlib::FloodWait&) {
                flooded = true;
            } catch (const telegram::tdlib::Error& e) { flooded = e.code() == 429; }
        }
        EXPECT_TRUE(flooded);
        EXPECT_GE(history_queries(), 30);
        EXPECT_TRUE(client->flood_wait_until(Method::history).has_value());
        EXPECT_FALSE(client->flood_wait_until(Method::search).has_value());
        const auto began = std::chrono::steady_clock::now();
        const std::string query = "链接";
        auto found = co_await client->search_messages(channel, query, 5);
        EXPECT_EQ(found.size(), 5u);
        EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
        bool refused = false;
        try {
            co_await client->get_history(channel, from, 100);
        } catch (const telegram::tdlib::FloodWait&) { refused = true; }
        EXPECT_TRUE(refused) << "history is closed for the rest of the wait";
    }());
}

} // namespace
} // namespace chanrelay::testing
