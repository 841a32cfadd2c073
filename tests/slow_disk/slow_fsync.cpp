// A slow disk for the end-to-end tests, put before libc with LD_PRELOAD:
// fsync of a file whose path holds $SLOW_FSYNC_PATH takes $SLOW_FSYNC_MS
// milliseconds longer, as on a disk busy with other writes, so that a test
// can act while the service waits for a write of its own to land.
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

extern "C" int fsync(int fd) {
    using Fsync = int (*)(int);
    static const auto real = reinterpret_cast<Fsync>(::dlsym(RTLD_NEXT, "fsync"));
    const char* part = std::getenv("SLOW_FSYNC_PATH");
    const char* delay_ms = std::getenv("SLOW_FSYNC_MS");
    if (part && delay_ms) {
        char path[4096];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t length = ::readlink(link.c_str(), path, sizeof path);
        if (length > 0 &&
            std::string_view(path, static_cast<std::size_t>(length)).find(part) != std::string_view::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay_ms)));
    }
    return real(fd);
}
