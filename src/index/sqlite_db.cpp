/*
 * Wraps the SQLite C API for the index. Database opens a connection and caches prepared statements
 * by their SQL text. Statement binds, steps and reads columns, and every call goes through
 * Database::check, which throws SqliteError for any code other than OK, ROW or DONE. Transaction
 * begins a write transaction and rolls it back when destroyed unless commit ran. prepared() hands
 * back a reset cached statement, so a caller must be done with one before asking for the same SQL
 * again.
 */
#include "index/sqlite_db.hpp"

#include <fmt/format.h>

namespace chanrelay::index {

Database::Database(const std::string& path, int flags) {
    // NOMUTEX drops SQLite's per-connection lock, so each Database must be used by one thread at a
    // time.
    const int code = sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (code != SQLITE_OK) {
        // A failed open can still leave a handle holding the message; closing it frees that
        // handle.
        std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
        sqlite3_close(db_);
        throw SqliteError(code, fmt::format("cannot open {}: {}", path, message));
    }
    sqlite3_extended_result_codes(db_, 0);
}

Database::~Database() {
    // Statements are finalized first, because sqlite3_close returns SQLITE_BUSY and leaves the
    // connection open while any remain.
    prepared_.clear();
    sqlite3_close(db_);
}

Statement& Database::prepared(const std::string& sql) {
    auto& statement = prepared_[sql];
    if (!statement) statement = std::make_unique<Statement>(*this, sql.c_str());
    statement->reset();
    return *statement;
}

void Database::exec(const char* sql) { check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), sql); }

void Database::check(int code, std::string_view doing) const {
    if (code == SQLITE_OK || code == SQLITE_ROW || code == SQLITE_DONE) return;
    // The mask keeps only the primary code, so an extended 517 becomes 5 (SQLITE_BUSY).
    throw SqliteError(code & 0xff, fmt::format("{} ({})", sqlite3_errmsg(db_), doing.substr(0, 60)));
}

Statement::Statement(const Database& db, const char* sql) : db_(db) {
    db_.check(sqlite3_prepare_v2(db.get(), sql, -1, &statement_, nullptr), sql);
}

Statement::~Statement() { sqlite3_finalize(statement_); }

Statement& Statement::bind(int index, std::int64_t value) {
    db_.check(sqlite3_bind_int64(statement_, index, value), "bind");
    return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
    db_.check(
        sqlite3_bind_text(statement_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT),
        "bind");
    return *this;
}

Statement& Statement::bind_null(int index) {
    db_.check(sqlite3_bind_null(statement_, index), "bind");
    return *this;
}

bool Statement::step() {
    const int code = sqlite3_step(statement_);
    db_.check(code, sqlite3_sql(statement_));
    return code == SQLITE_ROW;
}

void Statement::reset() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(statement_, column); }

std::string Statement::text(int column) const {
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    return bytes ? std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)))
                 : "";
}

bool Statement::is_null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

// IMMEDIATE takes the write lock now, so a busy database fails here and not partway through the
// writes.
Transaction::Transaction(Database& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
    if (open_) sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
    db_.exec("COMMIT");
    open_ = false;
}

} // namespace chanrelay::index
