// A fixture that runs each test in a fresh, empty working directory (the
// session file lives in the working directory), removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace chanrelay::testing {

// Whole-file helpers for what the tests set up and look at.
inline void write_file(const std::string& name, const std::string& content) {
    std::ofstream(name, std::ios::binary) << content;
}
inline std::string read_file(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}
inline unsigned mode_of(const std::string& name) {
    struct stat status {};
    if (::stat(name.c_str(), &status) != 0) return 0;
    return status.st_mode & 07777;
}
// The names in the working directory.
inline std::set<std::string> entries() {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("."))
        names.insert(entry.path().filename().string());
    return names;
}

class InWorkingDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = std::filesystem::current_path();
        std::string pattern =
            (std::filesystem::temp_directory_path() / "chanrelay-session-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        directory_ = pattern;
        std::filesystem::current_path(directory_);
    }
    void TearDown() override {
        std::filesystem::current_path(previous_);
        std::filesystem::remove_all(directory_);
    }

private:
    std::filesystem::path previous_;
    std::filesystem::path directory_;
};

} // namespace chanrelay::testing
