#include "startup/service.hpp"

#include "common/concurrency_limit.hpp"
#include "common/decimal.hpp"
#include "common/log.hpp"
#include "http/server.hpp"
#include "index/postgres_index.hpp"
#include "index/sqlite_index.hpp"
#include "index/sync.hpp"
#include "search/search_cache.hpp"
#include "session/sign_in.hpp"
#include "startup/credentials.hpp"
#include "startup/memory_trim.hpp"
#include "startup/options.hpp"
#include "startup/proxy_setting.hpp"
#include "startup/routes.hpp"
#include "startup/runtime_state.hpp"
#include "startup/stop_signals.hpp"
#include "telegram/tdlib/tdlib_factory.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

namespace chanrelay {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The listening endpoint at `host` (checked when the options were parsed), or
// nothing when the port is not a TCP port.
std::optional<tcp::endpoint> endpoint_for(const std::string& host, std::int64_t port) {
    if (port < 0 || port > 65535) return std::nullopt;
    return tcp::endpoint(asio::ip::make_address(host), static_cast<unsigned short>(port));
}

// CHANRELAY_TOKEN, when set and not empty.
std::optional<std::string> read_access_token() {
    const char* token = std::getenv("CHANRELAY_TOKEN");
    if (!token || !*token) return std::nullopt;
    return token;
}

// A number of seconds from the environment variable `name`, when set: the
// sync's timing, which several instances sharing an index tune alike.
std::optional<std::chrono::seconds> seconds_from_environment(const char* name) {
    const char* text = std::getenv(name);
    if (!text || !*text) return std::nullopt;
    const auto seconds = parse_decimal(text);
    if (!seconds || *seconds < 1 || *seconds > 86'400)
        throw std::invalid_argument(
            fmt::format("{}: '{}' is not a number of seconds from 1 to 86400", name, text));
    return std::chrono::seconds(*seconds);
}

// Running answers get this long to finish once the service is told to stop.
constexpr std::chrono::seconds stop_grace{5};

// The first SIGINT or SIGTERM: stop accepting, let running answers finish,
// then end the loop so that everything on it is released in order. A second
// signal ends the process at once (see StopSignals).
asio::awaitable<void> stop_on_signal(int signal, http::Server& server, asio::io_context& loop) {
    spdlog::info("stopping on signal {}: no new connections, the running answers get {} s to finish", signal,
                 stop_grace.count());
    server.stop();
    co_await server.drain(stop_grace);
    loop.stop();
}

// The sign-in task prints nothing of its own when it fails; the operator
// still learns why no account is signed in.
void report_sign_in_failure(const std::exception_ptr& failure) {
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        spdlog::error(
            "the sign-in ended without a signed-in account: {}; searches answer empty results until "
            "the service is restarted",
            escape_for_log(error.what()));
    } catch (...) { spdlog::error("the sign-in ended without a signed-in account"); }
}

} // namespace

int run_service(int argc, const char* const* argv) {
    auto command_line = parse_command_line(argc, argv);
    if (!command_line.options) return command_line.exit_status;

    RuntimeState state;
    state.args = *command_line.options;
    if (state.args.cache_ttl > 0)
        state.search.search_cache =
            std::make_shared<search::SearchCache>(std::chrono::seconds(state.args.cache_ttl));
    // --search-concurrency is per account; the pool spreads searches evenly,
    // so the bound of all of them together is that many for each account.
    state.search.search_limit = std::make_shared<ConcurrencyLimit>(
        static_cast<std::size_t>(state.args.search_concurrency * state.args.accounts));
    state.search.max_channels = static_cast<std::size_t>(state.args.max_channels);
    state.search.names =
        search::NameGuard({.new_per_minute = static_cast<std::size_t>(state.args.new_names_per_minute)});
    state.search.api = {state.args.channels, std::chrono::seconds(state.args.search_budget),
                        state.args.picNone};
    setup_logging();
    try {
        state.proxy = decode_proxy(state.args.proxy);
    } catch (const ProxyError& error) {
        std::cerr << "chanrelay: error: --proxy: " << error.what() << "\n";
        return 1;
    }
    try {
        state.credentials = read_credentials();
    } catch (const CredentialsError& error) {
        std::cerr << "chanrelay: error: " << error.what() << "\n";
        return 2;
    }
    state.access_token = read_access_token();
    if (state.access_token) state.search.api.image_link_key.emplace(*state.access_token);

    StopSignals stop_signals; // before any thread starts
    asio::io_context loop(1);
    std::int64_t port = listening_port(state.args);
    const std::string host = listening_host(state.args);
    auto endpoint = endpoint_for(host, port);
    if (!endpoint) {
        std::cerr << "chanrelay: error: cannot listen at port " << port << ": not a TCP port (0 to 65535)\n";
        return 1;
    }
    if (state.args.index) {
        try {
            const std::string& location = *state.args.index;
            if (index::is_postgres_uri(location))
                state.index.posts = index::PostgresIndex::open(
                    loop.get_executor(), location, static_cast<std::size_t>(state.args.index_connections));
            else
                state.index.posts = index::SqliteIndex::open(loop.get_executor(), location);
        } catch (const std::exception& error) {
            std::cerr << "chanrelay: error: --index: " << error.what() << "\n";
            return 2;
        }
        state.search.index = state.index.posts;
    }
    index::SyncSettings sync;
    try {
        if (auto lease = seconds_from_environment("CHANRELAY_INDEX_LEASE")) sync.lease = *lease;
        if (auto reread = seconds_from_environment("CHANRELAY_INDEX_REREAD")) sync.reread = *reread;
    } catch (const std::invalid_argument& error) {
        std::cerr << "chanrelay: error: " << error.what() << "\n";
        return 2;
    }
    std::unique_ptr<http::Server> server;
    try {
        server = std::make_unique<http::Server>(loop, *endpoint, make_route_table(state));
    } catch (const boost::system::system_error& error) {
        std::cerr << "chanrelay: error: cannot listen at " << host << " port " << port << ": "
                  << error.code().message() << "\n";
        return 1;
    }
    server->start();
    // The sign-in task runs beside the server; a failure ends the task alone.
    // Past 2^43 MiB every file fits: the bound stops mattering before it would overflow.
    const std::int64_t read_ahead = std::min<std::int64_t>(state.args.read_ahead, std::int64_t{1} << 43)
                                    << 20;
    state.client_factory = std::make_shared<telegram::tdlib::TdlibFactory>(
        telegram::tdlib::default_call_limit, telegram::tdlib::Console::standard(),
        [&metrics = state.metrics](std::string_view kind, std::string_view outcome) {
            metrics.count_telegram_call(kind, outcome);
        },
        read_ahead);
    session::SignInSettings sign_in{state.args.auth, state.args.qr, state.credentials, state.proxy,
                                    state.client_factory};
    sign_in.accounts = static_cast<int>(state.args.accounts);
    // With several accounts, each names itself on the console and in the metrics.
    if (sign_in.accounts > 1)
        sign_in.account_factory = [&metrics = state.metrics, read_ahead](int account) {
            auto console = telegram::tdlib::Console::standard();
            if (account != 0) console.prefix = fmt::format("account {}: ", account);
            return std::make_shared<telegram::tdlib::TdlibFactory>(
                telegram::tdlib::default_call_limit, console,
                [&metrics, account](std::string_view kind, std::string_view outcome) {
                    metrics.count_telegram_call(kind, outcome, account);
                },
                read_ahead, account, true);
        };
    asio::co_spawn(loop, session::init_clients(std::move(sign_in), state.session), report_sign_in_failure);
    asio::co_spawn(loop, trim_memory_periodically(), asio::detached);
    if (state.index.posts) {
        sync.channels = state.args.channels;
        sync.depth = state.args.index_depth;
        sync.join = state.args.index_join;
        state.index.sync = std::make_shared<index::Sync>(state.index.posts, std::move(sync));
        asio::co_spawn(loop, state.index.sync->run(state.session.clientStatic), asio::detached);
    }
    stop_signals.listen(loop, [&](int signal) {
        asio::co_spawn(loop, stop_on_signal(signal, *server, loop), asio::detached);
    });
    loop.run();
    stop_signals.loop_ended();
    return 0;
}

} // namespace chanrelay
