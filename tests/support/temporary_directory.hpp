// A fresh directory under the system's temporary directory, removed with all
// it holds when the test is done.
#pragma once

#include <filesystem>

namespace chanrelay::testing {

class TemporaryDirectory {
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace chanrelay::testing
