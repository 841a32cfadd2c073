// A thin layer over SQLite's C interface for the index's engine: a
// connection, prepared statements, transactions, errors as exceptions that
// keep SQLite's code. Each connection is used by one thread only.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace chanrelay::index {

class SqliteError : public std::runtime_error {
public:
    SqliteError(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
    int code() const { return code_; } // the primary result code (SQLITE_FULL, SQLITE_CORRUPT, ...)

private:
    int code_;
};

class Statement;

class Database {
public:
    // Opens `path` with SQLite's `flags` (SQLITE_OPEN_READWRITE, ...).
    Database(const std::string& path, int flags);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    sqlite3* get() const { return db_; }
    void exec(const char* sql);
    // Throws SqliteError for a result code other than SQLITE_OK, SQLITE_ROW and SQLITE_DONE.
    void check(int code, std::string_view doing) const;
    // `sql` prepared once for the connection's life, reset for a new run.
    Statement& prepared(const std::string& sql);

private:
    sqlite3* db_ = nullptr;
    std::map<std::string, std::unique_ptr<Statement>> prepared_;
};

class Statement {
public:
    Statement(const Database& db, const char* sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, std::string_view value);
    Statement& bind_null(int index);
    // Steps once: true while it gives a row.
    bool step();
    // Ready to run again, bindings cleared.
    void reset();

    std::int64_t integer(int column) const;
    std::string text(int column) const;
    bool is_null(int column) const;

private:
    const Database& db_;
    sqlite3_stmt* statement_ = nullptr;
};

// BEGIN IMMEDIATE ... COMMIT; rolled back unless committed.
class Transaction {
public:
    explicit Transaction(Database& db);
    ~Transaction();
    void commit();

private:
    Database& db_;
    bool open_ = true;
};

} // namespace chanrelay::index
