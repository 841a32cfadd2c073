#include "telegram/tdlib/private_directory.hpp"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>

namespace chanrelay::telegram::tdlib {

namespace fs = std::filesystem;

namespace {

// The directories in existence. Touched from the loop, from the thread that
// sees a TDLib instance close, and at exit, hence the lock.
struct Registry {
    std::mutex mutex;
    std::set<fs::path> paths;
};

Registry& registry() {
    static Registry* instance = new Registry; // lives until the very end of the process
    return *instance;
}

} // namespace

std::shared_ptr<PrivateDirectory> PrivateDirectory::create() {
    fs::path base = fs::temp_directory_path();
    std::string name = (base / "chanrelay-tdlib-XXXXXX").string();
    if (!::mkdtemp(name.data())) // mode 0700
        throw std::system_error(errno, std::generic_category(),
                                "cannot create a private directory for TDLib under " + base.string());
    Registry& known = registry();
    std::lock_guard lock(known.mutex);
    known.paths.insert(name);
    return std::shared_ptr<PrivateDirectory>(new PrivateDirectory(name));
}

PrivateDirectory::~PrivateDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
    Registry& known = registry();
    std::lock_guard lock(known.mutex);
    known.paths.erase(path_);
}

void PrivateDirectory::remove_remaining() {
    Registry& known = registry();
    std::lock_guard lock(known.mutex);
    for (const fs::path& path : known.paths) {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    known.paths.clear();
}

} // namespace chanrelay::telegram::tdlib
