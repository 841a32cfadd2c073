// The command line of the service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace chanrelay {

struct Options {
    std::optional<std::string> auth;
    std::optional<std::string> proxy;
    std::optional<std::int64_t> port;
    std::optional<std::string> host; // an IPv4 or IPv6 address, checked when parsed
    bool qr = false;
    bool picNone = false;
    // Seconds a channel search's records are kept for the same search; 0:
    // none are kept.
    std::int64_t cache_ttl = 0;
    // MiB of a video a stream alone on it keeps fetched ahead; 0: none.
    std::int64_t read_ahead = 0;
    // The channels /api/search searches when a request names none
    // (--channels, then --channels-file); may be empty.
    std::vector<std::string> channels;
    // Seconds /api/search waits for its channels.
    std::int64_t search_budget = 10;
    // Channel searches in flight at Telegram at once, per account.
    std::int64_t search_concurrency = 32;
    // Channels never searched before that one client address may name a
    // minute; 0: no bound.
    std::int64_t new_names_per_minute = 30;
    // Channels one search request may name.
    std::int64_t max_channels = 200;
    // Telegram accounts the service signs in and spreads its calls over.
    std::int64_t accounts = 1;
    // The post index of the default channels (--index PATH or a PostgreSQL
    // URI); none: every
    // search goes to Telegram.
    std::optional<std::string> index;
    // Connections to the index's PostgreSQL database (--index-connections).
    std::int64_t index_connections = 4;
    // Posts kept per channel, newest first (--index-depth); none: the whole history.
    std::optional<std::int64_t> index_depth;
    // Join the indexed channels instead of opening them (--index-join).
    bool index_join = false;
};

// What parsing the command line decided.
struct ParsedCommandLine {
    std::optional<Options> options; // set when the service should run
    int exit_status = 0;            // otherwise: exit at once with this status
};

// Parses argv. Prints the help text to stdout (exit 0) or the usage line and
// the problem to stderr (exit 2) itself.
ParsedCommandLine parse_command_line(int argc, const char* const* argv);

// The port to listen at: --port unless absent or 0, else 9999.
std::int64_t listening_port(const Options& args);
// The address to listen at: --host, else 0.0.0.0 (every IPv4 interface).
std::string listening_host(const Options& args);

} // namespace chanrelay
