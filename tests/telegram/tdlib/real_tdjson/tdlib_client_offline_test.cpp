// The client on the real libtdjson with no account signed in and Telegram out
// of reach: everything it must settle without asking Telegram, and failing
// clearly where Telegram would have to answer.
#include "loop_runner.hpp"
#include "temp_directory.hpp"

#include "telegram/tdlib/session_string.hpp"
#include "telegram/tdlib/tdlib_client.hpp"
#include "telegram/tdlib/tdlib_factory.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sstream>
#include <utility>
#include <vector>

namespace chanrelay::telegram::tdlib {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run_on_loop;

// Fixed test credentials shared by every case.
const Credentials credentials{12345, "0123456789abcdef0123456789abcdef"};

class TdlibClientOffline : public testing::TempDirectoryTest {
protected:
    // Both durations are 300 ms, the "0.3 s" named in the failure messages below. The console
    // reads from the fixture's empty input and writes to output_.
    ClientSettings settings(std::optional<Proxy> proxy = std::nullopt) {
        return ClientSettings{credentials, std::move(proxy), 300ms, Console{&input_, &output_}, 300ms};
    }

    std::istringstream input_;
    std::ostringstream output_;
};

// Awaits the operation and discards any result. Returns the exception's message, or "" if it
// completed.
template <typename Awaitable> asio::awaitable<std::string> failure_of(Awaitable operation) {
    try {
        co_await std::move(operation);
    } catch (const std::exception& error) { co_return error.what(); }
    co_return "";
}

TEST_F(TdlibClientOffline, StartsSignedOutInAPrivateDirectoryThatGoesWithTheClient) {
    run_on_loop([&]() -> asio::awaitable<void> {
        const std::optional<std::string> no_session;
        ClientSettings offline = settings();
        auto client = co_await TdlibClient::create(no_session, std::move(offline));
        // Creating the client does not connect it, and with no session get_me gives an empty
        // result.
        EXPECT_FALSE(client->is_connected());
        auto me = co_await client->get_me();
        EXPECT_FALSE(me) << "nobody is signed in";
        auto directories = tdlib_directories();
        EXPECT_EQ(directories.size(), 1u);
        for (const auto& directory : directories)
            EXPECT_EQ(std::filesystem::status(directory).permissions(), std::filesystem::perms::owner_all);
    }());
    // Once the loop has ended and the client is destroyed, no private directory remains.
    EXPECT_TRUE(tdlib_directories().empty());
}

TEST_F(TdlibClientOffline, FailsWhereTelegramWouldHaveToAnswer) {
    run_on_loop([&]() -> asio::awaitable<void> {
        const std::optional<std::string> no_session;
        ClientSettings offline = settings();
        auto client = co_await TdlibClient::create(no_session, std::move(offline));
        // connect gives up after 0.3 s and reports TDLib's own connection state. export_session
        // fails without waiting, since there is no account.
        std::string connecting = co_await failure_of(client->connect());
        EXPECT_EQ(connecting, "could not connect to Telegram within 0.3 s (TDLib is connecting)");
        std::string qr = co_await failure_of(client->begin_qr_sign_in());
        EXPECT_EQ(qr, "Telegram did not answer requestQrCodeAuthentication within 0.3 s");
        std::string exporting = co_await failure_of(client->export_session());
        EXPECT_EQ(exporting, "no account is signed in, so there is no session");
    }());
}

TEST_F(TdlibClientOffline, SettlesWithoutTelegramWhatNeedsNoAnswer) {
    run_on_loop([&]() -> asio::awaitable<void> {
        const std::optional<std::string> no_session;
        ClientSettings offline = settings();
        auto client = co_await TdlibClient::create(no_session, std::move(offline));
        // Asking would fail: nobody is signed in.
        for (std::int64_t limit : {0, -1}) {
            const Channel channel{-1001000000001};
            const std::string query = "word";
            auto found = co_await client->search_messages(channel, query, limit);
            EXPECT_TRUE(found.empty());
        }
        const std::optional<std::string> demo = "demo";
        // None of the ids 0, -3 and 2^31 yields a message.
        for (std::int64_t id : {std::int64_t{0}, std::int64_t{-3}, std::int64_t{1} << 31}) {
            auto message = co_await client->get_message(demo, id);
            EXPECT_FALSE(message) << id;
        }
        std::vector<std::int64_t> no_post_ids{0, -1};
        // The result keeps one entry per requested id: two in, two out. Only the count is checked.
        auto messages = co_await client->get_messages_by_id(demo, no_post_ids);
        EXPECT_EQ(messages.size(), 2u);
        const std::optional<std::string> no_channel;
        // Without a username, get_message fails with this message instead of an empty result.
        std::string unnamed = co_await failure_of(client->get_message(no_channel, 5));
        EXPECT_EQ(unnamed, "a channel username is needed to fetch a message");
        // A default MessageRecord carries nothing to download, so the result is empty.
        MessageRecord text_only;
        auto media = co_await client->download_media(text_only);
        EXPECT_FALSE(media);
    }());
}

TEST_F(TdlibClientOffline, FactoryRejectsASessionStringThatDoesNotDecodeBeforeTdlibSeesIt) {
    run_on_loop([&]() -> asio::awaitable<void> {
        TdlibFactory factory(300ms, Console{&input_, &output_});
        const std::optional<std::string> damaged = "1not-a-session";
        const std::optional<Proxy> no_proxy;
        // The factory decodes the session string before any TDLib instance is opened, so no
        // private directory is created.
        std::string failure = co_await failure_of(factory.create(damaged, credentials, no_proxy));
        // rfind(prefix, 0) == 0 checks that the message starts with the prefix, whatever detail
        // follows it.
        EXPECT_EQ(failure.rfind("the session string is not valid", 0), 0u) << failure;
        EXPECT_TRUE(tdlib_directories().empty());
    }());
}

TEST_F(TdlibClientOffline, RefusesAProxyPortThatIsNoTcpPort) {
    run_on_loop([&]() -> asio::awaitable<void> {
        for (std::int64_t port :
             {std::int64_t{0}, std::int64_t{65536}, std::int64_t{-1}, std::int64_t{1} << 40}) {
            const std::optional<std::string> no_session;
            ClientSettings proxied = settings(Proxy{ProxyType::socks5, "h", port});
            auto creating = TdlibClient::create(no_session, std::move(proxied));
            std::string failure = co_await failure_of(std::move(creating));
            // The message repeats the port as given, for example "the proxy port 65536 is not a
            // TCP port".
            EXPECT_EQ(failure, "the proxy port " + std::to_string(port) + " is not a TCP port");
        }
    }());
    EXPECT_TRUE(tdlib_directories().empty());
}

// TDLib refuses these only once it has its parameters and may be connecting
// without the proxy; no instance is opened for them.
TEST_F(TdlibClientOffline, RefusesAProxyHostTdlibWouldRefuse) {
    // The empty host and a 256-character host; the message gives the length and the 255 limit.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "the proxy host is empty"},
        {std::string(256, 'h'), "the proxy host is 256 characters long, more than 255"},
    };
    run_on_loop([&]() -> asio::awaitable<void> {
        for (const auto& [host, expected] : cases) {
            const std::optional<std::string> no_session;
            ClientSettings proxied = settings(Proxy{ProxyType::http, host, 8080});
            auto creating = TdlibClient::create(no_session, std::move(proxied));
            std::string failure = co_await failure_of(std::move(creating));
            EXPECT_EQ(failure, expected);
            // Checked after each case: the refusal comes before any instance or directory exists.
            EXPECT_TRUE(tdlib_directories().empty());
        }
    }());
}

} // namespace
} // namespace chanrelay::telegram::tdlib

namespace chanrelay::telegram::tdlib {
namespace {

// As at the service's end: the loop goes first, the published client after.
TEST_F(TdlibClientOffline, AClientMayOutliveItsLoop) {
    // Declared outside the block, so the client outlives the io_context.
    std::shared_ptr<TdlibClient> kept;
    {
        asio::io_context loop;
        asio::co_spawn(
            loop,
            [&]() -> asio::awaitable<void> {
                const std::optional<std::string> no_session;
                ClientSettings offline = settings();
                kept = co_await TdlibClient::create(no_session, std::move(offline));
            },
            asio::detached);
        // Runs the loop one handler at a time, only until the coroutine has stored the client. The
        // loop is never run to completion.
        while (!kept)
            loop.run_one();
        EXPECT_EQ(tdlib_directories().size(), 1u);
    } // TDLib closes the instance as the loop goes
    // The loop is gone, but the directory stays, because the client still holds it.
    EXPECT_EQ(tdlib_directories().size(), 1u) << "still held by the client";
    kept.reset();
    // Releasing the last reference to the client removes the directory.
    EXPECT_TRUE(tdlib_directories().empty());
}

} // namespace
} // namespace chanrelay::telegram::tdlib
