// A flood wait closes only the method Telegram answered it to: with resolving
// closed, channels resolved before are still searched, their posts fetched
// and their files downloaded, and no new username reaches Telegram.
#include "download_helpers.hpp"
#include "stand_in.hpp"

#include "telegram/tdlib/instance.hpp"

#include <gtest/gtest.h>

#include <map>

namespace chanrelay::testing {
namespace {

namespace asio = boost::asio;
using telegram::Channel;
using telegram::Method;
using telegram::tdlib::Error;
using telegram::tdlib::FloodWait;

std::int64_t requests_sent(const char* type) {
    return telegram::tdlib::integer_field(*telegram::tdlib::object_field(fake_stats(), "requests"), type);
}

class FloodWaits : public StandInTest {};

TEST_F(FloodWaits, AResolveWaitLeavesResolvedChannelsAndDownloadsOpen) {
    run_on_loop([&]() -> asio::awaitable<void> {
        auto client = co_await signed_in_client();
        const std::string demo = "demo", crowded = "crowded", slow = "slow";
        Channel channel = co_await client->resolve_channel(demo);

        // "crowded" meets FLOOD_WAIT_120, more than TDLib waits out by itself.
        std::optional<Error> met;
        try {
            co_await client->resolve_channel(crowded);
        } catch (const Error& error) { met = error; }
        EXPECT_TRUE(met && met->code() == 429 &&
                    std::string(met->what()) == "Too Many Requests: retry after 120");

        auto until = client->flood_wait_until(Method::resolve);
        EXPECT_TRUE(until);
        for (Method method : {Method::search, Method::message, Method::download})
            EXPECT_FALSE(client->flood_wait_until(method)) << name_of(method);
        telegram::ClientStatus status = client->status();
        EXPECT_EQ(status.flood_waits.size(), 1u);
        EXPECT_TRUE(status.flood_waits.contains(Method::resolve));
        EXPECT_TRUE(status.flood_wait && *status.flood_wait > 110s && *status.flood_wait <= 120s);
        EXPECT_EQ(status.flood_wait, status.flood_waits[Method::resolve]);

        // A username not resolved before fails at once, without reaching Telegram.
        const std::int64_t resolves = requests_sent("searchPublicChat");
        std::string refused;
        try {
            co_await client->resolve_channel(slow);
        } catch (const FloodWait& wait) { refused = wait.what(); }
        EXPECT_TRUE(refused.starts_with("Telegram asks to wait 1") &&
                    refused.ends_with(" s before the next request"))
            << refused;
        EXPECT_EQ(requests_sent("searchPublicChat"), resolves);

        // The rest goes on: a search of the channel resolved before, its
        // username again (answered from what it resolved to, as TDLib answers
        // it from its cache), its posts, and the bytes of a document and of a
        // video.
        auto found = co_await client->search_messages(channel, "rare", 3);
        EXPECT_EQ(found.size(), 3u);
        Channel again = co_await client->resolve_channel(demo);
        EXPECT_EQ(again.chat_id, channel.chat_id);
        telegram::MessageRecord document = co_await post(*client, 105);
        auto media = co_await client->download_media(document);
        EXPECT_TRUE(media && *media == generated(23, 0, 70000));
        telegram::MessageRecord video = co_await post(*client, 100);
        auto bytes = co_await whole(client->download_range(video, 1000, 5000, 1 << 20));
        EXPECT_EQ(bytes, generated(17, 1000, 5000));
        EXPECT_EQ(client->flood_wait_until(Method::resolve), until) << "nothing prolonged the wait";
        EXPECT_EQ(requests_sent("searchPublicChat"), resolves) << "nothing was resolved during the wait";
    }());
}

TEST_F(FloodWaits, EachMethodWaitsApartAndTheStatusShowsTheLongest) {
    run_on_loop([&]() -> asio::awaitable<void> {
        auto client = co_await signed_in_client();
        // Named, not temporaries of the co_await: GCC 12 mishandles those.
        const std::string crowded_search = "crowded_search", crowded_posts = "crowded_posts", demo = "demo",
                          share = "share";
        const std::optional<std::string> posts = crowded_posts, demo_posts = demo;
        const std::vector<std::int64_t> first_post{1};
        Channel searched = co_await client->resolve_channel(crowded_search);
        co_await client->resolve_channel(crowded_posts);
        // Two methods meet waits above what TDLib waits out: 300 s and 90 s.
        std::vector<std::string> met;
        try {
            co_await client->search_messages(searched, share, 5);
        } catch (const Error& error) { met.emplace_back(error.what()); }
        try {
            co_await client->get_message(posts, 1);
        } catch (const Error& error) { met.emplace_back(error.what()); }
        EXPECT_EQ(met, (std::vector<std::string>{"Too Many Requests: retry after 300",
                                                 "Too Many Requests: retry after 90"}));

        telegram::ClientStatus status = client->status();
        std::vector<Method> waiting;
        for (const auto& [method, left] : status.flood_waits)
            waiting.push_back(method);
        EXPECT_EQ(waiting, (std::vector<Method>{Method::search, Method::message}));
        EXPECT_TRUE(status.flood_waits[Method::search] > 290s && status.flood_waits[Method::search] <= 300s);
        EXPECT_TRUE(status.flood_waits[Method::message] > 80s && status.flood_waits[Method::message] <= 90s);
        EXPECT_EQ(status.flood_wait, status.flood_waits[Method::search]);
        EXPECT_FALSE(client->flood_wait_until(Method::resolve));
        EXPECT_FALSE(client->flood_wait_until(Method::download));

        // Both refuse at once, the demo channel's search and posts included;
        // resolving a new username still reaches Telegram.
        const std::int64_t searches = requests_sent("searchChatMessages");
        const std::int64_t gets = requests_sent("getMessages") + requests_sent("getMessage");
        Channel demo_channel = co_await client->resolve_channel(demo);
        int refused = 0;
        try {
            co_await client->search_messages(demo_channel, share, 5);
        } catch (const FloodWait&) { ++refused; }
        try {
            co_await client->get_messages_by_id(demo_posts, first_post);
        } catch (const FloodWait&) { ++refused; }
        EXPECT_EQ(refused, 2);
        EXPECT_EQ(requests_sent("searchChatMessages"), searches);
        EXPECT_EQ(requests_sent("getMessages") + requests_sent("getMessage"), gets);
    }());
}

// TDLib 1.8.67 answers a synchronous downloadFile whose download met a long
// flood wait with a 400 that drops the cause: nothing tells it was a flood
// wait, so no method closes and the next download goes to Telegram.
TEST_F(FloodWaits, ADownloadFailedAsTdlibReportsItClosesNothing) {
    run_on_loop([&]() -> asio::awaitable<void> {
        auto client = co_await signed_in_client();
        const std::optional<std::string> files = "crowded_files";
        auto document = co_await client->get_message(files, 1);
        EXPECT_TRUE(document && document->media_file_id != 0);
        std::optional<Error> met;
        try {
            co_await client->download_media(*document);
        } catch (const Error& error) { met = error; }
        EXPECT_TRUE(met && met->code() == 400 &&
                    std::string(met->what()) == "File download has failed or was canceled");
        for (Method method : telegram::all_methods)
            EXPECT_FALSE(client->flood_wait_until(method)) << name_of(method);
        telegram::MessageRecord other = co_await post(*client, 105);
        auto media = co_await client->download_media(other);
        EXPECT_TRUE(media && media->size() == 70000);
    }());
}

} // namespace
} // namespace chanrelay::testing
