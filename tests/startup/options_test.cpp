/*
 * Tests parse_command_line through a helper that builds argv with a program name first and
 * captures everything the parser prints. Each test then checks the parsed Options or the exit
 * status. The checks cover the defaults, each option's value and range, help printed on stdout
 * with status 0, and the channel list merged from --channels and --channels-file. They also cover
 * usage errors printed on stderr with status 2. listening_port and listening_host are checked
 * against the parsed Options as well.
 */
#include "startup/options.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

namespace chanrelay {
namespace {

// Runs the parser with stdout and stderr captured.
struct Parse {
    // result holds Options when parsing succeeds. Otherwise its options are unset and exit_status
    // tells the outcome.
    ParsedCommandLine result;
    std::string out;
    std::string err;
};

Parse parse(std::vector<std::string> arguments) {
    // argv[0] is the program name, which the usage line repeats as "Usage: chanrelay".
    arguments.insert(arguments.begin(), "chanrelay");
    std::vector<const char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(argument.c_str());
    std::stringstream out, err;
    // Swapping the stream buffers sends the parser's output into the string streams. Both are
    // restored right after the call, so later gtest output reaches the real streams.
    auto* old_out = std::cout.rdbuf(out.rdbuf());
    auto* old_err = std::cerr.rdbuf(err.rdbuf());
    Parse parsed{parse_command_line(static_cast<int>(argv.size()), argv.data()), "", ""};
    std::cout.rdbuf(old_out);
    std::cerr.rdbuf(old_err);
    parsed.out = out.str();
    parsed.err = err.str();
    return parsed;
}

TEST(CommandLine, NoOptionsGiveTheDefaults) {
    auto parsed = parse({});
    ASSERT_TRUE(parsed.result.options);
    const Options& args = *parsed.result.options;
    EXPECT_FALSE(args.auth);
    EXPECT_FALSE(args.proxy);
    EXPECT_FALSE(args.port);
    EXPECT_FALSE(args.qr);
    EXPECT_FALSE(args.picNone);
    // With no --port given, the default port is 9999.
    EXPECT_EQ(listening_port(args), 9999);
}

TEST(CommandLine, ReadsEveryOption) {
    // Spaces around the --auth value are kept. Around the --port value they are dropped, and a
    // leading "+" is accepted.
    auto parsed = parse({"--auth", " s ", "--proxy", "socks5:h:1", "--port", " +8080 ", "--qr", "--picNone"});
    ASSERT_TRUE(parsed.result.options);
    const Options& args = *parsed.result.options;
    EXPECT_EQ(args.auth, " s ");
    EXPECT_EQ(args.proxy, "socks5:h:1");
    EXPECT_EQ(args.port, 8080);
    EXPECT_TRUE(args.qr);
    EXPECT_TRUE(args.picNone);
    EXPECT_EQ(listening_port(args), 8080);
}

TEST(CommandLine, PortZeroListensAtTheDefault) {
    auto parsed = parse({"--port", "0"});
    ASSERT_TRUE(parsed.result.options);
    // A port of zero is mapped to the default, 9999.
    EXPECT_EQ(listening_port(*parsed.result.options), 9999);
    // Other integers, also outside the TCP range, go through unchanged.
    EXPECT_EQ(listening_port(*parse({"--port=-5"}).result.options), -5);
}

TEST(CommandLine, HostIsAnIPv4OrIPv6Address) {
    EXPECT_EQ(listening_host(*parse({}).result.options), "0.0.0.0");
    // Addresses are given bare, including IPv6 without brackets. Each is reported back unchanged.
    for (const char* host : {"127.0.0.1", "::", "::1", "0.0.0.0", "192.0.2.7", "fe80::1"}) {
        auto parsed = parse({"--host", host});
        ASSERT_TRUE(parsed.result.options) << host << ": " << parsed.err;
        EXPECT_EQ(listening_host(*parsed.result.options), host);
    }
}

TEST(CommandLine, EmptyAuthIsKeptAsGiven) {
    auto parsed = parse({"--auth", ""});
    ASSERT_TRUE(parsed.result.options);
    // An empty --auth is a value that was set, not an absent option.
    EXPECT_EQ(parsed.result.options->auth, "");
}

TEST(CommandLine, HelpGoesToStdoutWithTheHelpTexts) {
    for (const char* flag : {"-h", "--help"}) {
        // Both spellings print help: no options come back, the exit status is 0 and stderr stays
        // empty.
        auto parsed = parse({flag});
        EXPECT_FALSE(parsed.result.options);
        EXPECT_EQ(parsed.result.exit_status, 0);
        EXPECT_TRUE(parsed.err.empty());
        for (const char* text :
             {"Authorization string for the session",
              "Proxy in the format: type:host:port. Type can be 'socks4', 'socks5', or 'http'.",
              "start port default 9999", "listen address default 0.0.0.0", "Enable QR code login",
              "Disable pic server", "Usage:"})
            EXPECT_NE(parsed.out.find(text), std::string::npos) << text;
    }
}

TEST(CommandLine, CacheTtlIsWholeSecondsAndOffByDefault) {
    EXPECT_EQ(parse({}).result.options->cache_ttl, 0);
    struct Case {
        std::string value;
        std::int64_t seconds;
    };
    // Whole seconds with optional spaces and sign are accepted, so "-0" is zero. A negative value,
    // a fraction or a unit is refused in UsageError.
    for (const auto& c : std::vector<Case>{{"60", 60}, {" +60 ", 60}, {"0", 0}, {"-0", 0}}) {
        auto parsed = parse({"--cache-ttl", c.value});
        ASSERT_TRUE(parsed.result.options) << c.value << parsed.err;
        EXPECT_EQ(parsed.result.options->cache_ttl, c.seconds) << c.value;
    }
    EXPECT_NE(parse({"--help"}).out.find("seconds to cache search results default 0 (no cache)"),
              std::string::npos);
}

TEST(CommandLine, ReadAheadIsWholeMiBAndOffByDefault) {
    EXPECT_EQ(parse({}).result.options->read_ahead, 0);
    struct Case {
        std::string value;
        std::int64_t mib;
    };
    // Whole MiB are accepted. A negative value, a fraction or a unit is refused in UsageError.
    for (const auto& c : std::vector<Case>{{"8", 8}, {" +16 ", 16}, {"0", 0}}) {
        auto parsed = parse({"--read-ahead", c.value});
        ASSERT_TRUE(parsed.result.options) << c.value << parsed.err;
        EXPECT_EQ(parsed.result.options->read_ahead, c.mib) << c.value;
    }
    EXPECT_NE(parse({"--help"}).out.find("MiB of a video to keep fetching ahead of its player default 0"),
              std::string::npos);
}

TEST(CommandLine, IndexIsOffByDefaultAndReadsAWholeHistoryOnceOn) {
    const Options defaults = *parse({}).result.options;
    EXPECT_FALSE(defaults.index);
    EXPECT_FALSE(defaults.index_depth);
    EXPECT_FALSE(defaults.index_join);
    // --index takes a path, --index-depth a positive whole number with spaces trimmed, and
    // --index-join is a flag that takes no value.
    auto parsed =
        parse({"--index", "/var/lib/chanrelay/posts.index", "--index-depth", " 5000 ", "--index-join"});
    ASSERT_TRUE(parsed.result.options) << parsed.err;
    EXPECT_EQ(parsed.result.options->index, "/var/lib/chanrelay/posts.index");
    EXPECT_EQ(parsed.result.options->index_depth, 5000);
    EXPECT_TRUE(parsed.result.options->index_join);
}

TEST(CommandLine, SearchBoundsAreWholeNumbers) {
    const Options defaults = *parse({}).result.options;
    EXPECT_EQ(defaults.search_budget, 10);
    EXPECT_EQ(defaults.search_concurrency, 32);
    EXPECT_EQ(defaults.max_channels, 200);
    EXPECT_EQ(defaults.new_names_per_minute, 30);
    // Zero is accepted for the search budget and for new names per minute. Concurrency and max
    // channels must be at least 1, as UsageError shows.
    const auto parsed = parse({"--search-budget", "0", "--search-concurrency", "128", "--max-channels", "5",
                               "--new-names-per-minute", "0"});
    ASSERT_TRUE(parsed.result.options) << parsed.err;
    EXPECT_EQ(parsed.result.options->search_budget, 0);
    EXPECT_EQ(parsed.result.options->search_concurrency, 128);
    EXPECT_EQ(parsed.result.options->max_channels, 5);
    EXPECT_EQ(parsed.result.options->new_names_per_minute, 0);
}

// The default channels: --channels first, then the file's lines in order,
// each channel once by its lower-cased username.
TEST(CommandLine, DefaultChannelsComeFromTheListAndTheFile) {
    EXPECT_TRUE(parse({}).result.options->channels.empty());
    // A file under the test temp directory. It is removed again, and the removed path is then used
    // for the unreadable case.
    const std::string path = ::testing::TempDir() + "chanrelay_channels.txt";
    {
        std::ofstream file(path);
        // The file mixes comment lines, blank and whitespace-only lines, a CRLF ending, a trailing
        // comment, t.me links with and without scheme or "/s/", an "@" prefix and a repeat of
        // chanC in capitals.
        file << "\xEF\xBB\xBF# films\nchanC\n\n   \n  chanD  \r\n#chanE\nchanF  # trailing comment\n"
                "https://t.me/many\nt.me/s/More/\n@chanA\nCHANC\n";
    }
    const auto parsed =
        parse({"--channels-file", path, "--channels", " chanA, ,@chanB,https://t.me/s/chana"});
    ASSERT_TRUE(parsed.result.options) << parsed.err;
    // --channels comes first, so "chana" leads. The file's "@chanA" and "CHANC" are dropped as
    // repeats, and the empty item between the commas is skipped.
    EXPECT_EQ(parsed.result.options->channels,
              (std::vector<std::string>{"chana", "chanb", "chanc", "chand", "chanf", "many", "more"}));
    std::remove(path.c_str());
    // A path that can no longer be read ends the parse with status 2 and a message that quotes the
    // path.
    const auto missing = parse({"--channels-file", path});
    EXPECT_EQ(missing.result.exit_status, 2);
    EXPECT_NE(missing.err.find("--channels-file: cannot read '" + path + "'"), std::string::npos)
        << missing.err;
}

// A line that still names no username stops the start, naming the file and line.
TEST(CommandLine, AChannelThatIsNoUsernameIsAUsageError) {
    const std::string path = ::testing::TempDir() + "chanrelay_bad_channels.txt";
    struct Case {
        std::string text;
        std::string named;
    };
    // Each bad line is named by its line number and its text. A link to another host is checked
    // only up to its line number.
    for (const auto& c :
         std::vector<Case>{{"good\nchan#G\n", "line 2: 'chan#G'"},
                           {"good\n\nhttps://t.me/+AbCdEf\n", "line 3: 'https://t.me/+AbCdEf'"},
                           {"two words\n", "line 1: 'two words'"},
                           {"https://example.com/chan\n", "line 1"},
                           {"abc\n", "line 1: 'abc'"}}) {
        {
            std::ofstream file(path);
            file << c.text;
        }
        const auto parsed = parse({"--channels-file", path});
        EXPECT_EQ(parsed.result.exit_status, 2) << c.text;
        EXPECT_NE(parsed.err.find("--channels-file: " + path + " " + c.named), std::string::npos)
            << parsed.err;
    }
    std::remove(path.c_str());
    // A bad item in --channels is quoted in the error, with no line number.
    const auto listed = parse({"--channels", "good,t.me/joinchat/x"});
    EXPECT_EQ(listed.result.exit_status, 2);
    EXPECT_NE(listed.err.find("'t.me/joinchat/x' is not a channel username"), std::string::npos)
        << listed.err;
}

TEST(CommandLine, AccountsAreOneToSixteenAndOneByDefault) {
    EXPECT_EQ(parse({}).result.options->accounts, 1);
    // Values from 1 to 16 are accepted, with spaces and a "+" allowed.
    for (const auto& [value, count] :
         std::vector<std::pair<std::string, std::int64_t>>{{"1", 1}, {"4", 4}, {" 16 ", 16}, {"+2", 2}}) {
        auto parsed = parse({"--accounts", value});
        ASSERT_TRUE(parsed.result.options) << value << parsed.err;
        EXPECT_EQ(parsed.result.options->accounts, count) << value;
    }
    EXPECT_NE(parse({"--help"}).out.find("Telegram accounts to sign in"), std::string::npos);
}

class UsageError : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(UsageError, PrintsUsageOnStderrAndExitsTwo) {
    auto parsed = parse(GetParam());
    EXPECT_FALSE(parsed.result.options);
    EXPECT_EQ(parsed.result.exit_status, 2);
    EXPECT_TRUE(parsed.out.empty());
    // rfind from position 0 checks that stderr begins with the usage line.
    EXPECT_EQ(parsed.err.rfind("Usage: chanrelay", 0), 0u) << parsed.err;
    EXPECT_NE(parsed.err.find("error:"), std::string::npos) << parsed.err;
}

// Every argument list here is refused. They include unknown options and positional arguments,
// options missing their values, flags given a value, and numbers that are fractional, carry units,
// are not numbers or fall out of range. Host names and bracketed IPv6 are refused, and so are
// unreadable channel files and an empty index path.
INSTANTIATE_TEST_SUITE_P(
    Refused, UsageError,
    ::testing::Values(
        std::vector<std::string>{"--bogus"}, std::vector<std::string>{"positional"},
        std::vector<std::string>{"--auth"}, std::vector<std::string>{"--port"},
        std::vector<std::string>{"--port", "abc"}, std::vector<std::string>{"--port", "1.5"},
        std::vector<std::string>{"--port", ""}, std::vector<std::string>{"--qr=1"},
        std::vector<std::string>{"--picNone=true"}, std::vector<std::string>{"--cache-ttl"},
        std::vector<std::string>{"--cache-ttl", "-1"}, std::vector<std::string>{"--cache-ttl", "1.5"},
        std::vector<std::string>{"--cache-ttl", "1m"}, std::vector<std::string>{"--cache-ttl", ""},
        std::vector<std::string>{"--read-ahead"}, std::vector<std::string>{"--read-ahead", "-1"},
        std::vector<std::string>{"--read-ahead", "1.5"}, std::vector<std::string>{"--read-ahead", "8M"},
        std::vector<std::string>{"--host"}, std::vector<std::string>{"--host", "localhost"},
        std::vector<std::string>{"--host", "127.0.0.256"}, std::vector<std::string>{"--host", ""},
        std::vector<std::string>{"--host", "[::1]"}, std::vector<std::string>{"--search-budget", "-1"},
        std::vector<std::string>{"--search-budget", "1.5"},
        std::vector<std::string>{"--search-budget", "86401"},
        std::vector<std::string>{"--search-concurrency", "0"},
        std::vector<std::string>{"--search-concurrency", "x"},
        std::vector<std::string>{"--max-channels", "0"}, std::vector<std::string>{"--max-channels", "100001"},
        std::vector<std::string>{"--new-names-per-minute", "-1"},
        std::vector<std::string>{"--new-names-per-minute", "ten"},
        std::vector<std::string>{"--channels-file", "/nonexistent/chanrelay/channels.txt"},
        std::vector<std::string>{"--channels-file", "/"}, std::vector<std::string>{"--channels"},
        std::vector<std::string>{"--accounts"}, std::vector<std::string>{"--accounts", "0"},
        std::vector<std::string>{"--accounts", "17"}, std::vector<std::string>{"--accounts", "-1"},
        std::vector<std::string>{"--accounts", "2.0"}, std::vector<std::string>{"--accounts", "two"},
        std::vector<std::string>{"--accounts", ""}, std::vector<std::string>{"--index"},
        std::vector<std::string>{"--index", ""}, std::vector<std::string>{"--index-depth", "0"},
        std::vector<std::string>{"--index-depth", "-5"}, std::vector<std::string>{"--index-depth", "all"},
        std::vector<std::string>{"--index-join=1"}));

} // namespace
} // namespace chanrelay
