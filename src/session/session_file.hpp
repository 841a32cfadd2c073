// The session file: one session string kept in the working directory between
// runs, so that the next start signs in without asking.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace chanrelay::session {

// "{api_id}_session_{account}.txt", a path relative to the working
// directory; account 0's is "{api_id}_session_0.txt".
std::string session_file_name(std::int64_t api_id, int account = 0);

// The file's whole content trimmed of surrounding white space, or nothing
// when the file does not exist. Any other failure (no permission, a
// directory of that name, content that is not UTF-8 text) is thrown.
std::optional<std::string> load_session(const std::string& file_name);

// Replaces the file's content with exactly `session_string`, readable and
// writable by the owner alone. The new content is written to a file beside
// it and renamed over it, so a crash midway leaves the old file or the new
// one, never a damaged one. Failures are thrown.
void save_session(const std::string& file_name, const std::string& session_string);

} // namespace chanrelay::session
