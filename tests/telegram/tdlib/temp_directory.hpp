// Points TMPDIR at a fresh directory for one test, so that the test sees
// exactly the private TDLib directories its clients make there.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace chanrelay::testing {

class TempDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* tmpdir = std::getenv("TMPDIR")) original_ = tmpdir;
        std::string name = (std::filesystem::temp_directory_path() / "tdlib-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(name.data()), nullptr);
        temp_ = name;
        ::setenv("TMPDIR", temp_.c_str(), 1);
    }

    void TearDown() override {
        if (original_)
            ::setenv("TMPDIR", original_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        std::filesystem::remove_all(temp_);
    }

    std::vector<std::filesystem::path> tdlib_directories() const {
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::directory_iterator(temp_))
            if (entry.path().filename().string().rfind("chanrelay-tdlib-", 0) == 0)
                found.push_back(entry.path());
        return found;
    }

    std::filesystem::path temp_;

private:
    std::optional<std::string> original_;
};

} // namespace chanrelay::testing
