// The engines every table of index cases runs against. An engine whose
// server is not installed makes nothing (make gives null): the test skips.
#pragma once

#include "engine_fixture.hpp"
#include "index/postgres_index.hpp"
#include "index/sqlite_index.hpp"
#include "support/postgres_server.hpp"

#include <vector>

namespace chanrelay::testing {

inline std::vector<Engine> index_engines() {
    return {Engine{"sqlite",
                   [](boost::asio::io_context& loop, const std::filesystem::path& directory) {
                       return std::static_pointer_cast<index::PostIndex>(
                           index::SqliteIndex::open(loop.get_executor(), directory / "posts.index"));
                   }},
            Engine{"postgres", [](boost::asio::io_context& loop, const std::filesystem::path&) {
                       PostgresServer* server = PostgresServer::shared();
                       if (!server) return std::shared_ptr<index::PostIndex>();
                       return std::static_pointer_cast<index::PostIndex>(
                           index::PostgresIndex::open(loop.get_executor(), server->new_database(), 2));
                   }}};
}

} // namespace chanrelay::testing
