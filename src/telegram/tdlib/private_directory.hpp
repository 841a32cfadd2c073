// The private directory of one TDLib instance: created under the system temp
// directory (TMPDIR moves it) with access for the service's user alone, and
// removed when the last holder lets go of it, or at normal exit.
#pragma once

#include <filesystem>
#include <memory>

namespace chanrelay::telegram::tdlib {

class PrivateDirectory {
public:
    static std::shared_ptr<PrivateDirectory> create();
    PrivateDirectory(const PrivateDirectory&) = delete;
    PrivateDirectory& operator=(const PrivateDirectory&) = delete;
    ~PrivateDirectory();

    const std::filesystem::path& path() const { return path_; }

    // Removes every private directory still in existence; at process exit,
    // once no TDLib instance works in them any more.
    static void remove_remaining();

private:
    explicit PrivateDirectory(std::filesystem::path path) : path_(std::move(path)) {}

    std::filesystem::path path_;
};

} // namespace chanrelay::telegram::tdlib
