// Private TDLib directories go when the process ends with its client still
// open, as the sign-in task ends it after failed QR waits: by
// std::quick_exit, which leaves TDLib's threads be (TDLib may fail when
// torn down by std::exit while an instance is open).
#include "loop_runner.hpp"
#include "temp_directory.hpp"

#include "telegram/tdlib/tdlib_client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <sstream>

namespace chanrelay::telegram::tdlib {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

[[noreturn]] void exit_with_a_client_open() {
    testing::run_on_loop([]() -> asio::awaitable<void> {
        static std::istringstream no_input;
        static std::ostringstream no_output;
        ClientSettings settings{Credentials{12345, "0123456789abcdef0123456789abcdef"}, std::nullopt, 5s,
                                Console{&no_input, &no_output}};
        const std::optional<std::string> no_session;
        auto client = co_await TdlibClient::create(no_session, std::move(settings));
        for (const auto& entry : fs::directory_iterator(fs::temp_directory_path()))
            std::cerr << "made " << entry.path().filename().string() << std::endl;
        std::quick_exit(0);
    }());
    std::abort();
}

bool any_tdlib_directory_under(const fs::path& root) {
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.path().filename().string().rfind("chanrelay-tdlib-", 0) == 0) return true;
    return false;
}

class ExitCleanup : public testing::TempDirectoryTest {};

TEST_F(ExitCleanup, DirectoriesGoWhenTheProcessQuitsWithAClientOpen) {
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // a fresh process: TDLib has threads here
    EXPECT_EXIT(exit_with_a_client_open(), ::testing::ExitedWithCode(0), "made chanrelay-tdlib-");
    EXPECT_FALSE(any_tdlib_directory_under(temp_));
}

} // namespace
} // namespace chanrelay::telegram::tdlib
