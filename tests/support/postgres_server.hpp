// A PostgreSQL server of the tests' own: a cluster made with initdb in a
// temporary folder, run on a loopback port as an unprivileged user (nobody
// when the tests run as root, since the server refuses to run as root),
// tuned to start in a second or two and lose everything on a crash, and
// stopped by its pid. One per test process, started on first use.
#pragma once

#include <filesystem>
#include <string>

namespace chanrelay::testing {

// Where Debian's postgresql-15 puts its programs.
inline const std::filesystem::path postgres_binaries = "/usr/lib/postgresql/15/bin";

class PostgresServer {
public:
    // The process's server, started now if it is not running; nullptr when
    // no PostgreSQL programs are installed (the caller skips).
    static PostgresServer* shared();
    ~PostgresServer();

    // A URI of a new empty database of the server.
    std::string new_database();
    // The URI of the database `name`.
    std::string uri(const std::string& name) const;
    // Runs `sql` in the database `name`: the first column of its first row, "" when none.
    std::string exec(const std::string& name, const std::string& sql) const;
    // Stops the server, or starts it again on the same folder and port.
    void stop();
    void start();

private:
    PostgresServer();

    std::filesystem::path folder_;
    int port_ = 0;
    int pid_ = 0;
    int databases_ = 0;
};

} // namespace chanrelay::testing
