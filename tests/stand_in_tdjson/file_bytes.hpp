// The bytes of the fixture's files and where TDLib puts them on disk.
#pragma once

#include "fixture.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace fake_tdjson {

// Writes bytes [offset, offset + count) of the file into fd at the same offset;
// false with `error` set when that failed.
bool write_range(const FileSpec& source_file, int fd, std::int64_t offset, std::int64_t count,
                 std::string& error);
// ".mp4" of "a.mp4"; "" when the name has no short extension.
std::string extension_of(const std::string& name);
// A free name for a whole file in the folder of its kind under files_directory.
std::filesystem::path place_of_whole_file(const std::string& files_directory, const FileSpec& source_file);

} // namespace fake_tdjson
