// Standard output and standard error of the whole process, captured for one
// test: the console lines and the log records the media routes write from
// the event loop thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

namespace chanrelay::testing {

// Points one descriptor at a temporary file until destroyed.
class CapturedDescriptor {
public:
    explicit CapturedDescriptor(int fd) : fd_(fd), file_(std::tmpfile()) {
        flush();
        saved_ = ::dup(fd_);
        ::dup2(::fileno(file_), fd_);
    }
    ~CapturedDescriptor() {
        flush();
        ::dup2(saved_, fd_);
        ::close(saved_);
        std::fclose(file_);
    }
    CapturedDescriptor(const CapturedDescriptor&) = delete;
    CapturedDescriptor& operator=(const CapturedDescriptor&) = delete;

    std::string text() const {
        flush();
        std::string text;
        char buffer[4096];
        for (off_t at = 0;; at += sizeof buffer) {
            ssize_t n = ::pread(::fileno(file_), buffer, sizeof buffer, at);
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }
    // Writes what was captured to the descriptor as it was before.
    void replay() const {
        const std::string captured = text();
        if (::write(saved_, captured.data(), captured.size()) < 0) return;
    }

private:
    static void flush() {
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
    }

    int fd_;
    std::FILE* file_;
    int saved_ = -1;
};

class CapturedOutput {
public:
    // gtest reports failures on stdout while it is captured; give them back.
    ~CapturedOutput() {
        if (::testing::Test::HasFailure()) {
            stdout_.replay();
            stderr_.replay();
        }
    }

    std::string console() const { return stdout_.text(); }

    // The log records as "LEVEL - message", checked for the record form
    // "YYYY-MM-DD HH:MM:SS,mmm - LEVEL - message"; any other line is kept
    // whole, so it shows in a mismatch.
    std::vector<std::string> log_lines() const {
        static const std::regex record(
            R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - ((INFO|WARNING|ERROR) - .*))");
        std::vector<std::string> lines;
        const std::string text = stderr_.text();
        std::size_t begin = 0;
        for (auto at = text.find('\n'); at != std::string::npos; at = text.find('\n', begin)) {
            std::string line = text.substr(begin, at - begin);
            std::smatch match;
            lines.push_back(std::regex_match(line, match, record) ? match[1].str() : line);
            begin = at + 1;
        }
        if (begin < text.size()) lines.push_back("unterminated: " + text.substr(begin));
        return lines;
    }

private:
    CapturedDescriptor stdout_{STDOUT_FILENO};
    CapturedDescriptor stderr_{STDERR_FILENO};
};

} // namespace chanrelay::testing
