/*
 * Wraps libpq. PgConnection connects with fixed timeouts and a UTF-8 session, then runs plain or
 * prepared statements. Every result passes through checked, which hands a success to a PgResult
 * and turns a failure into a PgError that carries the SQLSTATE and whether the connection is gone.
 * PgTransaction rolls back in its destructor unless commit ran.
 */
#include "index/pg_connection.hpp"

#include <fmt/format.h>

namespace chanrelay::index {

namespace {

// How long a statement may run, and connecting may take: a search waiting
// longer goes live, a write is tried again later.
constexpr const char* statement_timeout = "5s";
constexpr const char* connect_timeout = "5";
// A server gone without closing its sockets is told within 10 s.
constexpr const char* tcp_user_timeout = "10000";

// libpq's message on one line, without its trailing newline.
std::string one_line(std::string message) {
    // Runs of spaces, tabs and newlines become one space, and leading blanks are dropped: "ERROR:
    // bad\n" gives "ERROR: bad".
    std::string line;
    for (char c : message) {
        const bool blank = c == '\n' || c == '\t' || c == ' ';
        if (blank && (line.empty() || line.back() == ' ')) continue;
        line += blank ? ' ' : c;
    }
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    return line;
}

std::string message_of(PGconn* conn) { return one_line(PQerrorMessage(conn)); }

} // namespace

std::optional<std::string> uri_password(const std::string& uri) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(uri.c_str(), &error);
    if (!options) {
        // libpq may leave no message when it ran out of memory; the message is freed before the
        // throw.
        const std::string why = one_line(error ? error : "out of memory");
        PQfreemem(error);
        throw std::invalid_argument(why);
    }
    std::optional<std::string> password;
    // The option array ends at an entry with a null keyword; a password keyword with no value
    // counts as none.
    for (PQconninfoOption* option = options; option->keyword; ++option)
        if (std::string_view(option->keyword) == "password" && option->val) password = option->val;
    PQconninfoFree(options);
    return password;
}

bool PgError::transient() const {
    // SQLSTATE classes: 08 connection, 40 rolled back (deadlock,
    // serialization), 53 insufficient resources, 57 operator intervention
    // (a cancelled statement, a shutdown).
    const std::string_view kind = std::string_view(sqlstate_).substr(0, 2);
    // An empty SQLSTATE matches no class, so lost_ alone decides.
    return lost_ || kind == "08" || kind == "40" || kind == "53" || kind == "57";
}

std::int64_t PgResult::integer(int row, int column) const {
    // libpq gives an empty string for NULL, and std::stoll throws std::invalid_argument on it, so
    // callers check is_null first.
    return std::stoll(PQgetvalue(result_.get(), row, column));
}

PgConnection::PgConnection(const std::string& uri) {
    // Ours first: what the URI says overrides them.
    const char* keywords[] = {"connect_timeout", "tcp_user_timeout", "application_name", "dbname", nullptr};
    const char* values[] = {connect_timeout, tcp_user_timeout, "chanrelay", uri.c_str(), nullptr};
    // With expand_dbname set, libpq reads the dbname value as the connection URI.
    conn_ = PQconnectdbParams(keywords, values, 1);
    if (!conn_) throw PgError("out of memory", true);
    // A failed connection object is still allocated, so it is finished before the throw; the error
    // is marked lost, which makes it transient.
    if (PQstatus(conn_) != CONNECTION_OK) {
        const std::string why = message_of(conn_);
        PQfinish(conn_);
        throw PgError(why, true);
    }
    exec(fmt::format("SET statement_timeout = '{}'; SET client_encoding = 'UTF8'", statement_timeout));
}

PgConnection::~PgConnection() { PQfinish(conn_); }

PgResult PgConnection::checked(PGresult* result, const std::string& doing) {
    const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    // On success, ownership of the result passes to PgResult; on failure the result is cleared
    // here, after its message and SQLSTATE are copied out.
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return PgResult(result);
    const std::string why = result ? PQresultErrorMessage(result) : message_of(conn_);
    const char* sqlstate = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    const std::string state = sqlstate ? sqlstate : "";
    PQclear(result);
    throw PgError(fmt::format("{}: {}", doing, one_line(why)), lost(), state);
}

PgResult PgConnection::exec(const std::string& sql) { return checked(PQexec(conn_, sql.c_str()), sql); }

PgResult PgConnection::run(const std::string& sql,
                           const std::vector<std::optional<std::string>>& parameters) {
    auto known = prepared_.find(sql);
    if (known == prepared_.end()) {
        // Names are s0, s1 and so on, in order of first use on this connection, so a new
        // connection prepares each statement again.
        const std::string name = fmt::format("s{}", prepared_.size());
        checked(PQprepare(conn_, name.c_str(), sql.c_str(), 0, nullptr), "preparing " + sql);
        known = prepared_.emplace(sql, name).first;
    }
    std::vector<const char*> values;
    for (const auto& parameter : parameters)
        values.push_back(parameter ? parameter->c_str() : nullptr);
    // No parameter types are given, so the server infers them; the trailing 0 asks for text
    // results.
    return checked(PQexecPrepared(conn_, known->second.c_str(), static_cast<int>(values.size()),
                                  values.data(), nullptr, nullptr, 0),
                   sql);
}

PgTransaction::~PgTransaction() {
    if (!open_) return;
    try {
        // A destructor must not throw, so a failed rollback is swallowed.
        db_.exec("ROLLBACK");
    } catch (const PgError&) {
        // A lost connection rolled it back already.
    }
}

void PgTransaction::commit() {
    // If COMMIT throws, open_ stays true and the destructor still tries a rollback.
    db_.exec("COMMIT");
    open_ = false;
}

} // namespace chanrelay::index
