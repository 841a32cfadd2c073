// The engines every table of index cases runs against.
#pragma once

#include "engine_fixture.hpp"
#include "index/sqlite_index.hpp"

#include <vector>

namespace chanrelay::testing {

inline std::vector<Engine> index_engines() {
    return {Engine{"sqlite", [](boost::asio::io_context& loop, const std::filesystem::path& directory) {
                       return std::static_pointer_cast<index::PostIndex>(
                           index::SqliteIndex::open(loop.get_executor(), directory / "posts.index"));
                   }}};
}

} // namespace chanrelay::testing
