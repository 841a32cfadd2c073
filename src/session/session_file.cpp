/*
 * Reads and writes the session file with POSIX calls. load_session reads the whole file, rejects
 * content that is not strict UTF-8, and trims surrounding white space. save_session writes a
 * uniquely named temporary file beside the target, syncs it, renames it over the target and then
 * syncs the directory. FileDescriptor closes descriptors on every path out, and QuickExitCleanup
 * removes the temporary on a quick exit.
 */
#include "session/session_file.hpp"

#include "common/quick_exit_cleanup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

namespace chanrelay::session {

namespace {

// Wraps the current errno in a system_error; callers call it straight after the failing system
// call.
[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Closes the descriptor on every path out of a function.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    // Closes now, so that a failing close (a delayed write error) is seen.
    void close(const std::string& what) {
        int fd = fd_;
        // fd_ is cleared before ::close, so the destructor never closes the descriptor a second
        // time, even when this close throws.
        fd_ = -1;
        if (::close(fd) != 0) throw_errno(what);
    }

private:
    int fd_;
};

// Strict UTF-8: no stray or missing continuation bytes, overlong forms,
// surrogates or code points beyond U+10FFFF.
bool is_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        char32_t code_point;
        char32_t smallest;
        // E2 82 AC: lead E2 gives length 3 and bits 0x2, the two continuations build 0x20AC, which
        // is at least 0x800 and passes; C0 80 builds 0, below 0x80, and is rejected as overlong.
        if ((lead & 0xE0) == 0xC0) {
            length = 2, code_point = lead & 0x1F, smallest = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, code_point = lead & 0x0F, smallest = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, code_point = lead & 0x07, smallest = 0x10000;
        } else {
            // A continuation byte (10xxxxxx), or any byte from F8 up, cannot start a sequence.
            return false;
        }
        // Checked before reading the continuations, so a sequence cut off at the end is rejected
        // rather than read past.
        if (text.size() - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code_point = (code_point << 6) | (next & 0x3F);
        }
        if (code_point < smallest || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

std::string trim(std::string_view text) {
    constexpr std::string_view space = " \t\n\r\v\f";
    auto first = text.find_first_not_of(space);
    // All-blank or empty text gives an empty string.
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(space) - first + 1));
}

void write_all(int fd, std::string_view data, const std::string& what) {
    while (!data.empty()) {
        ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throw_errno(what);
        }
        // write may take only part of the data; the loop resumes after the bytes written, and
        // EINTR retries.
        data.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Makes a rename inside `directory` survive a crash.
void sync_directory(const std::filesystem::path& directory) {
    FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) throw_errno("cannot open directory " + directory.string());
    if (::fsync(fd.get()) != 0) throw_errno("cannot sync directory " + directory.string());
    fd.close("cannot close directory " + directory.string());
}

} // namespace

std::string session_file_name(std::int64_t api_id, int account) {
    // api_id 12345, account 2 gives 12345_session_2.txt.
    return std::to_string(api_id) + "_session_" + std::to_string(account) + ".txt";
}

std::optional<std::string> load_session(const std::string& file_name) {
    FileDescriptor fd(::open(file_name.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        // A missing file is the only failure that yields nothing; init_clients then signs in anew.
        if (errno == ENOENT) return std::nullopt;
        throw_errno("cannot open session file " + file_name);
    }
    std::string content;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw_errno("cannot read session file " + file_name);
        }
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    if (!is_utf8(content)) throw std::runtime_error("session file " + file_name + " is not UTF-8 text");
    return trim(content);
}

void save_session(const std::string& file_name, const std::string& session_string) {
    std::filesystem::path target(file_name);
    // A bare name such as 12345_session_0.txt has no parent, so the current directory is the one
    // synced.
    std::filesystem::path directory = target.parent_path().empty() ? "." : target.parent_path();
    std::string temporary = file_name + ".new-XXXXXX";
    // mkostemp rewrites the trailing XXXXXX in place, so it needs a writable, NUL-terminated
    // buffer.
    std::vector<char> pattern(temporary.begin(), temporary.end());
    pattern.push_back('\0');

    // The new file holds the session string until it replaces the old one:
    // a quick exit meanwhile (a second stop signal) removes it too.
    int created = -1;
    // The lambda creates the file and returns an unlink of its real name as the Undo; created
    // carries the descriptor out for fd to own.
    const QuickExitCleanup remove_on_quick_exit([&]() -> QuickExitCleanup::Undo {
        created = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (created < 0) throw_errno("cannot create a new session file beside " + file_name);
        return [name = std::string(pattern.data())] { ::unlink(name.c_str()); };
    });
    FileDescriptor fd(created);
    // From here on, temporary holds the name mkostemp chose, for the messages and the unlink
    // below.
    temporary = pattern.data();
    try {
        // mkostemp's mode is subject to the umask; owner-only is wanted exactly.
        if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0) throw_errno("cannot set the mode of " + temporary);
        write_all(fd.get(), session_string, "cannot write " + temporary);
        // Synced before the rename, so after a crash the target name never points at unwritten
        // content.
        if (::fsync(fd.get()) != 0) throw_errno("cannot sync " + temporary);
        // Closed before the rename, so a delayed write error stops the replacement.
        fd.close("cannot close " + temporary);
        if (::rename(temporary.c_str(), file_name.c_str()) != 0)
            throw_errno("cannot replace session file " + file_name);
    } catch (...) {
        ::unlink(temporary.c_str());
        // Any failure up to and including the rename removes the temporary and rethrows, leaving
        // the old file untouched.
        throw;
    }
    // Runs only after a successful rename; without it the rename itself might not survive a crash.
    sync_directory(directory);
}

} // namespace chanrelay::session
