// A thin layer over libpq for the index's PostgreSQL engine: a connection
// made from a connection URI, statements prepared once per connection and
// run with text parameters, results freed on scope exit, and errors as
// exceptions that tell a lost server from a refused statement. Each
// connection is used by one thread only.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace chanrelay::index {

class PgError : public std::runtime_error {
public:
    PgError(const std::string& what, bool lost, std::string sqlstate = {})
        : std::runtime_error(what), lost_(lost), sqlstate_(std::move(sqlstate)) {}
    // The connection is gone (the server stopped, the network failed).
    bool lost() const { return lost_; }
    // Worth trying again later: the connection is gone, the statement ran
    // out of time, or the server lacked room or was shutting down; unlike a
    // statement the server refused for what it is.
    bool transient() const;

private:
    bool lost_;
    std::string sqlstate_;
};

// The password of a connection URI, if it holds one; throws
// std::invalid_argument when libpq cannot read the URI.
std::optional<std::string> uri_password(const std::string& uri);

class PgResult {
public:
    explicit PgResult(PGresult* result) : result_(result, PQclear) {}
    int rows() const { return PQntuples(result_.get()); }
    bool is_null(int row, int column) const { return PQgetisnull(result_.get(), row, column) != 0; }
    std::string text(int row, int column) const { return PQgetvalue(result_.get(), row, column); }
    std::int64_t integer(int row, int column) const;

private:
    std::unique_ptr<PGresult, decltype(&PQclear)> result_;
};

class PgConnection {
public:
    // Connects to `uri` with a time limit on connecting and on every statement.
    explicit PgConnection(const std::string& uri);
    ~PgConnection();
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    // Runs `sql` (one or more statements, no parameters).
    PgResult exec(const std::string& sql);
    // Runs `sql`, prepared on this connection the first time it is asked
    // for; a null optional is SQL NULL.
    PgResult run(const std::string& sql, const std::vector<std::optional<std::string>>& parameters);
    // Whether the connection still stands, after a failure.
    bool lost() const { return PQstatus(conn_) != CONNECTION_OK; }

private:
    PgResult checked(PGresult* result, const std::string& doing);

    PGconn* conn_ = nullptr;
    std::map<std::string, std::string> prepared_; // each statement's text to its name
};

// BEGIN ... COMMIT; rolled back unless committed.
class PgTransaction {
public:
    explicit PgTransaction(PgConnection& db) : db_(db) { db_.exec("BEGIN"); }
    ~PgTransaction();
    void commit();

private:
    PgConnection& db_;
    bool open_ = true;
};

} // namespace chanrelay::index
