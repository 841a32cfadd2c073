/*
 * Makes a uniquely named directory under the system temporary path and removes it with its
 * contents on destruction, ignoring errors.
 */
#include "support/temporary_directory.hpp"

#include <stdexcept>
#include <string>

#include <stdlib.h>

namespace chanrelay::testing {

TemporaryDirectory::TemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "chanrelay-test-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place in the string's buffer.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary directory");
    path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

} // namespace chanrelay::testing
