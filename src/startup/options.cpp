/*
 * Turns argv into Options with CLI11. Each valued option is first captured as raw text, and only
 * options actually given (app.count) are parsed with parse_decimal and range-checked, so the
 * defaults in Options stand for absent ones. Every problem goes through usage_error, which prints
 * the usage line and returns no options with exit status 2, while --help prints the help text and
 * returns status 0. Channels from --channels and then --channels-file are appended into one list
 * before being reduced together. listening_port and listening_host fill in the defaults when the
 * service binds.
 */
#include "startup/options.hpp"

#include "common/decimal.hpp"
#include "startup/channel_list.hpp"
#include "telegram/channel_name.hpp"

#include <CLI/CLI.hpp>
#include <boost/asio/ip/address.hpp>

#include <iostream>

namespace chanrelay {

namespace {

// Used by listening_port when --port is absent or 0.
constexpr std::int64_t default_port = 9999;
constexpr const char* default_host = "0.0.0.0";
// Upper bound for --accounts; the help and error texts spell out 16 themselves, so they must
// change with it.
constexpr std::int64_t max_accounts = 16;

// A usage error: the usage line and the problem on stderr, exit status 2.
ParsedCommandLine usage_error(const CLI::App& app, const std::string& message) {
    std::cerr << "Usage: " << app.get_name() << " [OPTIONS]\n"
              << app.get_name() << ": error: " << message << "\n";
    return {std::nullopt, 2};
}

// A bound given as a whole number from `least` to 100000.
struct WholeOption {
    // Its fields refer to the raw strings and the Options members, so the loop can write parsed
    // values straight back. It is only valid while parse_command_line's locals live.
    const char* option;
    const std::string& text;
    std::int64_t least;
    std::int64_t& value;
};

} // namespace

ParsedCommandLine parse_command_line(int argc, const char* const* argv) {
    CLI::App app{
        "Searches public Telegram channels for cloud-drive share links and relays their media over HTTP.",
        "chanrelay"};
    // An unknown argument then raises a ParseError and is reported as a usage error.
    app.allow_extras(false);
    app.positionals_at_end(false);

    Options options;
    // Captured as text; the checks below parse and bound each one with their own message.
    std::string auth, proxy, port, host, cache_ttl, read_ahead, accounts, channels, channels_file,
        search_budget, search_concurrency, max_channels, new_names, index, index_depth, index_connections;
    app.add_option("--auth", auth, "Authorization string for the session");
    app.add_option("--proxy", proxy,
                   "Proxy in the format: type:host:port. Type can be 'socks4', 'socks5', or 'http'.");
    app.add_option("--port", port, "start port default 9999");
    app.add_option("--host", host,
                   "listen address default 0.0.0.0 (127.0.0.1 for this machine only, :: for IPv6)");
    app.add_flag("--qr", options.qr, "Enable QR code login")->disable_flag_override();
    app.add_flag("--picNone", options.picNone, "Disable pic server")->disable_flag_override();
    app.add_option("--cache-ttl", cache_ttl, "seconds to cache search results default 0 (no cache)");
    app.add_option(
        "--read-ahead", read_ahead,
        "MiB of a video to keep fetching ahead of its player default 0 (only what the player asks for)");
    app.add_option("--accounts", accounts,
                   "Telegram accounts to sign in and spread requests over default 1 (at most 16)");

    app.add_option("--channels", channels, "default channels of /api/search, comma-separated");
    app.add_option("--channels-file", channels_file,
                   "file of default channels of /api/search, one a line (# starts a comment)");
    app.add_option("--search-budget", search_budget,
                   "seconds /api/search waits for its channels default 10 (later ones fill the cache)");
    app.add_option("--search-concurrency", search_concurrency,
                   "channel searches in flight at Telegram at once default 32 (the rest wait)");
    app.add_option(
        "--index", index,
        "file of the post index of the default channels (made when absent), or a PostgreSQL "
        "database, postgresql://USER@HOST:PORT/DB (password from PGPASSWORD or ~/.pgpass); searched "
        "instead of Telegram once a channel is read");
    app.add_option("--index-connections", index_connections,
                   "connections to the index's PostgreSQL database default 4");
    app.add_option("--index-depth", index_depth,
                   "posts per channel the index reads default: the whole history");
    app.add_flag("--index-join", options.index_join,
                 "join the indexed channels, so that Telegram pushes their new posts (default: open them)")
        ->disable_flag_override();

    app.add_option("--max-channels", max_channels,
                   "channels one search request may name default 200 (more are refused with 400)");

    app.add_option("--new-names-per-minute", new_names,
                   "channels never searched before that one client address may name a minute default 30 "
                   "(0: no bound; more get 429)");

    // A flag takes no value, not even the one it would set.
    for (int i = 1; i < argc; ++i) {
        // Stops at "--", past which arguments are positional. For example, --qr=true is refused as
        // "--qr takes no value" before CLI11 sees it.
        std::string_view argument = argv[i];
        if (argument == "--") break;
        if (argument.starts_with("--qr=") || argument.starts_with("--picNone=") ||
            argument.starts_with("--index-join="))
            return usage_error(app, std::string(argument.substr(0, argument.find('='))) + " takes no value");
    }
    // A help request arrives as the CallForHelp exception, not as a return value.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return {std::nullopt, 0};
    } catch (const CLI::ParseError& error) { return usage_error(app, error.what()); }

    if (app.count("--auth")) options.auth = auth;
    if (app.count("--proxy")) options.proxy = proxy;
    // Not range-checked here: 0 later means the default port, and run_service refuses values
    // outside 0 to 65535.
    if (app.count("--port")) {
        options.port = parse_decimal(port);
        if (!options.port) return usage_error(app, "--port: '" + port + "' is not a decimal integer");
    }
    if (app.count("--cache-ttl")) {
        auto seconds = parse_decimal(cache_ttl);
        if (!seconds || *seconds < 0)
            return usage_error(app, "--cache-ttl: '" + cache_ttl +
                                        "' is not a whole number of seconds, 0 or more");
        options.cache_ttl = *seconds;
    }
    if (app.count("--read-ahead")) {
        auto mib = parse_decimal(read_ahead);
        if (!mib || *mib < 0)
            return usage_error(app,
                               "--read-ahead: '" + read_ahead + "' is not a whole number of MiB, 0 or more");
        options.read_ahead = *mib;
    }
    if (app.count("--search-budget")) {
        auto seconds = parse_decimal(search_budget);
        // 86400 seconds is one day.
        if (!seconds || *seconds < 0 || *seconds > 86400)
            return usage_error(app, "--search-budget: '" + search_budget +
                                        "' is not a whole number of seconds from 0 to 86400");
        options.search_budget = *seconds;
    }
    // The three options share the same shape. For example, --max-channels 0 fails because its
    // least is 1, while --new-names-per-minute 0 passes and means no bound.
    for (const auto& [option, text, least, value] :
         {WholeOption{"--search-concurrency", search_concurrency, 1, options.search_concurrency},
          WholeOption{"--max-channels", max_channels, 1, options.max_channels},
          WholeOption{"--new-names-per-minute", new_names, 0, options.new_names_per_minute}}) {
        if (!app.count(option)) continue;
        auto parsed = parse_decimal(text);
        if (!parsed || *parsed < least || *parsed > 100000)
            return usage_error(app, std::string(option) + ": '" + text + "' is not a whole number from " +
                                        std::to_string(least) + " to 100000");
        // Writes through the reference into options.
        value = *parsed;
    }
    // --channels is appended before --channels-file, whatever their order on the command line.
    if (app.count("--channels")) {
        try {
            add_channel_list(channels, options.channels);
        } catch (const ChannelListError& error) {
            return usage_error(app, "--channels: " + std::string(error.what()));
        }
    }
    if (app.count("--index")) {
        // An empty --index= is refused rather than taken as no index.
        if (index.empty()) return usage_error(app, "--index: the path is empty");
        options.index = index;
    }
    if (app.count("--index-connections")) {
        auto connections = parse_decimal(index_connections);
        if (!connections || *connections < 1 || *connections > 64)
            return usage_error(app, "--index-connections: '" + index_connections +
                                        "' is not a whole number from 1 to 64");
        options.index_connections = *connections;
    }
    // --index-depth has no upper bound; when absent, index_depth stays unset and the whole history
    // is read.
    if (app.count("--index-depth")) {
        auto depth = parse_decimal(index_depth);
        if (!depth || *depth < 1)
            return usage_error(app, "--index-depth: '" + index_depth +
                                        "' is not a whole number of posts, 1 or more");
        options.index_depth = *depth;
    }
    if (app.count("--channels-file")) {
        try {
            add_channels_file(channels_file, options.channels);
        } catch (const ChannelListError& error) {
            return usage_error(app, "--channels-file: " + std::string(error.what()));
        }
    }
    // Both sources are already in one list, so this call sees them together.
    options.channels = telegram::distinct_channels(options.channels);
    if (app.count("--accounts")) {
        auto count = parse_decimal(accounts);
        // max_accounts is 16, so --accounts 17 and --accounts 0 are both refused.
        if (!count || *count < 1 || *count > max_accounts)
            return usage_error(app, "--accounts: '" + accounts + "' is not a whole number from 1 to 16");
        options.accounts = *count;
    }
    if (app.count("--host")) {
        boost::system::error_code invalid;
        // Only validates the text; the string itself is stored and turned into an address again
        // when the listener is made.
        boost::asio::ip::make_address(host, invalid);
        if (invalid) return usage_error(app, "--host: '" + host + "' is not an IPv4 or IPv6 address");
        options.host = host;
    }
    // Options set with status 0 means run the service.
    return {options, 0};
}

std::int64_t listening_port(const Options& args) {
    // For example, --port 0 or no --port gives 9999 and --port 8080 gives 8080; a negative value
    // is passed on for run_service to refuse.
    return args.port && *args.port != 0 ? *args.port : default_port;
}

std::string listening_host(const Options& args) { return args.host.value_or(default_host); }

} // namespace chanrelay
