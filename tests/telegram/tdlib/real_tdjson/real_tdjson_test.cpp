// Checks against the real libtdjson, offline: what can be known without
// reaching Telegram.
#include "loop_runner.hpp"
#include "temp_directory.hpp"

#include "telegram/tdlib/bridge.hpp"
#include "telegram/tdlib/instance.hpp"
#include "telegram/tdlib/json_fields.hpp"
#include "telegram/tdlib/private_directory.hpp"
#include "telegram/tdlib/proxy_setup.hpp"
#include "telegram/tdlib/requests.hpp"
#include "telegram/tdlib/session_string.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace chanrelay::telegram::tdlib {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::run_on_loop;

// Text in TDLib's answer when a request's JSON does not fit its schema. The tests look for it as a
// substring.
constexpr std::string_view parse_failure = "Failed to parse JSON object as TDLib request";

// What TDLib answered, or "" when it did not answer in time.
asio::awaitable<std::string> answer_to(Instance& instance, json::object request) {
    // Turns all three outcomes into one string: the serialized answer, the Error's message, or ""
    // after 3 s without an answer. Note that "" contains no parse_failure, so a timeout counts as
    // parsed.
    try {
        co_return json::serialize(co_await instance.call(std::move(request), 3s));
    } catch (const Error& error) { co_return error.what(); } catch (const Timeout&) {
        co_return "";
    }
}

// A setTdlibParameters request whose database lives in the private directory, with the fixed test
// credentials.
json::object parameters_for(const PrivateDirectory& directory) {
    return requests::set_tdlib_parameters(directory.path().string(), 12345,
                                          "0123456789abcdef0123456789abcdef");
}

// Uses call's default timeout. The answer is not inspected, but a refusal raises Error, which ends
// the test coroutine.
asio::awaitable<void> initialize(Instance& instance, const PrivateDirectory& directory) {
    json::object parameters = parameters_for(directory);
    json::object answer = co_await instance.call(std::move(parameters));
}

// The instance takes shared ownership of the directory, so the directory lasts at least as long as
// the instance.
std::shared_ptr<Instance> open_instance(const asio::any_io_executor& executor,
                                        std::shared_ptr<PrivateDirectory> directory) {
    return Instance::open(executor, std::move(directory), nullptr);
}

// Asks TDLib to close and waits up to 10 s for it to finish. A false result fails the test but
// throws nothing, so the caller's coroutine goes on.
asio::awaitable<void> close(Instance& instance) {
    instance.close();
    bool closed = co_await instance.wait_closed(10s);
    EXPECT_TRUE(closed);
}

// The raw bytes of td.binlog, read in binary mode; empty if the file is absent.
std::string read_binlog(const PrivateDirectory& directory) {
    std::ifstream in(directory.path() / "td.binlog", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// getProxies' answer as "server:port type enabled=..." lines.
std::vector<std::string> describe_proxies(const json::object& answer) {
    std::vector<std::string> lines;
    const json::array* proxies = array_field(answer, "proxies");
    for (const json::value& added : proxies ? *proxies : json::array()) {
        const json::object& proxy = *object_field(added.as_object(), "proxy");
        lines.push_back(fmt::format("{}:{} {} enabled={}", string_field(proxy, "server"),
                                    integer_field(proxy, "port"), type_of(*object_field(proxy, "type")),
                                    bool_field(added.as_object(), "is_enabled")));
    }
    return lines;
}

class RealTdjson : public testing::TempDirectoryTest {};

// Checks only that TDLib's parser accepts each built request. The answers may still be errors for
// other reasons, such as the wrong authorization state.
TEST_F(RealTdjson, ParsesEveryRequestTheClientBuilds) {
    // Before its parameters are set TDLib answers at once; proxy requests
    // wait for the parameters, so they go after.
    std::vector<json::object> before_parameters = {
        requests::set_authentication_phone_number("+15550000000"),
        requests::check_authentication_code("12345"),
        requests::check_authentication_password("secret"),
        requests::set_authentication_email_address("a@example.com"),
        requests::check_authentication_email_code("12345"),
        requests::register_user("Ada", "Lovelace"),
        requests::request_qr_code_authentication(),
        requests::get_me(),
        requests::search_public_chat("demo"),
        requests::search_chat_messages(-1001000000001, "word", 0, 20),
        requests::search_chat_messages(-1001000000001, "word", 105906176, 100),
        requests::get_message(-1001000000001, 105906176),
        requests::get_messages(-1001000000001, {105906176, 106954752}),
        requests::get_file(17),
        requests::download_file(17, 1048576, 1048576),
        requests::download_file(17, 1048576, 8388608, false),
        requests::get_file_downloaded_prefix_size(17, 1048576),
        requests::cancel_download_file(17),
        requests::delete_file(17),
    };
    // These are sent only after setTdlibParameters has been answered, because TDLib holds proxy
    // requests until then.
    std::vector<json::object> after_parameters = {
        requests::add_proxy("127.0.0.1", 1080, requests::ProxyKind::socks5),
        requests::add_proxy("proxy.example", 3128, requests::ProxyKind::http),
        requests::get_proxies(),
        requests::remove_proxy(1),
    };
    run_on_loop([&]() -> asio::awaitable<void> {
        auto directory = PrivateDirectory::create();
        auto instance = open_instance(co_await asio::this_coro::executor, directory);
        // The check can fail: a field of the wrong JSON type is refused.
        json::object wrong = requests::get_message(1, 2);
        // A string where TDLib wants a number. This proves that the parse_failure check can fire,
        // so the passes below carry meaning.
        wrong["chat_id"] = "one";
        std::string refused = co_await answer_to(*instance, std::move(wrong));
        EXPECT_NE(refused.find(parse_failure), std::string::npos) << refused;

        // Each answer may be any error except a parse refusal; only that refusal fails the check.
        for (const auto& request : before_parameters) {
            std::string answer = co_await answer_to(*instance, request);
            EXPECT_EQ(answer.find(parse_failure), std::string::npos) << json::serialize(request) << "\n"
                                                                     << answer;
        }
        json::object parameters = parameters_for(*directory);
        std::string answer = co_await answer_to(*instance, std::move(parameters));
        // The parameters must be answered with "ok". A timeout's empty answer would make
        // json::parse throw.
        EXPECT_EQ(type_of(json::parse(answer).as_object()), "ok") << answer;
        for (const auto& request : after_parameters) {
            answer = co_await answer_to(*instance, request);
            EXPECT_EQ(answer.find(parse_failure), std::string::npos) << json::serialize(request) << "\n"
                                                                     << answer;
        }
        co_await close(*instance);
    }());
    // Bridge::execute runs synchronously outside any instance, here after the loop has finished.
    for (const auto& request : {requests::set_log_stream_empty(), requests::set_log_verbosity_level(1)})
        EXPECT_EQ(type_of(Bridge::execute(request)), "ok") << json::serialize(request);
}

TEST_F(RealTdjson, ProxiesSurviveASessionExportedAndImported) {
    run_on_loop([&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto first_directory = PrivateDirectory::create();
        auto first = open_instance(executor, first_directory);
        co_await initialize(*first, *first_directory);
        // Both proxies are added in order. The listing below expects only the later one, the HTTP
        // proxy, to end up enabled.
        for (json::object request : {requests::add_proxy("127.0.0.1", 1080, requests::ProxyKind::socks5),
                                     requests::add_proxy("proxy.example", 3128, requests::ProxyKind::http)})
            json::object added = co_await first->call(std::move(request));
        // The first instance is closed before its binlog is read, so TDLib has finished with the
        // file.
        co_await close(*first);
        // The binlog goes through a session string and back, as an exported session would.
        std::string session = encode_session(read_binlog(*first_directory));

        auto second_directory = PrivateDirectory::create();
        {
            // The inner block closes the stream, so the file is complete before the second
            // instance opens it.
            std::ofstream out(second_directory->path() / "td.binlog", std::ios::binary);
            out << decode_session(session);
        }
        auto second = open_instance(executor, second_directory);
        co_await initialize(*second, *second_directory);
        // The databases start anew beside the imported binlog.
        EXPECT_TRUE(std::filesystem::exists(second_directory->path() / "db.sqlite"));
        json::object listing = requests::get_proxies();
        json::object known = co_await second->call(std::move(listing));
        EXPECT_EQ(describe_proxies(known),
                  (std::vector<std::string>{"127.0.0.1:1080 proxyTypeSocks5 enabled=false",
                                            "proxy.example:3128 proxyTypeHttp enabled=true"}));
        co_await close(*second);
    }());
}

// A stored binlog brings two other proxies along. After start_with_proxy and remove_other_proxies,
// only the configured proxy is listed, and enabled. With no setting, nothing is listed.
TEST_F(RealTdjson, ApplyingTheProxySettingLeavesExactlyThatProxyEnabled) {
    struct Case {
        std::optional<ProxyEndpoint> endpoint;
        std::vector<std::string> expected;
    };
    std::vector<Case> cases = {
        {ProxyEndpoint{"10.0.0.9", 9050, requests::ProxyKind::socks5},
         {"10.0.0.9:9050 proxyTypeSocks5 enabled=true"}},
        {ProxyEndpoint{"10.0.0.9", 8080, requests::ProxyKind::http},
         {"10.0.0.9:8080 proxyTypeHttp enabled=true"}},
        {std::nullopt, {}},
    };
    // Each case runs on its own loop with fresh directories, so no case sees another's proxies.
    for (const Case& setting : cases) {
        run_on_loop([&]() -> asio::awaitable<void> {
            auto executor = co_await asio::this_coro::executor;
            // A stored session brings the proxies of its instance along.
            auto stored_directory = PrivateDirectory::create();
            auto stored = open_instance(executor, stored_directory);
            co_await initialize(*stored, *stored_directory);
            // Both stored proxies differ from every case's endpoint in port and, for the SOCKS5
            // one, in host too.
            for (json::object request : {requests::add_proxy("127.0.0.1", 1080, requests::ProxyKind::socks5),
                                         requests::add_proxy("127.0.0.1", 3128, requests::ProxyKind::http)})
                json::object added = co_await stored->call(std::move(request));
            co_await close(*stored);
            auto directory = PrivateDirectory::create();
            {
                std::ofstream out(directory->path() / "td.binlog", std::ios::binary);
                // Here the binlog is copied byte for byte, with no session string in between.
                out << read_binlog(*stored_directory);
            }
            auto instance = open_instance(executor, directory);
            // start_with_proxy sends the parameters and applies the setting within 5 s. The value
            // it returns tells remove_other_proxies which proxy to keep.
            auto kept =
                co_await start_with_proxy(*instance, parameters_for(*directory), setting.endpoint, 5s);
            co_await remove_other_proxies(*instance, kept, 5s);
            json::object listing = requests::get_proxies();
            json::object known = co_await instance->call(std::move(listing));
            // For the nullopt case the expected list is empty: no proxy survives.
            EXPECT_EQ(describe_proxies(known), setting.expected);
            co_await close(*instance);
        }());
    }
}

// requestQrCodeAuthentication needs Telegram's answer. The Timeout message names the request type
// and the wait with one decimal: 300 ms gives "0.3 s".
TEST_F(RealTdjson, ARequestTelegramWouldHaveToAnswerTimesOutWithAClearMessage) {
    run_on_loop([&]() -> asio::awaitable<void> {
        auto directory = PrivateDirectory::create();
        auto instance = open_instance(co_await asio::this_coro::executor, directory);
        co_await initialize(*instance, *directory);
        std::string failure;
        try {
            json::object request = requests::request_qr_code_authentication();
            json::object answer = co_await instance->call(std::move(request), 300ms);
        } catch (const Timeout& timeout) { failure = timeout.what(); }
        EXPECT_EQ(failure, "Telegram did not answer requestQrCodeAuthentication within 0.3 s");
        co_await close(*instance);
    }());
}

TEST_F(RealTdjson, ARequestThatIsNotValidUtf8FailsAtOnceWithoutReachingTdlib) {
    run_on_loop([&]() -> asio::awaitable<void> {
        auto directory = PrivateDirectory::create();
        auto instance = open_instance(co_await asio::this_coro::executor, directory);
        co_await initialize(*instance, *directory);
        // "\xff" is never valid in UTF-8, and in "ab\xc3\x28" a lead byte is followed by a byte
        // that is not a continuation byte.
        for (const std::string& name : {std::string("\xff"), std::string("ab\xc3\x28")}) {
            std::string failure;
            // The call may wait up to 20 s, yet the refusal must come within 5 s, showing that it
            // never waited on TDLib.
            auto started = std::chrono::steady_clock::now();
            try {
                json::object request = requests::search_public_chat(name);
                json::object answer = co_await instance->call(std::move(request), 20s);
            } catch (const std::invalid_argument& refused) { failure = refused.what(); }
            EXPECT_EQ(failure, "the request to Telegram holds text that is not valid UTF-8");
            EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "it waited on TDLib";
        }
        // The instance goes on answering.
        std::string answer = co_await answer_to(*instance, requests::get_proxies());
        EXPECT_EQ(answer.find("{\"@type\":\"addedProxies\""), 0u) << answer;
        co_await close(*instance);
    }());
}

TEST_F(RealTdjson, TheDirectoryIsPrivateAndGoesWhenTdlibHasClosed) {
    run_on_loop([&]() -> asio::awaitable<void> {
        auto directory = PrivateDirectory::create();
        auto instance = open_instance(co_await asio::this_coro::executor, directory);
        co_await initialize(*instance, *directory);
        // tdlib_directories lists the private directories present now; exactly this instance's one
        // is expected.
        EXPECT_EQ(tdlib_directories(), std::vector<std::filesystem::path>{directory->path()});
        EXPECT_EQ(std::filesystem::status(directory->path()).permissions(),
                  std::filesystem::perms::owner_all);
        EXPECT_TRUE(std::filesystem::exists(directory->path() / "td.binlog"));
        // The message database, which lets TDLib unload messages, is in there too.
        EXPECT_TRUE(std::filesystem::exists(directory->path() / "db.sqlite"));
        // Drops the test's reference. The instance still holds the directory, so it stays.
        directory.reset();
        EXPECT_EQ(tdlib_directories().size(), 1u) << "kept while TDLib works in it";
        // Closes TDLib, then drops the instance. The directory is gone once the loop has finished,
        // as checked after run_on_loop.
        instance->close();
        instance.reset();
    }());
    EXPECT_TRUE(tdlib_directories().empty());
}

} // namespace
} // namespace chanrelay::telegram::tdlib
