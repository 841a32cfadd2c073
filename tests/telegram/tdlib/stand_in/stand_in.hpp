// Running the TDLib client against the stand-in libtdjson: the fixture every
// test of this folder shares (the stand-in reads it once per process), a
// check that the stand-in and not the real library was loaded, and the
// stand-in's download figures.
#pragma once

#include "loop_runner.hpp"
#include "temp_directory.hpp"

#include "stand_in_tdjson/generated_bytes.hpp"
#include "telegram/tdlib/bridge.hpp"
#include "telegram/tdlib/json_fields.hpp"
#include "telegram/tdlib/tdlib_client.hpp"

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <sstream>
#include <string>

namespace chanrelay::testing {

using namespace std::chrono_literals;
using telegram::tdlib::ClientSettings;
using telegram::tdlib::TdlibClient;

inline const telegram::Credentials fake_credentials{12345, "0123456789abcdef0123456789abcdef"};
// What the fixture's account answers at each step of the console sign-in.
inline const std::string console_answers = "+15550000000\n22222\nhunter2\n";

// The stand-in's figures: {"files": {"<id>": {...}}, "requests": {...}}.
inline boost::json::object fake_stats() {
    return telegram::tdlib::Bridge::execute({{"@type", "fakeGetStats"}});
}

// One figure of one file ("download_calls", "bytes_requested", "delete_calls", ...).
inline std::int64_t file_figure(int file_id, const char* figure) {
    boost::json::object stats = fake_stats();
    const boost::json::object* files = telegram::tdlib::object_field(stats, "files");
    const boost::json::object* file =
        files ? telegram::tdlib::object_field(*files, std::to_string(file_id)) : nullptr;
    return file ? telegram::tdlib::integer_field(*file, figure) : 0;
}

// Bytes [offset, offset + count) of a fixture file given by size and seed.
inline std::string generated(std::uint64_t seed, std::int64_t offset, std::int64_t count) {
    std::string bytes(static_cast<std::size_t>(count), '\0');
    fake_tdjson::generate_bytes(seed, static_cast<std::uint64_t>(offset), bytes.size(),
                                reinterpret_cast<unsigned char*>(bytes.data()));
    return bytes;
}

class StandInTest : public TempDirectoryTest {
protected:
    static void SetUpTestSuite() { ::setenv("FAKE_TDJSON_FIXTURE", STAND_IN_FIXTURE, 1); }

    void SetUp() override {
        TempDirectoryTest::SetUp();
        ASSERT_EQ(telegram::tdlib::type_of(fake_stats()), "fakeStats")
            << "the real libtdjson is loaded: run with LD_LIBRARY_PATH=<build>/tests/stand_in_tdjson/lib";
    }

    // Settings whose console reads `input` and writes into output_.
    ClientSettings settings(std::istream& input, std::chrono::milliseconds call_limit = 5s) {
        return ClientSettings{fake_credentials, std::nullopt, call_limit,
                              telegram::tdlib::Console{&input, &output_}};
    }

    boost::asio::awaitable<std::shared_ptr<TdlibClient>>
    new_client(std::istream& input, std::chrono::milliseconds call_limit = 5s, std::int64_t read_ahead = 0) {
        const std::optional<std::string> no_session;
        ClientSettings client_settings = settings(input, call_limit);
        client_settings.read_ahead = read_ahead;
        auto client = co_await TdlibClient::create(no_session, std::move(client_settings));
        co_return client;
    }

    // A console input that types `text`; it lives as long as the test.
    std::istream& typed(const std::string& text) { return inputs_.emplace_back(text); }

    // A client signed in on the console, connected; `read_ahead` as in ClientSettings.
    boost::asio::awaitable<std::shared_ptr<TdlibClient>>
    signed_in_client(std::chrono::milliseconds call_limit = 5s, std::int64_t read_ahead = 0) {
        auto client = co_await new_client(typed(console_answers), call_limit, read_ahead);
        co_await client->connect();
        co_await client->console_sign_in();
        co_return client;
    }

    std::deque<std::istringstream> inputs_;
    std::ostringstream output_;
};

} // namespace chanrelay::testing
