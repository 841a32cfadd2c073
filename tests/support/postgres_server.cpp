/*
 * Runs a throwaway PostgreSQL cluster for the tests. The constructor makes a temporary folder,
 * gives it to the unprivileged user, runs initdb into it and then calls start(). start() spawns
 * the server on a free loopback port and polls it until it answers. shared() keeps one instance in
 * a function-local static, destroyed at exit, where the destructor stops the server and deletes
 * the folder. exec and new_database open a fresh libpq connection on each call, so they need the
 * server running.
 */
#include "support/postgres_server.hpp"

#include "support/free_port.hpp"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace chanrelay::testing {

namespace {

// The user the server runs as: nobody when we are root, else ourselves.
struct RunAs {
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
};

// Throws when the process is root and no nobody account exists, so construction fails before
// initdb runs.
RunAs unprivileged() {
    RunAs as;
    if (as.uid != 0) return as;
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody)
        throw std::runtime_error("the tests run as root and there is no user nobody to run PostgreSQL");
    as.uid = nobody->pw_uid;
    as.gid = nobody->pw_gid;
    return as;
}

// Starts `program` with `arguments` as `as`, its output into `log`; the
// child is ended with SIGQUIT should this process die first.
pid_t spawn(const RunAs& as, const std::filesystem::path& program, const std::vector<std::string>& arguments,
            const std::filesystem::path& log) {
    // Taken before fork so the child can tell, after setting its death signal, whether the parent
    // had already died.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid > 0) return pid;
    // If the log cannot be opened, the child keeps the parent's stdout and stderr.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
    }
    // Groups are dropped first and setuid comes last, because after setuid the child may no longer
    // change its groups; exit code 126 marks this failure.
    if (::getuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(as.gid) != 0 || ::setuid(as.uid) != 0))
        ::_exit(126);
    ::prctl(PR_SET_PDEATHSIG, SIGQUIT);
    // PR_SET_PDEATHSIG covers only deaths after it is set; a parent that died earlier has left the
    // child reparented, so the child exits.
    if (::getppid() != parent) ::_exit(1);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
}

std::unique_ptr<PostgresServer>& the_server() {
    static std::unique_ptr<PostgresServer> server;
    return server;
}

} // namespace

PostgresServer* PostgresServer::shared() {
    if (!std::filesystem::exists(postgres_binaries / "postgres")) return nullptr;
    // Created on the first call only; later calls return the same object even if it was stopped.
    if (!the_server()) the_server().reset(new PostgresServer());
    return the_server().get();
}

PostgresServer::PostgresServer() {
    char pattern[] = "/tmp/chanrelay-pg-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("cannot make a folder for PostgreSQL");
    folder_ = pattern;
    const RunAs as = unprivileged();
    // initdb and postgres run as that user and must write the data directory, logs and socket into
    // this folder.
    if (::chown(folder_.c_str(), as.uid, as.gid) != 0)
        throw std::runtime_error("cannot give the folder away");
    const pid_t init = spawn(as, postgres_binaries / "initdb",
                             {"-D", (folder_ / "data").string(), "-U", "chanrelay", "-A", "trust", "-E",
                              "UTF8", "--locale=C", "--no-sync", "--no-instructions"},
                             folder_ / "initdb.log");
    int status = 0;
    ::waitpid(init, &status, 0);
    // Any exit other than a normal exit with status 0, including death by signal, counts as
    // failure.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("initdb failed: see " + (folder_ / "initdb.log").string());
    // Picked once, so start() after stop() reuses the same port.
    port_ = free_loopback_port();
    start();
}

void PostgresServer::start() {
    pid_ = spawn(unprivileged(), postgres_binaries / "postgres",
                 {"-D", (folder_ / "data").string(), "-p", std::to_string(port_), "-k", folder_.string(),
                  "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c", "synchronous_commit=off", "-c",
                  "full_page_writes=off", "-c", "shared_buffers=16MB", "-c", "max_connections=40"},
                 folder_ / "server.log");
    const std::string ping = uri("postgres");
    // Up to 300 tries 50 ms apart, about 15 seconds plus ping time.
    for (int i = 0; i < 300; ++i) {
        if (PQping(ping.c_str()) == PQPING_OK) return;
        int status = 0;
        // A server that has already exited will never answer, so the loop stops early and the
        // error points at its log.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("PostgreSQL did not start: see " + (folder_ / "server.log").string());
}

void PostgresServer::stop() {
    // pid_ is 0 before start and after a stop, so a second stop or the destructor does nothing.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT); // fast shutdown: ends the sessions at once
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
}

PostgresServer::~PostgresServer() {
    stop();
    // Removal errors are ignored so the destructor never throws.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

std::string PostgresServer::uri(const std::string& name) const {
    return "postgresql://chanrelay@127.0.0.1:" + std::to_string(port_) + "/" + name;
}

std::string PostgresServer::exec(const std::string& name, const std::string& sql) const {
    PGconn* conn = PQconnectdb(uri(name).c_str());
    // PQfinish runs on every exit path, including the throws below.
    const std::unique_ptr<PGconn, decltype(&PQfinish)> closing(conn, PQfinish);
    if (PQstatus(conn) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn));
    PGresult* result = PQexec(conn, sql.c_str());
    const std::unique_ptr<PGresult, decltype(&PQclear)> clearing(result, PQclear);
    const auto status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        throw std::runtime_error(sql + ": " + PQresultErrorMessage(result));
    // Commands that return no rows or no columns yield "".
    return PQntuples(result) > 0 && PQnfields(result) > 0 ? PQgetvalue(result, 0, 0) : "";
}

std::string PostgresServer::new_database() {
    // A per-instance counter gives test1, test2, and so on, so each call creates a distinct
    // database.
    const std::string name = "test" + std::to_string(++databases_);
    exec("postgres", "CREATE DATABASE " + name);
    return uri(name);
}

} // namespace chanrelay::testing
