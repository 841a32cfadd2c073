/*
 * Answers the tdjson C entry points in-process from a Fixture loaded from the environment, through
 * one never-destroyed Engine guarded by mu_. send parses a request, checks it against Schema, and
 * handle gates it by the client's state before dispatch routes it to a method per request type.
 * Answers and updates go into outbox_, a heap ordered by due time and sequence number that receive
 * pops once an entry is due. Delayed work such as the connection becoming ready, QR renewals and
 * download steps goes into work_, run by one detached worker thread; download steps write file
 * parts with mu_ released, guarded afterwards by LocalFile::generation. Log lines and the stats
 * file are gathered under mu_ and written out only after it is released.
 */
#include "engine.hpp"

#include "fixture.hpp"
#include "generated_bytes.hpp"
#include "schema.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace fake_tdjson {

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Reported as the version option in the first updates of every client and to a synchronous
// getOption.
constexpr const char* tdlib_version = "1.8.67";
constexpr const char* tdlib_commit_hash = "GITDIR-NOTFOUND"; // what the prebuilt 1.8.67 reports
// First line of every td.binlog written here; read_binlog ignores any file whose first line
// differs.
constexpr const char* binlog_magic = "FAKE-TDJSON td.binlog 1";
constexpr std::int64_t search_page_limit = 20; // at most this many messages per searchChatMessages

// Only the bare error; answer_to adds @client_id and the request's @extra.
json::object make_error(int code, std::string message) {
    json::object e;
    e["@type"] = "error";
    e["code"] = code;
    e["message"] = std::move(message);
    return e;
}

json::object make_ok() {
    json::object o;
    o["@type"] = "ok";
    return o;
}

json::object typed(const char* type) {
    json::object o;
    o["@type"] = type;
    return o;
}

// A missing key or a value that is not an int64, such as a string or a double, gives fallback, so
// callers' range checks treat it like 0 unless told otherwise.
std::int64_t get_int(const json::object& o, const char* key, std::int64_t fallback = 0) {
    auto it = o.find(key);
    if (it == o.end() || !it->value().is_int64()) return fallback;
    return it->value().get_int64();
}

// Empty for a missing or non-string value; callers treat empty as not given, as set_parameters
// does when it defaults database_directory to ".".
std::string get_string(const json::object& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->value().is_string()) return {};
    return std::string(it->value().get_string());
}

// True only when the key is present and holds the boolean true.
bool get_bool(const json::object& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->value().is_bool() && it->value().get_bool();
}

const json::object* get_object(const json::object& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->value().is_object()) return nullptr;
    return &it->value().get_object();
}

// Keeps only ASCII digits, so "+44 20-7" becomes "44207"; phone numbers are compared in this form.
std::string digits_of(std::string_view phone) {
    std::string d;
    for (char ch : phone)
        if (ch >= '0' && ch <= '9') d += ch;
    return d;
}

// Encodes without padding: each full group of three bytes gives four characters, a trailing single
// byte two and a trailing pair three, so five bytes give seven characters.
std::string base64url(std::string_view data) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    // i + 2 < size holds only while a whole group of three bytes remains; the one or two left over
    // are handled below.
    for (; i + 2 < data.size(); i += 3) {
        unsigned v =
            (unsigned char)data[i] << 16 | (unsigned char)data[i + 1] << 8 | (unsigned char)data[i + 2];
        out += table[v >> 18 & 63];
        out += table[v >> 12 & 63];
        out += table[v >> 6 & 63];
        out += table[v & 63];
    }
    if (i + 1 == data.size()) {
        unsigned v = (unsigned char)data[i] << 16;
        out += table[v >> 18 & 63];
        out += table[v >> 12 & 63];
    } else if (i + 2 == data.size()) {
        unsigned v = (unsigned char)data[i] << 16 | (unsigned char)data[i + 1] << 8;
        out += table[v >> 18 & 63];
        out += table[v >> 12 & 63];
        out += table[v >> 6 & 63];
    }
    return out;
}

// The login link number n (1-based) of any client:
// tg://login?token=<base64url without padding of "fake-qr-login-token-NNNN">.
std::string qr_link(int n) {
    char token[64];
    // %04d pads n to at least four digits; larger numbers just make the token longer, and the
    // 64-byte buffer has room for that.
    std::snprintf(token, sizeof token, "fake-qr-login-token-%04d", n);
    return "tg://login?token=" + base64url(token);
}

// Accepts 4 to 32 characters, a lowercase letter first, then lowercase letters, digits and
// underscores, with no trailing underscore; search_public_chat uses it only to choose between two
// error texts.
bool valid_username(std::string_view name) {
    if (name.size() < 4 || name.size() > 32) return false;
    if (!(name[0] >= 'a' && name[0] <= 'z')) return false;
    for (char ch : name)
        if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_')) return false;
    return name.back() != '_';
}

// TDLib's request classes (Td.cpp): which ones work before authorization and
// which ones are answered at once, even through td_execute.
bool is_authentication_request(std::string_view t) {
    // Requests still allowed after setTdlibParameters while the client is not yet signed in.
    static const std::set<std::string_view> names = {"setTdlibParameters",
                                                     "getAuthorizationState",
                                                     "setAuthenticationPhoneNumber",
                                                     "sendAuthenticationFirebaseSms",
                                                     "reportAuthenticationCodeMissing",
                                                     "setAuthenticationEmailAddress",
                                                     "resendAuthenticationCode",
                                                     "checkAuthenticationEmailCode",
                                                     "checkAuthenticationCode",
                                                     "registerUser",
                                                     "requestQrCodeAuthentication",
                                                     "resetAuthenticationEmailAddress",
                                                     "checkAuthenticationPassword",
                                                     "requestAuthenticationPasswordRecovery",
                                                     "checkAuthenticationPasswordRecoveryCode",
                                                     "recoverAuthenticationPassword",
                                                     "deleteAccount",
                                                     "logOut",
                                                     "close",
                                                     "destroy",
                                                     "checkAuthenticationBotToken"};
    return names.count(t) != 0;
}

bool is_preauthentication_request(std::string_view t) {
    // Requests allowed before sign-in; sent before setTdlibParameters, they are queued in
    // pending_requests and replayed once parameters are set.
    static const std::set<std::string_view> names = {"getInternalLink",
                                                     "getInternalLinkType",
                                                     "getLocalizationTargetInfo",
                                                     "getLanguagePackInfo",
                                                     "getLanguagePackStrings",
                                                     "synchronizeLanguagePack",
                                                     "addCustomServerLanguagePack",
                                                     "setCustomLanguagePack",
                                                     "editCustomLanguagePackInfo",
                                                     "setCustomLanguagePackString",
                                                     "deleteLanguagePack",
                                                     "processPushNotification",
                                                     "getOption",
                                                     "setOption",
                                                     "getStorageStatistics",
                                                     "getStorageStatisticsFast",
                                                     "getDatabaseStatistics",
                                                     "setNetworkType",
                                                     "getNetworkStatistics",
                                                     "addNetworkStatistics",
                                                     "resetNetworkStatistics",
                                                     "setApplicationVerificationToken",
                                                     "getCountries",
                                                     "getCountryCode",
                                                     "getPhoneNumberInfo",
                                                     "getDeepLinkInfo",
                                                     "getApplicationConfig",
                                                     "saveApplicationLogEvent",
                                                     "addProxy",
                                                     "editProxy",
                                                     "enableProxy",
                                                     "disableProxy",
                                                     "removeProxy",
                                                     "getProxies",
                                                     "getProxyLink",
                                                     "pingProxy",
                                                     "testNetwork"};
    return names.count(t) != 0;
}

bool is_synchronous_request(std::string_view t, const json::object& request) {
    // Requests answered at once both through send and through execute; getOption counts only for
    // the names version and commit_hash, so other option names go through dispatch.
    static const std::set<std::string_view> names = {"searchQuote",
                                                     "getTextEntities",
                                                     "parseTextEntities",
                                                     "parseMarkdown",
                                                     "getMarkdownText",
                                                     "searchStringsByPrefix",
                                                     "checkQuickReplyShortcutName",
                                                     "getCountryFlagEmoji",
                                                     "getFileMimeType",
                                                     "getFileExtension",
                                                     "cleanFileName",
                                                     "getLanguagePackString",
                                                     "getPhoneNumberInfoSync",
                                                     "getChatFolderDefaultIconName",
                                                     "getJsonValue",
                                                     "getJsonString",
                                                     "getThemeParametersJsonString",
                                                     "getPushReceiverId",
                                                     "setLogStream",
                                                     "getLogStream",
                                                     "setLogVerbosityLevel",
                                                     "getLogVerbosityLevel",
                                                     "getLogTags",
                                                     "setLogTagVerbosityLevel",
                                                     "getLogTagVerbosityLevel",
                                                     "addLogMessage",
                                                     "testReturnError"};
    if (t == "getOption") {
        std::string name = get_string(request, "name");
        return name == "version" || name == "commit_hash";
    }
    return names.count(t) != 0;
}

// Owns one descriptor and closes it when destroyed; it is shared so that a download step writing
// without the lock keeps the descriptor open even if the LocalFile drops its pointer meanwhile.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// A synchronous downloadFile request waiting until its range is on disk or the download ends; its
// @extra is echoed on the answer.
struct Waiter {
    bool has_extra = false;
    json::value extra;
    std::int64_t offset = 0;
    std::int64_t limit = 0;
};

// What one client has of one file locally (TDLib's view of its file cache).
struct LocalFile {
    bool seen = false;       // the client has been given this file's object
    // One char per part, 1 once that part is written; download_step sizes it to the part count,
    // size divided by part_size rounded up.
    std::vector<char> ready; // per part: on disk
    std::int64_t ready_bytes = 0;
    bool completed = false;
    std::string path;       // "" while nothing is on disk
    std::shared_ptr<Fd> fd; // of the partial file
    // Raised by drop_local_file; a download step compares it after writing, so parts written for a
    // file deleted meanwhile are not counted.
    std::uint64_t generation = 0;
    // Makes each partial file's name new: file 12 on its third temp file is temp/12_3 plus its
    // extension.
    int temp_counter = 0;
    bool active = false;     // a download is under way
    std::int64_t offset = 0; // the download window
    std::int64_t limit = 0;
    // Set while a download_step for this file is queued, so schedule_step queues at most one;
    // download_step clears it when it runs.
    bool step_scheduled = false;
    std::vector<Waiter> waiters; // synchronous downloadFile requests not answered yet
};

// One value per authorizationState object; authorization_state_object maps each value to its TDLib
// type.
enum class Auth {
    wait_parameters,
    wait_phone_number,
    wait_code,
    wait_password,
    wait_registration,
    wait_qr,
    ready,
    logging_out,
    closing,
    closed
};

struct Client {
    int id = 0;
    bool started = false;
    bool parameters_set = false;
    Auth auth = Auth::wait_parameters;
    std::string database_directory;
    std::string files_directory;
    std::string binlog_path;
    std::string first_name; // the name given to registerUser, when there was one
    json::array proxies;    // addedProxy objects
    // Id for the next addProxy, starting at 2; it is stored in and restored from td.binlog, so ids
    // do not repeat after a restart.
    std::int32_t next_proxy_id = 2;
    // Chat ids this client has resolved through searchPublicChat; known_channel refuses chat
    // requests for any other id with "Chat not found".
    std::set<std::int64_t> known_chats;
    std::map<std::int32_t, LocalFile> files;
    std::vector<json::object> pending_requests; // preauthentication requests waiting for parameters
    // 1-based number of the QR link now shown; raising qr_generation makes already scheduled renew
    // and confirm jobs do nothing.
    int qr_link = 0;
    std::uint64_t qr_generation = 0;
    std::string phone;
};

// One queued message for receive; seq breaks ties, so entries due at the same instant come out in
// the order they were pushed.
struct Outgoing {
    Clock::time_point due;
    std::uint64_t seq;
    std::string text;
    int client_id = 0;
    // abort_queued turns only answers into errors; pending updates of a closing client are simply
    // dropped.
    bool is_answer = false; // an answer to a request (not an update)
    bool has_extra = false;
    json::value extra;
};

struct Work {
    Clock::time_point due;
    std::uint64_t seq;
    std::function<void(std::unique_lock<std::mutex>&)> run;
};

template <typename T> struct Later {
    // Orders by greater-than so that the std heap functions keep the earliest due, then the lowest
    // seq, at the front: of two entries due together with seq 4 and 5, seq 4 is popped first.
    bool operator()(const T& a, const T& b) const { return a.due != b.due ? a.due > b.due : a.seq > b.seq; }
};

// Counters per file id, summed over all clients and reported by stats_object.
struct FileStats {
    std::int64_t download_calls = 0;
    std::int64_t bytes_requested = 0;
    std::int64_t bytes_written = 0;
    std::int64_t prefix_calls = 0;
    std::int64_t cancel_calls = 0;
    std::int64_t delete_calls = 0;
    std::int64_t canceled_by_another = 0;
};

// A parsed request; client is null when the client id is unknown.
struct Request {
    Client* client = nullptr;
    int client_id = 0;
    std::string type;
    json::object object;
    bool has_extra = false;
    json::value extra;
};

enum class LogStream { standard_error, empty, file };

// Writes the parts of one download step side by side, as TDLib fetches
// several parts of a file at once. One job at a time (the steps of all
// downloads run one after another on the engine's worker).
class PartWriters {
public:
    PartWriters() {
        // One helper when the core count is unknown or 1, otherwise one less than the cores up to
        // 4: 8 cores give 4 helpers, 3 cores give 2. The threads are detached and serve forever.
        unsigned n = std::thread::hardware_concurrency();
        n = n < 2 ? 1 : std::min(n - 1, 4u);
        for (unsigned i = 0; i < n; ++i)
            std::thread([this] { serve(); }).detach();
    }

    // Runs job(i) for every i in [0, count), on the pool and on the calling thread.
    void run(std::size_t count, const std::function<void(std::size_t)>& job) {
        // Zero or one job runs on the caller with no locking.
        if (count <= 1) {
            if (count == 1) job(0);
            return;
        }
        std::unique_lock<std::mutex> lock(mu_);
        // Publishing the job under mu_ and notifying cv_ lets helpers claim indices through next_
        // alongside the caller.
        job_ = &job;
        count_ = count;
        next_ = 0;
        remaining_ = count;
        ++generation_;
        cv_.notify_all();
        // The caller claims indices too, so the run finishes even while every helper is slow to
        // wake.
        while (true) {
            std::size_t i = next_++;
            if (i >= count_) break;
            lock.unlock();
            job(i);
            lock.lock();
            --remaining_;
        }
        // Waits until every claimed index has finished, because job and what it refers to live on
        // the caller's stack and must outlive all calls.
        done_.wait(lock, [this] { return remaining_ == 0; });
        job_ = nullptr;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable done_;
    const std::function<void(std::size_t)>* job_ = nullptr;
    std::size_t count_ = 0;
    std::size_t next_ = 0;
    std::size_t remaining_ = 0;
    std::uint64_t generation_ = 0;

    // Each helper claims one index at a time under mu_, runs it without the lock, and the one that
    // brings remaining_ to zero wakes the caller.
    void serve() {
        std::unique_lock<std::mutex> lock(mu_);
        while (true) {
            cv_.wait(lock, [this] { return job_ != nullptr && next_ < count_; });
            std::size_t i = next_++;
            const auto* job = job_;
            lock.unlock();
            (*job)(i);
            lock.lock();
            if (--remaining_ == 0) done_.notify_all();
        }
    }
};

class Engine {
public:
    static Engine& instance() {
        static Engine* engine = new Engine; // never destroyed: the worker may outlive static destruction
        return *engine;
    }

    int create_client();
    void send(int client_id, const char* text);
    const char* receive(double timeout);
    const char* execute(const char* text);
    void set_log_callback(int max_level, LogCallback callback);

private:
    std::mutex mu_;
    std::condition_variable out_cv_;
    std::condition_variable work_cv_;
    bool started_ = false;
    Fixture fixture_;
    std::map<int, std::unique_ptr<Client>> clients_;
    int next_client_id_ = 1;
    std::uint64_t seq_ = 0;
    std::vector<Outgoing> outbox_; // a heap by (due, seq)
    std::vector<Work> work_;       // a heap by (due, seq)
    std::map<std::int32_t, FileStats> file_stats_;
    // Counts of accepted requests by type, from send and from execute alike.
    std::map<std::string, std::int64_t> request_counts_;
    // Requests the schema check refused.
    std::int64_t refused_requests_ = 0;
    PartWriters* writers_ = nullptr; // created with the worker, never destroyed
    // The stats file (FAKE_TDJSON_STATS): rewritten after every change, so that
    // tests outside the process (the shipped binary's) can read fakeGetStats.
    std::string stats_path_;
    // flush_stats numbers each snapshot under mu_ and writes with only stats_file_mu_ held; a
    // snapshot older than one already written is skipped, so a slower writer never puts older
    // stats over newer ones.
    std::uint64_t stats_version_ = 0;
    std::mutex stats_file_mu_;
    std::uint64_t stats_written_version_ = 0;
    // Set after any change that stats_object shows; flush_stats writes only when it is set.
    bool stats_dirty_ = false;

    // Logging. The lines are delivered after mu_ is released.
    std::atomic<int> verbosity_{5};
    std::mutex log_mu_;
    LogCallback log_callback_ = nullptr;
    // -1 while no callback is set.
    int log_callback_level_ = -1;
    LogStream log_stream_ = LogStream::standard_error;
    std::string log_file_;
    std::int64_t log_file_max_size_ = 0;
    bool log_redirect_stderr_ = false;
    // Lines built by log while mu_ is held; flush_logs hands them to deliver_logs after releasing
    // mu_, so stream writes and the callback run without it.
    std::vector<std::pair<int, std::string>> pending_logs_;

    // --- plumbing ---
    void start_locked();
    void worker();
    void flush_logs(std::unique_lock<std::mutex>& lock);
    void flush_stats(std::unique_lock<std::mutex>& lock);
    void deliver_logs(std::vector<std::pair<int, std::string>> lines);
    void log(int level, int client_id, const std::string& text);
    void push_out(std::string text, Clock::time_point due, int client_id = 0, bool is_answer = false,
                  bool has_extra = false, const json::value& extra = nullptr);
    void abort_queued(Client& c);
    void schedule(std::int64_t delay_ms, std::function<void(std::unique_lock<std::mutex>&)> run);
    Client* find_client(int id);
    void answer(const Request& r, json::object result, std::int64_t delay_ms = 0);
    void answer_to(int client_id, bool has_extra, const json::value& extra, json::object result,
                   std::int64_t delay_ms = 0);
    void update(Client& c, json::object update, std::int64_t delay_ms = 0);

    // --- requests ---
    void handle(Request& r);
    void dispatch(Request& r);
    json::object run_synchronous(const json::object& request);
    json::object stats_object();

    // --- authorization ---
    json::object authorization_state_object(const Client& c);
    void set_auth(Client& c, Auth state, std::int64_t delay_ms = 0);
    void on_signed_in(Client& c, std::int64_t delay_ms);
    void set_parameters(Request& r);
    void set_phone_number(Request& r);
    void check_code(Request& r);
    void check_password(Request& r);
    void register_user(Request& r);
    void request_qr(Request& r);
    void schedule_qr(Client& c);
    void log_out(Request& r);
    void close(Request& r);
    void close_client(Client& c);
    json::object user_object(const Client& c);
    void read_binlog(Client& c, bool& signed_in);
    void write_binlog(Client& c);

    // --- proxies ---
    void add_proxy(Request& r);
    void edit_proxy(Request& r);
    void enable_proxy(Request& r);
    void disable_proxy(Request& r);
    void remove_proxy(Request& r);
    std::string check_proxy(const json::object* proxy);

    // --- chats and messages ---
    const Channel* known_channel(Request& r, std::int64_t chat_id);
    void search_public_chat(Request& r);
    void search_chat_messages(Request& r);
    void get_message(Request& r);
    void get_messages(Request& r);
    void get_chat(Request& r);
    void open_or_close_chat(Request& r);
    json::object message_object(Client& c, const FixtureMessage& m);
    void decorate_files(Client& c, json::value& value);

    // --- files ---
    const FileSpec* file_spec(std::int32_t id) const;
    json::object file_object(Client& c, std::int32_t id);
    std::int64_t prefix_size(const FileSpec& source_file, const LocalFile& f, std::int64_t offset) const;
    bool range_ready(const FileSpec& source_file, const LocalFile& f, std::int64_t offset,
                     std::int64_t limit) const;
    void get_file(Request& r);
    void download_file(Request& r);
    void get_downloaded_prefix_size(Request& r);
    void cancel_download_file(Request& r);
    void delete_file(Request& r);
    void schedule_step(Client& c, std::int32_t file_id, std::int64_t delay_ms);
    void download_step(std::unique_lock<std::mutex>& lock, int client_id, std::int32_t file_id);
    void finish_waiters(Client& c, std::int32_t file_id, bool download_ended);
    void fail_waiters(Client& c, LocalFile& f, int code, const std::string& message);
    void file_updated(Client& c, std::int32_t file_id);
    void drop_local_file(Client& c, std::int32_t file_id, LocalFile& f);
};

// ---------------------------------------------------------------------------
// plumbing

void Engine::start_locked() {
    // Runs once, under mu_, on the first create_client or send; a fixture that fails to load ends
    // the process, since answers depend on it.
    if (started_) return;
    started_ = true;
    try {
        fixture_ = Fixture::load_from_environment();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fake_tdjson: %s\n", e.what());
        std::fflush(stderr);
        std::abort();
    }
    // Marking the stats dirty makes the first flush write the file even before any request changes
    // anything.
    if (const char* stats = std::getenv("FAKE_TDJSON_STATS"); stats != nullptr && *stats != '\0') {
        stats_path_ = stats;
        stats_dirty_ = true;
    }
    (void)Schema::get();
    // Created before the worker, the only thread that runs download steps and so the only user of
    // the writers.
    writers_ = new PartWriters;
    std::thread([this] { worker(); }).detach();
}

// Sleeps on work_cv_ until the earliest item is due; schedule notifies it, so an item added with
// an earlier due time is noticed. An item may release the lock while it runs, as download_step
// does.
void Engine::worker() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
        if (work_.empty()) {
            work_cv_.wait(lock);
            continue;
        }
        auto due = work_.front().due;
        if (due > Clock::now()) {
            work_cv_.wait_until(lock, due);
            continue;
        }
        // The heap's front is the earliest due item; pop_heap moves it to the back for removal.
        std::pop_heap(work_.begin(), work_.end(), Later<Work>{});
        Work item = std::move(work_.back());
        work_.pop_back();
        item.run(lock);
        stats_dirty_ = true;
        // Work may have queued answers or updates, so threads blocked in receive are woken to
        // look.
        out_cv_.notify_all();
        flush_logs(lock);
    }
}

// The stats are serialized while mu_ is held, so the snapshot is consistent; the file is written
// to a temporary name and renamed over the old one, so readers see either the old or the new
// content whole.
void Engine::flush_stats(std::unique_lock<std::mutex>& lock) {
    if (stats_path_.empty() || !stats_dirty_) return;
    stats_dirty_ = false;
    std::uint64_t version = ++stats_version_;
    std::string text = json::serialize(stats_object()) + "\n";
    lock.unlock();
    {
        std::lock_guard<std::mutex> guard(stats_file_mu_);
        if (version > stats_written_version_) {
            stats_written_version_ = version;
            std::string temp = stats_path_ + ".fake-new";
            {
                std::ofstream out(temp, std::ios::binary | std::ios::trunc);
                out << text;
            }
            std::error_code ec;
            fs::rename(temp, stats_path_, ec);
        }
    }
    lock.lock();
}

// Called at the end of every send, execute and worker item, so stats and logs follow each change.
void Engine::flush_logs(std::unique_lock<std::mutex>& lock) {
    flush_stats(lock);
    if (pending_logs_.empty()) return;
    auto lines = std::move(pending_logs_);
    // The moved-from vector is cleared so it is certainly empty for the next lines.
    pending_logs_.clear();
    lock.unlock();
    deliver_logs(std::move(lines));
    lock.lock();
}

// log_mu_ keeps the stream choice and callback steady against setLogStream and
// set_log_message_callback. With the empty stream nothing is written, but the callback still gets
// lines up to its level.
void Engine::deliver_logs(std::vector<std::pair<int, std::string>> lines) {
    std::lock_guard<std::mutex> guard(log_mu_);
    for (auto& [level, text] : lines) {
        if (log_stream_ == LogStream::standard_error) {
            std::fwrite(text.data(), 1, text.size(), stderr);
            std::fflush(stderr);
        } else if (log_stream_ == LogStream::file) {
            std::ofstream out(log_file_, std::ios::app | std::ios::binary);
            out << text;
        }
        if (log_callback_ != nullptr && level <= log_callback_level_) log_callback_(level, text.c_str());
    }
}

// The head gives the level padded to two characters, wall-clock seconds with nine decimals and the
// client id, then a tab: level 3 for client 2 starts "[ 3][t 0][", with #2 in the last bracket.
void Engine::log(int level, int client_id, const std::string& text) {
    if (level > verbosity_.load()) return;
    auto now = std::chrono::system_clock::now().time_since_epoch();
    double seconds = std::chrono::duration<double>(now).count();
    char head[128];
    std::snprintf(head, sizeof head, "[%2d][t 0][%.9f][fake_tdjson][#%d]\t", level, seconds, client_id);
    pending_logs_.emplace_back(level, head + text + "\n");
}

// Receivers are notified so that one waiting for a later entry wakes and re-checks the heap's
// front.
void Engine::push_out(std::string text, Clock::time_point due, int client_id, bool is_answer, bool has_extra,
                      const json::value& extra) {
    outbox_.push_back(Outgoing{due, seq_++, std::move(text), client_id, is_answer, has_extra, extra});
    std::push_heap(outbox_.begin(), outbox_.end(), Later<Outgoing>{});
    out_cv_.notify_all();
}

// What a closing client still had on its way (delayed answers, updates) is
// not delivered as it was: the answers become "Request aborted", as in TDLib.
void Engine::abort_queued(Client& c) {
    // Entries already due stay and are delivered as they are; this client's not-yet-due updates
    // are dropped, and its not-yet-due answers, such as one held back by a channel's delay_ms, are
    // replaced below.
    auto now = Clock::now();
    std::vector<Outgoing> kept;
    std::vector<Outgoing> aborted;
    for (auto& o : outbox_) {
        if (o.client_id != c.id || o.due <= now)
            kept.push_back(std::move(o));
        else if (o.is_answer)
            aborted.push_back(std::move(o));
    }
    // Filtering breaks the heap order, so the heap is rebuilt before more entries are pushed.
    outbox_ = std::move(kept);
    std::make_heap(outbox_.begin(), outbox_.end(), Later<Outgoing>{});
    for (auto& o : aborted)
        answer_to(c.id, o.has_extra, o.extra, make_error(500, "Request aborted"));
}

void Engine::schedule(std::int64_t delay_ms, std::function<void(std::unique_lock<std::mutex>&)> run) {
    // Work and outbox entries share seq_, so both heaps keep the order in which things were
    // queued.
    work_.push_back(Work{Clock::now() + std::chrono::milliseconds(delay_ms), seq_++, std::move(run)});
    std::push_heap(work_.begin(), work_.end(), Later<Work>{});
    work_cv_.notify_all();
}

Client* Engine::find_client(int id) {
    auto it = clients_.find(id);
    return it == clients_.end() ? nullptr : it->second.get();
}

// Every answer carries @client_id, and the request's @extra when it had one, so the caller can
// match it; errors are also logged at level 3.
void Engine::answer_to(int client_id, bool has_extra, const json::value& extra, json::object result,
                       std::int64_t delay_ms) {
    if (has_extra) result["@extra"] = extra;
    result["@client_id"] = client_id;
    if (result["@type"] == "error") log(3, client_id, "Sending error: " + json::serialize(result));
    push_out(json::serialize(result), Clock::now() + std::chrono::milliseconds(delay_ms), client_id, true,
             has_extra, extra);
}

void Engine::answer(const Request& r, json::object result, std::int64_t delay_ms) {
    answer_to(r.client_id, r.has_extra, r.extra, std::move(result), delay_ms);
}

void Engine::update(Client& c, json::object u, std::int64_t delay_ms) {
    u["@client_id"] = c.id;
    push_out(json::serialize(u), Clock::now() + std::chrono::milliseconds(delay_ms), c.id);
}

int Engine::create_client() {
    std::unique_lock<std::mutex> lock(mu_);
    start_locked();
    int id = next_client_id_++;
    auto c = std::make_unique<Client>();
    c->id = id;
    clients_[id] = std::move(c);
    return id;
}

const char* Engine::receive(double timeout) {
    // One outbox serves all clients, so any receive returns the next due message of any client.
    // The buffer is per thread: the returned pointer stays valid until this thread's next receive
    // or execute call.
    thread_local std::string buffer;
    std::unique_lock<std::mutex> lock(mu_);
    // A negative or NaN timeout becomes 0, which checks the outbox once without waiting; the cap
    // of 1e6 seconds keeps the deadline arithmetic in range.
    if (!(timeout > 0)) timeout = 0;
    if (timeout > 1e6) timeout = 1e6;
    auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
    while (true) {
        auto now = Clock::now();
        if (!outbox_.empty() && outbox_.front().due <= now) {
            std::pop_heap(outbox_.begin(), outbox_.end(), Later<Outgoing>{});
            buffer = std::move(outbox_.back().text);
            outbox_.pop_back();
            return buffer.c_str();
        }
        if (now >= deadline) return nullptr;
        auto wake = deadline;
        // Wakes at the earlier of the deadline and the front's due time, so a delayed answer comes
        // out when due without any notification.
        if (!outbox_.empty() && outbox_.front().due < wake) wake = outbox_.front().due;
        out_cv_.wait_until(lock, wake);
    }
}

void Engine::set_log_callback(int max_level, LogCallback callback) {
    std::lock_guard<std::mutex> guard(log_mu_);
    log_callback_ = callback;
    log_callback_level_ = callback == nullptr ? -1 : max_level;
}

// Nothing is returned to the caller: every reply, parse errors included, goes through the outbox
// for receive.
void Engine::send(int client_id, const char* text) {
    std::unique_lock<std::mutex> lock(mu_);
    start_locked();
    Request r;
    r.client_id = client_id;
    r.client = find_client(client_id);
    boost::system::error_code ec;
    // A null text is parsed as empty and so answered as a parse error, with no @extra since none
    // could be read.
    json::value parsed = json::parse(text == nullptr ? "" : text, ec);
    if (ec || !parsed.is_object()) {
        std::string why =
            ec ? ec.message() : std::string("Expected Object, but receive ") + json_kind(parsed);
        log(2, client_id, "Failed to parse request: " + why);
        answer_to(client_id, false, nullptr,
                  make_error(400, "Failed to parse request as JSON object: " + why));
        flush_logs(lock);
        return;
    }
    r.object = std::move(parsed.get_object());
    if (auto it = r.object.find("@extra"); it != r.object.end()) {
        r.has_extra = true;
        r.extra = it->value();
    }
    if (auto it = r.object.find("@type"); it != r.object.end() && it->value().is_string())
        r.type = std::string(it->value().get_string());
    // An unknown client id still gets its @extra back, since the request was parsed first.
    if (r.client == nullptr) {
        answer(r, make_error(400, "Invalid TDLib instance specified"));
        flush_logs(lock);
        return;
    }
    Client& c = *r.client;
    // A client's first request of any kind first queues the version, commit_hash and
    // waiting-for-parameters updates; they are due now with lower seq, so they come out before its
    // answer.
    if (!c.started) {
        c.started = true;
        json::object v = typed("updateOption");
        v["name"] = "version";
        json::object vv = typed("optionValueString");
        vv["value"] = tdlib_version;
        v["value"] = vv;
        update(c, v);
        json::object h = typed("updateOption");
        h["name"] = "commit_hash";
        json::object hv = typed("optionValueString");
        hv["value"] = tdlib_commit_hash;
        h["value"] = hv;
        update(c, h);
        json::object a = typed("updateAuthorizationState");
        a["authorization_state"] = typed("authorizationStateWaitTdlibParameters");
        update(c, a);
    }
    // A request the schema refuses is counted and answered but never reaches handle.
    std::string error = Schema::get().check_request(r.object);
    if (!error.empty()) {
        ++refused_requests_;
        stats_dirty_ = true;
        log(2, client_id, "Refused request: " + error);
        answer(r, make_error(400, "Failed to parse JSON object as TDLib request: " + error));
        flush_logs(lock);
        return;
    }
    ++request_counts_[r.type];
    stats_dirty_ = true;
    log(3, client_id, "Receive request: " + r.type);
    handle(r);
    flush_logs(lock);
}

// Answers on the calling thread and never calls start_locked, so synchronous requests work before
// any client exists and without the fixture.
const char* Engine::execute(const char* text) {
    thread_local std::string buffer;
    if (text == nullptr) return nullptr;
    std::unique_lock<std::mutex> lock(mu_);
    boost::system::error_code ec;
    json::value parsed = json::parse(text, ec);
    json::object result;
    bool has_extra = false;
    json::value extra;
    if (ec || !parsed.is_object()) {
        std::string why =
            ec ? ec.message() : std::string("Expected Object, but receive ") + json_kind(parsed);
        result = make_error(400, "Failed to parse request as JSON object: " + why);
    } else {
        const auto& o = parsed.get_object();
        if (auto it = o.find("@extra"); it != o.end()) {
            has_extra = true;
            extra = it->value();
        }
        std::string type = get_string(o, "@type");
        // Accepted only with no fields besides @type and @extra; any other field makes it an
        // error.
        if (type == "fakeGetStats") {
            // The stand-in's one extension beyond TDLib (see README.md).
            bool clean = true;
            for (const auto& kv : o)
                clean = clean && (kv.key() == "@type" || kv.key() == "@extra");
            result =
                clean ? stats_object()
                      : make_error(
                            400, "Failed to parse JSON object as TDLib request: fakeGetStats has no fields");
        } else if (std::string error = Schema::get().check_request(o); !error.empty()) {
            ++refused_requests_;
            stats_dirty_ = true;
            stats_dirty_ = true;
            log(2, 0, "Refused request: " + error);
            result = make_error(400, "Failed to parse JSON object as TDLib request: " + error);
        } else if (!is_synchronous_request(type, o)) {
            result = make_error(400, type == "getOption" ? "The option can't be get synchronously"
                                                         : "The method can't be executed synchronously");
        } else {
            ++request_counts_[type];
            stats_dirty_ = true;
            result = run_synchronous(o);
        }
    }
    if (has_extra) result["@extra"] = extra;
    buffer = json::serialize(result);
    flush_logs(lock);
    return buffer.c_str();
}

// Serves the synchronous requests through both send and execute; any other synchronous type, such
// as parseMarkdown, gets an unsupported-request error.
json::object Engine::run_synchronous(const json::object& request) {
    std::string type = get_string(request, "@type");
    if (type == "getOption") {
        std::string name = get_string(request, "name");
        json::object v = typed("optionValueString");
        v["value"] = name == "version" ? tdlib_version : tdlib_commit_hash;
        return v;
    }
    if (type == "setLogVerbosityLevel") {
        auto level = get_int(request, "new_verbosity_level");
        if (level < 0) return make_error(400, "Wrong new verbosity level specified");
        // Levels above 1023 are clamped: 5000 is stored as 1023.
        verbosity_ = static_cast<int>(std::min<std::int64_t>(level, 1023));
        return make_ok();
    }
    if (type == "getLogVerbosityLevel") {
        json::object v = typed("logVerbosityLevel");
        v["verbosity_level"] = verbosity_.load();
        return v;
    }
    if (type == "setLogStream") {
        const json::object* stream = get_object(request, "log_stream");
        if (stream == nullptr) return make_error(400, "Log stream must be non-empty");
        std::string kind = get_string(*stream, "@type");
        std::lock_guard<std::mutex> guard(log_mu_);
        if (kind == "logStreamDefault") {
            log_stream_ = LogStream::standard_error;
        } else if (kind == "logStreamEmpty") {
            log_stream_ = LogStream::empty;
        } else {
            std::string path = get_string(*stream, "path");
            if (path.empty()) return make_error(400, "Path must be non-empty");
            // Opening in append mode creates the file if needed and checks that it can be written,
            // without truncating what is there.
            std::ofstream probe(path, std::ios::app);
            if (!probe) return make_error(400, "Can't open log file \"" + path + "\"");
            log_stream_ = LogStream::file;
            log_file_ = path;
            log_file_max_size_ = get_int(*stream, "max_file_size");
            log_redirect_stderr_ = get_bool(*stream, "redirect_stderr");
        }
        return make_ok();
    }
    if (type == "getLogStream") {
        std::lock_guard<std::mutex> guard(log_mu_);
        if (log_stream_ == LogStream::standard_error) return typed("logStreamDefault");
        if (log_stream_ == LogStream::empty) return typed("logStreamEmpty");
        json::object f = typed("logStreamFile");
        f["path"] = log_file_;
        f["max_file_size"] = log_file_max_size_;
        f["redirect_stderr"] = log_redirect_stderr_;
        return f;
    }
    if (type == "addLogMessage") {
        log(static_cast<int>(get_int(request, "verbosity_level")), 0, get_string(request, "text"));
        return make_ok();
    }
    log(2, 0, "Unsupported request: " + type);
    return make_error(400, "fake: unsupported request " + type);
}

// Builds the object fakeGetStats returns and the stats file holds: per-file counters, requests by
// type, refused requests and each client's state.
json::object Engine::stats_object() {
    json::object s = typed("fakeStats");
    json::object files;
    for (const auto& [id, f] : file_stats_) {
        json::object o;
        o["download_calls"] = f.download_calls;
        o["bytes_requested"] = f.bytes_requested;
        o["bytes_written"] = f.bytes_written;
        o["prefix_calls"] = f.prefix_calls;
        o["cancel_calls"] = f.cancel_calls;
        o["delete_calls"] = f.delete_calls;
        o["canceled_by_another"] = f.canceled_by_another;
        // Active downloads and waiting synchronous requests are summed over all clients holding
        // that file.
        std::int64_t active = 0;
        std::int64_t waiting = 0;
        for (const auto& [cid, c] : clients_) {
            (void)cid;
            auto it = c->files.find(id);
            if (it == c->files.end()) continue;
            active += it->second.active ? 1 : 0;
            waiting += static_cast<std::int64_t>(it->second.waiters.size());
        }
        o["active_downloads"] = active;
        o["waiting_requests"] = waiting;
        files[std::to_string(id)] = o;
    }
    s["files"] = files;
    json::object requests;
    for (const auto& [name, count] : request_counts_)
        requests[name] = count;
    s["requests"] = requests;
    s["refused_requests"] = refused_requests_;
    json::array clients;
    for (const auto& [id, c] : clients_) {
        json::object o;
        o["id"] = id;
        o["authorization_state"] = authorization_state_object(*c).at("@type");
        o["database_directory"] = c->database_directory;
        clients.push_back(o);
    }
    s["clients"] = clients;
    return s;
}

// ---------------------------------------------------------------------------
// requests

void Engine::handle(Request& r) {
    // The gates run in this order: synchronous requests are answered even for a closed client; a
    // closing or closed client aborts the rest; getAuthorizationState and close are always served;
    // before parameters only setTdlibParameters is served or preauthentication requests queued;
    // after that, until sign-in, anything else gets 401.
    Client& c = *r.client;
    const std::string& t = r.type;
    if (is_synchronous_request(t, r.object)) {
        answer(r, run_synchronous(r.object));
        return;
    }
    if (c.auth == Auth::closing || c.auth == Auth::closed) {
        answer(r, make_error(500, "Request aborted"));
        return;
    }
    if (t == "getAuthorizationState") {
        answer(r, authorization_state_object(c));
        return;
    }
    if (t == "close") {
        close(r);
        return;
    }
    if (!c.parameters_set) {
        if (t == "setTdlibParameters") {
            set_parameters(r);
        } else if (is_preauthentication_request(t)) {
            // Queued without an answer; set_parameters replays it, or close_client answers it with
            // "Request aborted".
            c.pending_requests.push_back(r.object);
        } else {
            answer(r, make_error(400, "Initialization parameters are needed: call setTdlibParameters first"));
        }
        return;
    }
    if (c.auth != Auth::ready && !is_preauthentication_request(t) && !is_authentication_request(t)) {
        answer(r, make_error(401, "Unauthorized"));
        return;
    }
    dispatch(r);
}

// Routes a request that passed handle's gates; a few types are answered inline, the rest go
// through the handler table, and any other type is logged and refused as unsupported.
void Engine::dispatch(Request& r) {
    using Handler = void (Engine::*)(Request&);
    static const std::map<std::string_view, Handler> handlers = {
        {"setTdlibParameters", &Engine::set_parameters},
        {"setAuthenticationPhoneNumber", &Engine::set_phone_number},
        {"checkAuthenticationCode", &Engine::check_code},
        {"checkAuthenticationPassword", &Engine::check_password},
        {"registerUser", &Engine::register_user},
        {"requestQrCodeAuthentication", &Engine::request_qr},
        {"logOut", &Engine::log_out},
        {"addProxy", &Engine::add_proxy},
        {"editProxy", &Engine::edit_proxy},
        {"enableProxy", &Engine::enable_proxy},
        {"disableProxy", &Engine::disable_proxy},
        {"removeProxy", &Engine::remove_proxy},
        {"searchPublicChat", &Engine::search_public_chat},
        {"searchChatMessages", &Engine::search_chat_messages},
        {"getMessage", &Engine::get_message},
        {"getMessages", &Engine::get_messages},
        {"getChat", &Engine::get_chat},
        {"openChat", &Engine::open_or_close_chat},
        {"closeChat", &Engine::open_or_close_chat},
        {"getFile", &Engine::get_file},
        {"downloadFile", &Engine::download_file},
        {"getFileDownloadedPrefixSize", &Engine::get_downloaded_prefix_size},
        {"cancelDownloadFile", &Engine::cancel_download_file},
        {"deleteFile", &Engine::delete_file},
    };
    Client& c = *r.client;
    const std::string& t = r.type;
    if (t == "getMe") {
        answer(r, user_object(c));
        return;
    }
    if (t == "getOption") {
        std::string name = get_string(r.object, "name");
        // my_id is known only once signed in; before that the option is empty. Both integer
        // options are sent as decimal strings.
        if (name == "my_id" && c.auth == Auth::ready) {
            json::object v = typed("optionValueInteger");
            v["value"] = std::to_string(fixture_.me.id);
            answer(r, v);
        } else if (name == "unix_time") {
            json::object v = typed("optionValueInteger");
            v["value"] = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count());
            answer(r, v);
        } else {
            answer(r, typed("optionValueEmpty"));
        }
        return;
    }
    // Email and resend requests are refused in every state, since no fixture account goes through
    // them.
    if (t == "setAuthenticationEmailAddress" || t == "checkAuthenticationEmailCode" ||
        t == "resetAuthenticationEmailAddress" || t == "resendAuthenticationCode") {
        // The stand-in's accounts never ask for an email address, and codes
        // are not resent: TDLib's answer in every other state.
        answer(r, make_error(400, "Call to " + t + " unexpected"));
        return;
    }
    if (t == "getProxies") {
        json::object p = typed("addedProxies");
        p["proxies"] = c.proxies;
        answer(r, p);
        return;
    }
    auto it = handlers.find(t);
    if (it == handlers.end()) {
        log(2, c.id, "Unsupported request: " + t);
        answer(r, make_error(400, "fake: unsupported request " + t));
        return;
    }
    (this->*(it->second))(r);
}

// ---------------------------------------------------------------------------
// authorization

json::object Engine::authorization_state_object(const Client& c) {
    // Builds the object for the client's current state; the result is passed through
    // Schema::complete_object under its own type name before it is returned.
    const Schema& schema = Schema::get();
    std::vector<std::string> ignored;
    json::object s;
    switch (c.auth) {
    case Auth::wait_parameters: s = typed("authorizationStateWaitTdlibParameters"); break;
    case Auth::wait_phone_number: s = typed("authorizationStateWaitPhoneNumber"); break;
    case Auth::wait_code: {
        s = typed("authorizationStateWaitCode");
        json::object info = typed("authenticationCodeInfo");
        info["phone_number"] = digits_of(c.phone);
        json::object type = typed("authenticationCodeTypeTelegramMessage");
        // The code length told to the client is the length of the fixture's code.
        type["length"] = static_cast<std::int64_t>(fixture_.sign_in.code.size());
        info["type"] = type;
        s["code_info"] = info;
        break;
    }
    case Auth::wait_password:
        s = typed("authorizationStateWaitPassword");
        s["password_hint"] = fixture_.sign_in.password_hint;
        break;
    case Auth::wait_registration: {
        s = typed("authorizationStateWaitRegistration");
        json::object terms = typed("termsOfService");
        terms["text"] = "By signing up for Telegram, you accept our Terms of Service.";
        s["terms_of_service"] = terms;
        break;
    }
    case Auth::wait_qr:
        s = typed("authorizationStateWaitOtherDeviceConfirmation");
        s["link"] = qr_link(c.qr_link);
        break;
    case Auth::ready: s = typed("authorizationStateReady"); break;
    case Auth::logging_out: s = typed("authorizationStateLoggingOut"); break;
    case Auth::closing: s = typed("authorizationStateClosing"); break;
    case Auth::closed: s = typed("authorizationStateClosed"); break;
    }
    std::string type(s["@type"].get_string());
    return schema.complete_object(s, type, type, ignored);
}

// On reaching ready, on_signed_in writes td.binlog and queues updateUser and my_id with the same
// delay before the state update, so a client sees its user before authorizationStateReady.
void Engine::set_auth(Client& c, Auth state, std::int64_t delay_ms) {
    c.auth = state;
    if (state == Auth::ready) on_signed_in(c, delay_ms);
    json::object u = typed("updateAuthorizationState");
    u["authorization_state"] = authorization_state_object(c);
    update(c, u, delay_ms);
}

void Engine::on_signed_in(Client& c, std::int64_t delay_ms) {
    // Writing on sign-in lets a later client with the same database directory start signed in.
    write_binlog(c);
    json::object user = typed("updateUser");
    user["user"] = user_object(c);
    update(c, user, delay_ms);
    json::object my_id = typed("updateOption");
    my_id["name"] = "my_id";
    json::object value = typed("optionValueInteger");
    value["value"] = std::to_string(fixture_.me.id);
    my_id["value"] = value;
    update(c, my_id, delay_ms);
}

json::object Engine::user_object(const Client& c) {
    json::object u = typed("user");
    u["id"] = fixture_.me.id;
    u["first_name"] = c.first_name.empty() ? fixture_.me.first_name : c.first_name;
    u["last_name"] = fixture_.me.last_name;
    if (!fixture_.me.username.empty()) {
        json::object names = typed("usernames");
        names["active_usernames"] = json::array{json::value(fixture_.me.username)};
        names["editable_username"] = fixture_.me.username;
        u["usernames"] = names;
    }
    u["phone_number"] = digits_of(fixture_.sign_in.phone);
    u["status"] = typed("userStatusEmpty");
    u["have_access"] = true;
    u["type"] = typed("userTypeRegular");
    std::vector<std::string> ignored;
    return Schema::get().complete_object(u, "user", "user", ignored);
}

// A missing file leaves the client signed out with nothing logged; a file this code did not write,
// or one whose JSON does not parse, is logged and ignored with the client's fields left as they
// were.
void Engine::read_binlog(Client& c, bool& signed_in) {
    signed_in = false;
    std::ifstream in(c.binlog_path, std::ios::binary);
    if (!in) return;
    std::string magic;
    std::getline(in, magic);
    if (magic != binlog_magic) {
        log(2, c.id,
            "td.binlog in " + c.database_directory + " is not one the stand-in wrote; starting afresh");
        return;
    }
    std::stringstream rest;
    rest << in.rdbuf();
    boost::system::error_code ec;
    json::value v = json::parse(rest.str(), ec);
    if (ec || !v.is_object()) {
        log(2, c.id, "td.binlog in " + c.database_directory + " is damaged; starting afresh");
        return;
    }
    const auto& o = v.get_object();
    signed_in = get_bool(o, "authorized");
    c.first_name = get_string(o, "first_name");
    if (auto it = o.find("proxies"); it != o.end() && it->value().is_array())
        c.proxies = it->value().get_array();
    c.next_proxy_id = static_cast<std::int32_t>(get_int(o, "next_proxy_id", 2));
}

// Written to a temporary name and renamed, so a reader finds the old or the new file whole;
// authorized follows the current state, so a write while logging out records the session as ended.
void Engine::write_binlog(Client& c) {
    if (c.binlog_path.empty()) return;
    json::object o;
    o["authorized"] = c.auth == Auth::ready;
    o["user_id"] = c.auth == Auth::ready ? fixture_.me.id : 0;
    o["first_name"] = c.first_name;
    o["proxies"] = c.proxies;
    o["next_proxy_id"] = c.next_proxy_id;
    std::string text = std::string(binlog_magic) + "\n" + json::serialize(o) + "\n";
    std::string temp = c.binlog_path + ".fake-new";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) {
            log(1, c.id, "Can't write " + temp);
            return;
        }
    }
    std::error_code ec;
    fs::rename(temp, c.binlog_path, ec);
    if (ec) log(1, c.id, "Can't write " + c.binlog_path + ": " + ec.message());
}

// Checks the parameters in a fixed order and answers the first failure; on success it picks
// directories and the binlog, restores any stored session, answers ok, replays queued requests,
// then announces connecting and, 5 ms later, ready.
void Engine::set_parameters(Request& r) {
    Client& c = *r.client;
    if (c.parameters_set) {
        answer(r, make_error(400, "Unexpected setTdlibParameters"));
        return;
    }
    const auto& o = r.object;
    if (get_int(o, "api_id") <= 0) {
        answer(r,
               make_error(400, "Valid api_id must be provided. Can be obtained at https://my.telegram.org"));
        return;
    }
    if (get_string(o, "api_hash").empty()) {
        answer(r, make_error(400,
                             "Valid api_hash must be provided. Can be obtained at https://my.telegram.org"));
        return;
    }
    auto blank = [&](const char* key) {
        return get_string(o, key).find_first_not_of(" \t\r\n") == std::string::npos;
    };
    // Fields that are missing, empty or only white space each fail with their own message, checked
    // in this order.
    for (auto [key, message] : {std::pair{"system_language_code", "System language code must be non-empty"},
                                std::pair{"device_model", "Device model must be non-empty"},
                                std::pair{"application_version", "Application version must be non-empty"}}) {
        if (blank(key)) {
            answer(r, make_error(400, message));
            return;
        }
    }
    std::string database = get_string(o, "database_directory");
    // An empty database directory means the current one, and an empty files directory means the
    // database directory.
    if (database.empty()) database = ".";
    std::string files = get_string(o, "files_directory");
    if (files.empty()) files = database;
    std::error_code ec;
    fs::create_directories(database, ec);
    if (ec || !fs::is_directory(database)) {
        answer(r, make_error(400, "Can't init database in the directory \"" + database +
                                      "\": " + (ec ? ec.message() : std::string("not a directory"))));
        return;
    }
    fs::create_directories(files, ec);
    if (ec || !fs::is_directory(files)) {
        answer(r, make_error(400, "Can't init files directory \"" + files +
                                      "\": " + (ec ? ec.message() : std::string("not a directory"))));
        return;
    }
    c.database_directory = database;
    c.files_directory = files;
    // A test data centre session is kept in its own binlog, so test and production sign-ins in one
    // directory do not mix.
    c.binlog_path =
        (fs::path(database) / (get_bool(o, "use_test_dc") ? "td_test.binlog" : "td.binlog")).string();
    bool signed_in = false;
    read_binlog(c, signed_in);
    c.parameters_set = true;
    set_auth(c, signed_in ? Auth::ready : Auth::wait_phone_number);
    // Written also when signed out, so the directory holds a binlog of this form from the first
    // start on.
    write_binlog(c);
    answer(r, make_ok());

    // The queued requests go through handle again, now past the parameters gate, in arrival order;
    // their answers follow the ok just queued.
    auto pending = std::move(c.pending_requests);
    c.pending_requests.clear();
    for (auto& object : pending) {
        Request p;
        p.client = &c;
        p.client_id = c.id;
        p.type = get_string(object, "@type");
        if (auto it = object.find("@extra"); it != object.end()) {
            p.has_extra = true;
            p.extra = it->value();
        }
        p.object = std::move(object);
        handle(p);
    }

    // The connecting state names the proxy when any stored proxy is enabled.
    bool proxy = false;
    for (const auto& p : c.proxies)
        proxy = proxy || get_bool(p.get_object(), "is_enabled");
    json::object connecting = typed("updateConnectionState");
    connecting["state"] = typed(proxy ? "connectionStateConnectingToProxy" : "connectionStateConnecting");
    update(c, connecting);
    int id = c.id;
    // The job looks the client up by id and skips it once the client is closing or closed, since
    // close may come within the 5 ms.
    schedule(5, [this, id](std::unique_lock<std::mutex>&) {
        Client* client = find_client(id);
        if (client == nullptr || client->auth == Auth::closing || client->auth == Auth::closed) return;
        json::object ready = typed("updateConnectionState");
        ready["state"] = typed("connectionStateReady");
        update(*client, ready);
    });
}

// Accepted in any waiting state before sign-in and always moves to waiting for a code; numbers are
// compared by digits only, so "+44 20" matches "4420".
void Engine::set_phone_number(Request& r) {
    Client& c = *r.client;
    if (!(c.auth == Auth::wait_phone_number || c.auth == Auth::wait_code || c.auth == Auth::wait_password ||
          c.auth == Auth::wait_registration)) {
        answer(r, make_error(400, "Call to setAuthenticationPhoneNumber unexpected"));
        return;
    }
    std::string phone = get_string(r.object, "phone_number");
    if (phone.empty()) {
        answer(r, make_error(400, "Phone number can't be empty"));
        return;
    }
    // A number with no digits at all is refused even if the fixture's number has none either.
    if (digits_of(phone).empty() || digits_of(phone) != digits_of(fixture_.sign_in.phone)) {
        answer(r, make_error(400, "PHONE_NUMBER_INVALID"));
        return;
    }
    c.phone = phone;
    set_auth(c, Auth::wait_code);
    answer(r, make_ok());
}

void Engine::check_code(Request& r) {
    Client& c = *r.client;
    if (c.auth != Auth::wait_code) {
        answer(r, make_error(400, "Call to checkAuthenticationCode unexpected"));
        return;
    }
    if (get_string(r.object, "code") != fixture_.sign_in.code) {
        answer(r, make_error(400, "PHONE_CODE_INVALID"));
        return;
    }
    // After the code comes registration when the fixture asks for it, else the password when one
    // is set, else sign-in.
    if (fixture_.sign_in.registration)
        set_auth(c, Auth::wait_registration);
    else if (fixture_.sign_in.password)
        set_auth(c, Auth::wait_password);
    else
        set_auth(c, Auth::ready);
    answer(r, make_ok());
}

void Engine::check_password(Request& r) {
    Client& c = *r.client;
    if (c.auth != Auth::wait_password) {
        answer(r, make_error(400, "Call to checkAuthenticationPassword unexpected"));
        return;
    }
    // Without a fixture password every attempt fails.
    if (!fixture_.sign_in.password || get_string(r.object, "password") != *fixture_.sign_in.password) {
        answer(r, make_error(400, "PASSWORD_HASH_INVALID"));
        return;
    }
    set_auth(c, Auth::ready);
    answer(r, make_ok());
}

void Engine::register_user(Request& r) {
    Client& c = *r.client;
    if (c.auth != Auth::wait_registration) {
        answer(r, make_error(400, "Call to registerUser unexpected"));
        return;
    }
    std::string first_name = get_string(r.object, "first_name");
    // A first name of only white space counts as empty.
    if (first_name.find_first_not_of(" \t\r\n") == std::string::npos) {
        answer(r, make_error(400, "First name can't be empty"));
        return;
    }
    c.first_name = first_name;
    set_auth(c, Auth::ready);
    answer(r, make_ok());
}

// Allowed from the same states as a phone number, but not while a QR link is already pending; ids
// in other_user_ids are checked only when the field is an array.
void Engine::request_qr(Request& r) {
    Client& c = *r.client;
    if (!(c.auth == Auth::wait_phone_number || c.auth == Auth::wait_code || c.auth == Auth::wait_password ||
          c.auth == Auth::wait_registration)) {
        // TDLib refuses a second request while a QR code is pending.
        answer(r, make_error(400, "Call to requestQrCodeAuthentication unexpected"));
        return;
    }
    if (auto it = r.object.find("other_user_ids"); it != r.object.end() && it->value().is_array()) {
        for (const auto& id : it->value().get_array()) {
            if (!id.is_int64() || id.get_int64() <= 0) {
                answer(r, make_error(400, "Invalid user_id among other user_ids"));
                return;
            }
        }
    }
    // Raising the generation stops jobs from any earlier QR request, and link numbering starts
    // again at 1.
    ++c.qr_generation;
    c.qr_link = 1;
    set_auth(c, Auth::wait_qr);
    answer(r, make_ok());
    schedule_qr(c);
}

// Each job captures the client id, generation and link number and does nothing unless the client
// still waits on exactly that link. The renew job moves to the next link, announces it and
// schedules the next round; the confirm job is scheduled only when the link number is the one the
// fixture names.
void Engine::schedule_qr(Client& c) {
    const int id = c.id;
    const std::uint64_t generation = c.qr_generation;
    const int link = c.qr_link;
    const QrSettings& qr = fixture_.sign_in.qr;
    auto still_pending = [this, id, generation, link]() -> Client* {
        Client* client = find_client(id);
        if (client == nullptr || client->qr_generation != generation || client->auth != Auth::wait_qr ||
            client->qr_link != link)
            return nullptr;
        return client;
    };
    schedule(qr.renew_after_ms, [this, still_pending](std::unique_lock<std::mutex>&) {
        Client* client = still_pending();
        if (client == nullptr) return;
        ++client->qr_link;
        set_auth(*client, Auth::wait_qr);
        schedule_qr(*client);
    });
    if (qr.confirm_on_link && *qr.confirm_on_link == link) {
        schedule(qr.confirm_after_ms, [this, still_pending](std::unique_lock<std::mutex>&) {
            Client* client = still_pending();
            if (client == nullptr) return;
            // Raising the generation also stops the renew job still queued for this link.
            ++client->qr_generation;
            // A confirmed QR login skips registration: it asks for the password when one is set,
            // else signs in.
            set_auth(*client, fixture_.sign_in.password ? Auth::wait_password : Auth::ready);
        });
    }
}

// logging_out is set before the binlog is written, so the stored session is marked ended; the ok
// is due at once, so close_client's abort leaves it in place.
void Engine::log_out(Request& r) {
    Client& c = *r.client;
    set_auth(c, Auth::logging_out);
    answer(r, make_ok());
    write_binlog(c);
    close_client(c);
}

void Engine::close(Request& r) {
    // The ok is queued as due now, so abort_queued in close_client keeps it.
    answer(r, make_ok());
    close_client(*r.client);
}

// The client stays in clients_ in the closed state, so later requests get "Request aborted" from
// handle. Its downloads stop, their waiters and any queued requests are aborted, and the two state
// updates follow.
void Engine::close_client(Client& c) {
    // Stops any scheduled QR renew or confirm job.
    ++c.qr_generation;
    abort_queued(c);
    for (auto& [id, f] : c.files) {
        (void)id;
        f.active = false;
        fail_waiters(c, f, 500, "Request aborted");
        // Only this pointer is released; a download step still writing keeps the descriptor until
        // it ends, then finds the client closed and stops.
        f.fd.reset();
    }
    for (auto& object : c.pending_requests) {
        bool has_extra = object.contains("@extra");
        answer_to(c.id, has_extra, has_extra ? object["@extra"] : json::value(),
                  make_error(500, "Request aborted"));
    }
    c.pending_requests.clear();
    // Closing keeps the stored session (td.binlog) as it is: only logOut ends it.
    set_auth(c, Auth::closing);
    set_auth(c, Auth::closed);
}

// ---------------------------------------------------------------------------
// proxies

std::string Engine::check_proxy(const json::object* proxy) {
    // Gives the first problem as text, or an empty string when the proxy is acceptable.
    if (proxy == nullptr) return "Proxy must be non-empty";
    std::string server = get_string(*proxy, "server");
    if (server.empty()) return "Server name can't be empty";
    if (server.size() > 255) return "Server name is too long";
    auto port = get_int(*proxy, "port");
    if (port <= 0 || port > 65535) return "Wrong port number";
    if (get_object(*proxy, "type") == nullptr) return "Proxy type must be non-empty";
    return {};
}

void Engine::add_proxy(Request& r) {
    Client& c = *r.client;
    const json::object* proxy = get_object(r.object, "proxy");
    if (std::string error = check_proxy(proxy); !error.empty()) {
        answer(r, make_error(400, error));
        return;
    }
    // Enabling the new proxy first disables the others, so at most one is enabled.
    bool enable = get_bool(r.object, "enable");
    if (enable)
        for (auto& p : c.proxies)
            p.get_object()["is_enabled"] = false;
    json::object added = typed("addedProxy");
    added["id"] = c.next_proxy_id++;
    added["last_used_date"] = 0;
    added["is_enabled"] = enable;
    added["comment"] = get_string(r.object, "comment");
    std::vector<std::string> ignored;
    // The stored proxy is the request's one passed through Schema::complete_object under the type
    // proxy.
    added["proxy"] = Schema::get().complete_object(*proxy, "proxy", "proxy", ignored);
    c.proxies.push_back(added);
    write_binlog(c);
    answer(r, added);
}

void Engine::edit_proxy(Request& r) {
    Client& c = *r.client;
    auto id = get_int(r.object, "proxy_id");
    const json::object* proxy = get_object(r.object, "proxy");
    if (std::string error = check_proxy(proxy); !error.empty()) {
        answer(r, make_error(400, error));
        return;
    }
    // The id is matched by integer value; an id found nowhere gets the error below, after the
    // proxy itself was checked.
    for (auto& p : c.proxies) {
        auto& o = p.get_object();
        if (get_int(o, "id") != id) continue;
        bool enable = get_bool(r.object, "enable");
        if (enable)
            for (auto& q : c.proxies)
                q.get_object()["is_enabled"] = false;
        o["is_enabled"] = enable;
        o["comment"] = get_string(r.object, "comment");
        std::vector<std::string> ignored;
        o["proxy"] = Schema::get().complete_object(*proxy, "proxy", "proxy", ignored);
        write_binlog(c);
        answer(r, o);
        return;
    }
    answer(r, make_error(400, "Unknown proxy identifier"));
}

// The id is checked first, so an unknown id changes nothing; otherwise exactly the matching proxy
// ends up enabled.
void Engine::enable_proxy(Request& r) {
    Client& c = *r.client;
    auto id = get_int(r.object, "proxy_id");
    bool found = false;
    for (auto& p : c.proxies)
        found = found || get_int(p.get_object(), "id") == id;
    if (!found) {
        answer(r, make_error(400, "Unknown proxy identifier"));
        return;
    }
    for (auto& p : c.proxies)
        p.get_object()["is_enabled"] = get_int(p.get_object(), "id") == id;
    write_binlog(c);
    answer(r, make_ok());
}

void Engine::disable_proxy(Request& r) {
    Client& c = *r.client;
    for (auto& p : c.proxies)
        p.get_object()["is_enabled"] = false;
    write_binlog(c);
    answer(r, make_ok());
}

void Engine::remove_proxy(Request& r) {
    Client& c = *r.client;
    auto id = get_int(r.object, "proxy_id");
    for (auto it = c.proxies.begin(); it != c.proxies.end(); ++it) {
        if (get_int(it->get_object(), "id") == id) {
            c.proxies.erase(it);
            write_binlog(c);
            answer(r, make_ok());
            return;
        }
    }
    answer(r, make_error(400, "Unknown proxy identifier"));
}

// ---------------------------------------------------------------------------
// chats and messages

const Channel* Engine::known_channel(Request& r, std::int64_t chat_id) {
    // Answers the error itself, so callers only return on null; a channel in the fixture stays
    // unknown to a client until it resolves it.
    const Channel* channel = fixture_.channel(chat_id);
    if (channel == nullptr || r.client->known_chats.count(chat_id) == 0) {
        answer(r, make_error(400, "Chat not found"));
        return nullptr;
    }
    return channel;
}

// Dots are removed, then one leading @, then the name is lowercased, so "@My.Channel" is looked up
// as "mychannel". A name not in the fixture fails as not occupied when its form is valid and as
// invalid otherwise.
void Engine::search_public_chat(Request& r) {
    Client& c = *r.client;
    std::string username = get_string(r.object, "username");
    std::string cleaned;
    for (char ch : username)
        if (ch != '.') cleaned += ch;
    if (!cleaned.empty() && cleaned[0] == '@') cleaned.erase(0, 1);
    cleaned = ascii_lower(cleaned);
    if (cleaned.empty()) {
        answer(r, make_error(400, "Username is invalid"));
        return;
    }
    auto it = fixture_.channels.find(cleaned);
    if (it == fixture_.channels.end()) {
        answer(r, make_error(400, valid_username(cleaned) ? "USERNAME_NOT_OCCUPIED" : "USERNAME_INVALID"));
        return;
    }
    const Channel& channel = it->second;
    // A channel whose fixture failure is on resolve answers that error, after the channel's delay.
    if (channel.fail && channel.fail->on == "resolve") {
        answer(r, make_error(channel.fail->code, channel.fail->message), channel.delay_ms);
        return;
    }
    // Only the first successful resolve for a client sends the supergroup and the new chat, with
    // the channel's delay and before the answer.
    if (c.known_chats.insert(channel.chat_id).second) {
        json::object sg = typed("updateSupergroup");
        sg["supergroup"] = channel.supergroup;
        update(c, sg, channel.delay_ms);
        json::object chat = typed("updateNewChat");
        chat["chat"] = channel.chat;
        update(c, chat, channel.delay_ms);
    }
    answer(r, channel.chat, channel.delay_ms);
}

json::object Engine::message_object(Client& c, const FixtureMessage& m) {
    // The fixture message is copied, so decorating it never changes the fixture.
    json::value v = m.object;
    decorate_files(c, v);
    return std::move(v.get_object());
}

// Walks arrays and objects and replaces each file object whose id the fixture knows with this
// client's current view of that file; this also marks the file seen and may place a local file.
void Engine::decorate_files(Client& c, json::value& value) {
    if (value.is_array()) {
        for (auto& v : value.get_array())
            decorate_files(c, v);
        return;
    }
    if (!value.is_object()) return;
    auto& o = value.get_object();
    if (o.contains("@type") && o["@type"] == "file") {
        auto id = static_cast<std::int32_t>(get_int(o, "id"));
        if (file_spec(id) != nullptr) value = file_object(c, id);
        return;
    }
    for (auto& kv : o)
        decorate_files(c, kv.value());
}

void Engine::search_chat_messages(Request& r) {
    Client& c = *r.client;
    const json::object& o = r.object;
    const Channel* channel = known_channel(r, get_int(o, "chat_id"));
    if (channel == nullptr) return;
    if (channel->fail && channel->fail->on == "search") {
        answer(r, make_error(channel->fail->code, channel->fail->message), channel->delay_ms);
        return;
    }
    // The limit must be positive and is capped at 100; the offset must be between -limit + 1 and
    // 0.
    std::int64_t limit = get_int(o, "limit");
    std::int64_t offset = get_int(o, "offset");
    std::int64_t from = get_int(o, "from_message_id");
    if (limit <= 0) {
        answer(r, make_error(400, "Parameter limit must be positive"));
        return;
    }
    if (limit > 100) limit = 100;
    if (offset > 0) {
        answer(r, make_error(400, "Parameter offset must be non-positive"));
        return;
    }
    if (offset <= -limit) {
        answer(r, make_error(400, "Parameter limit must be greater than -offset"));
        return;
    }
    // Filters: the ones that make sense for a channel's media; others are not modelled.
    std::string filter;
    if (const json::object* f = get_object(o, "filter")) filter = get_string(*f, "@type");
    static const std::map<std::string, std::vector<std::string>> filters = {
        {"", {}},
        {"searchMessagesFilterEmpty", {}},
        {"searchMessagesFilterPhoto", {"messagePhoto"}},
        {"searchMessagesFilterVideo", {"messageVideo"}},
        {"searchMessagesFilterPhotoAndVideo", {"messagePhoto", "messageVideo"}},
        {"searchMessagesFilterDocument", {"messageDocument"}},
        {"searchMessagesFilterAnimation", {"messageAnimation"}},
    };
    auto filter_it = filters.find(filter);
    if (filter_it == filters.end()) {
        log(2, c.id, "Unsupported search filter: " + filter);
        answer(r, make_error(400, "fake: unsupported search filter " + filter));
        return;
    }
    // A topic, or a sender other than the channel itself, matches nothing, so such searches return
    // an empty page.
    bool any_topic = get_object(o, "topic_id") == nullptr;
    bool any_sender = true;
    bool channel_sender = true;
    if (const json::object* sender = get_object(o, "sender_id")) {
        any_sender = false;
        channel_sender = get_string(*sender, "@type") == "messageSenderChat" &&
                         get_int(*sender, "chat_id") == channel->chat_id;
    }
    std::string query = ascii_lower(get_string(o, "query"));
    std::vector<const FixtureMessage*> matches;
    if (any_topic && (any_sender || channel_sender)) {
        for (const auto& m : channel->messages) {
            if (!query.empty() && m.search_text.find(query) == std::string::npos) continue;
            const auto& allowed = filter_it->second;
            if (!allowed.empty() &&
                std::find(allowed.begin(), allowed.end(), m.content_type) == allowed.end())
                continue;
            matches.push_back(&m);
        }
    }
    // Newest first; results older than from_message_id (all when it is 0),
    // moved towards newer ones by a negative offset.
    std::int64_t start = 0;
    // The skip loop expects messages newest first. With matches 50, 40, 30, 20, 10 and
    // from_message_id 30, start is 3; offset -1 brings it back to 2, so a limit of 2 returns 30
    // and 20.
    if (from != 0) {
        while (start < static_cast<std::int64_t>(matches.size()) && matches[start]->id >= from)
            ++start;
    }
    start += offset;
    if (start < 0) start = 0;
    // The page holds at most search_page_limit messages, so a limit of 50 still returns 20.
    std::int64_t count = std::min(limit, search_page_limit);
    json::array messages;
    std::int64_t end = std::min<std::int64_t>(start + count, static_cast<std::int64_t>(matches.size()));
    for (std::int64_t i = start; i < end; ++i)
        messages.push_back(message_object(c, *matches[i]));
    json::object found = typed("foundChatMessages");
    found["total_count"] = static_cast<std::int64_t>(matches.size());
    found["messages"] = messages;
    // Points at the last message returned when more follow; it is 0 when the page reaches the end
    // or is empty.
    found["next_from_message_id"] = end < static_cast<std::int64_t>(matches.size()) && end > start
                                        ? matches[end - 1]->id
                                        : std::int64_t{0};
    answer(r, found, channel->delay_ms);
}

void Engine::get_message(Request& r) {
    Client& c = *r.client;
    const Channel* channel = known_channel(r, get_int(r.object, "chat_id"));
    if (channel == nullptr) return;
    if (channel->fail && channel->fail->on == "get") {
        answer(r, make_error(channel->fail->code, channel->fail->message), channel->delay_ms);
        return;
    }
    // A message id the channel does not have gives 404, after the channel's delay.
    const FixtureMessage* m = channel->message(get_int(r.object, "message_id"));
    if (m == nullptr) {
        answer(r, make_error(404, "Not Found"), channel->delay_ms);
        return;
    }
    answer(r, message_object(c, *m), channel->delay_ms);
}

void Engine::get_messages(Request& r) {
    Client& c = *r.client;
    const Channel* channel = known_channel(r, get_int(r.object, "chat_id"));
    if (channel == nullptr) return;
    if (channel->fail && channel->fail->on == "get") {
        answer(r, make_error(channel->fail->code, channel->fail->message), channel->delay_ms);
        return;
    }
    json::array list;
    if (auto it = r.object.find("message_ids"); it != r.object.end() && it->value().is_array()) {
        for (const auto& id : it->value().get_array()) {
            // Ids that are not int64 or not in the channel give null entries, and total_count
            // counts those too.
            const FixtureMessage* m = channel->message(id.is_int64() ? id.get_int64() : 0);
            if (m == nullptr)
                list.push_back(nullptr);
            else
                list.push_back(message_object(c, *m));
        }
    }
    json::object messages = typed("messages");
    messages["total_count"] = static_cast<std::int64_t>(list.size());
    messages["messages"] = list;
    answer(r, messages, channel->delay_ms);
}

void Engine::get_chat(Request& r) {
    const Channel* channel = known_channel(r, get_int(r.object, "chat_id"));
    if (channel == nullptr) return;
    answer(r, channel->chat, channel->delay_ms);
}

void Engine::open_or_close_chat(Request& r) {
    const Channel* channel = known_channel(r, get_int(r.object, "chat_id"));
    if (channel == nullptr) return;
    answer(r, make_ok(), channel->delay_ms);
}

// ---------------------------------------------------------------------------
// files

const FileSpec* Engine::file_spec(std::int32_t id) const {
    auto it = fixture_.files.find(id);
    return it == fixture_.files.end() ? nullptr : &it->second;
}

// Counts the ready parts in a row from the part holding offset and measures from offset itself:
// with part_size 100, size 250, parts 0 and 1 ready and offset 30, the prefix ends at 200 and the
// result is 170.
std::int64_t Engine::prefix_size(const FileSpec& source_file, const LocalFile& f, std::int64_t offset) const {
    if (offset >= source_file.size) return 0;
    if (f.completed) return source_file.size - offset;
    std::int64_t part = offset / source_file.part_size;
    std::int64_t parts = static_cast<std::int64_t>(f.ready.size());
    std::int64_t end_part = part;
    while (end_part < parts && f.ready[end_part])
        ++end_part;
    std::int64_t end = std::min(source_file.size, end_part * source_file.part_size);
    return end > offset ? end - offset : 0;
}

bool Engine::range_ready(const FileSpec& source_file, const LocalFile& f, std::int64_t offset,
                         std::int64_t limit) const {
    // A limit of 0 means up to the end of the file; with the example above, offset 30 and limit
    // 100 want 100 bytes and 170 are there, so the range is ready.
    if (f.completed || offset >= source_file.size) return true;
    std::int64_t want = limit == 0 ? source_file.size - offset : std::min(limit, source_file.size - offset);
    return prefix_size(source_file, f, offset) >= want;
}

namespace {

// Copies bytes [offset, offset + count) of a file source into fd at the same
// offset inside the kernel, so that the stand-in costs a benchmark as little
// as the machine allows. Gives false when the kernel cannot copy between the
// two files, before anything was copied.
bool copy_in_kernel(const FileSpec& source_file, int source, int fd, std::int64_t offset, std::int64_t count,
                    std::string& error) {
    // Returns false only when the very first call fails with EXDEV, EINVAL or EOPNOTSUPP, so the
    // buffered copy can take over with nothing written yet. Any other failure sets error and
    // returns true, so no second copy is tried; a zero return means the source ended early.
    loff_t from = offset, to = offset;
    for (std::int64_t done = 0; done < count;) {
        ssize_t n = ::copy_file_range(source, &from, fd, &to, static_cast<std::size_t>(count - done), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && done == 0 && (errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP)) return false;
        if (n <= 0) {
            error = n == 0 ? "short read from " + source_file.source
                           : std::string("can't write the downloaded part: ") + std::strerror(errno);
            return true;
        }
        done += n;
    }
    return true;
}

// The same through a buffer: generated bytes, or a file the kernel cannot copy.
void copy_through_buffer(const FileSpec& source_file, int source, int fd, std::int64_t offset,
                         std::int64_t count, std::string& error) {
    // One 1 MiB buffer per thread, so the writer threads never share one.
    static thread_local std::vector<unsigned char> buffer(1 << 20);
    const auto chunk = static_cast<std::int64_t>(buffer.size());
    for (std::int64_t done = 0; done < count;) {
        std::int64_t n = std::min(chunk, count - done);
        if (source_file.generated) {
            // Generated bytes depend on the seed and the absolute offset, so parts written in any
            // order make the same file.
            generate_bytes(source_file.seed, static_cast<std::uint64_t>(offset + done),
                           static_cast<std::size_t>(n), buffer.data());
        } else if (::pread(source, buffer.data(), static_cast<std::size_t>(n), offset + done) != n) {
            error = "short read from " + source_file.source;
            return;
        }
        for (std::int64_t written = 0; written < n;) {
            ssize_t w = ::pwrite(fd, buffer.data() + written, static_cast<std::size_t>(n - written),
                                 offset + done + written);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                error = std::string("can't write the downloaded part: ") + std::strerror(errno);
                return;
            }
            written += w;
        }
        done += n;
    }
}

// Writes bytes [offset, offset + count) of the file into fd at the same offset.
bool write_range(const FileSpec& source_file, int fd, std::int64_t offset, std::int64_t count,
                 std::string& error) {
    // Each call opens the source file itself, so parts written at once on different threads do not
    // share a descriptor.
    if (source_file.generated) {
        copy_through_buffer(source_file, -1, fd, offset, count, error);
        return error.empty();
    }
    int source = ::open(source_file.source.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0) {
        error = "can't open " + source_file.source + ": " + std::strerror(errno);
        return false;
    }
    if (!copy_in_kernel(source_file, source, fd, offset, count, error))
        copy_through_buffer(source_file, source, fd, offset, count, error);
    ::close(source);
    return error.empty();
}

// Takes the text from the last dot; a name with no dot, one starting with its only dot or an
// ending longer than ten characters counting the dot has none. "clip.mp4" gives ".mp4".
std::string extension_of(const std::string& name) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.size() - dot > 10) return {};
    return name.substr(dot);
}

// Slashes, backslashes and NULs become underscores, and "." or ".." become "_", so the name stays
// one entry inside its folder.
std::string safe_name(const std::string& name) {
    std::string out;
    for (char ch : name)
        out += (ch == '/' || ch == '\\' || ch == '\0') ? '_' : ch;
    if (out == "." || out == "..") out = "_";
    return out;
}

// A free name for a whole file in the folder of its kind.
fs::path place_of_whole_file(const Client& c, const FileSpec& source_file) {
    fs::path dir = fs::path(c.files_directory) / source_file.directory;
    std::error_code ec;
    fs::create_directories(dir, ec);
    std::string base =
        source_file.file_name.empty() ? std::to_string(source_file.id) : safe_name(source_file.file_name);
    fs::path target = dir / base;
    // Taken names get a number before the extension: when "clip.mp4" exists, "clip_1.mp4" is
    // tried, then "clip_2.mp4".
    for (int n = 1; fs::exists(target); ++n) {
        std::string ext = extension_of(base);
        target = dir / (base.substr(0, base.size() - ext.size()) + "_" + std::to_string(n) + ext);
    }
    return target;
}

// A file the fixture marks as local is in the client's files folder whole
// from the moment the client first sees it, as a file TDLib downloaded before.
void place_local_file(const Client& c, const FileSpec& source_file, LocalFile& f) {
    // A hard link to the source is tried first; generated files and failed links are written out
    // whole. If writing fails the copy is removed and f is left untouched, so the file just starts
    // out not local.
    fs::path target = place_of_whole_file(c, source_file);
    std::error_code ec;
    if (!source_file.generated) fs::create_hard_link(source_file.source, target, ec);
    if (source_file.generated || ec) {
        int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::string error;
        bool written = fd >= 0 && write_range(source_file, fd, 0, source_file.size, error);
        if (fd >= 0) ::close(fd);
        if (!written) {
            fs::remove(target, ec);
            return; // then it is simply not local
        }
    }
    f.path = target.string();
    const std::int64_t parts = (source_file.size + source_file.part_size - 1) / source_file.part_size;
    f.ready.assign(static_cast<std::size_t>(parts), 1);
    f.ready_bytes = source_file.size;
    f.completed = true;
}

} // namespace

// The first call for a file in a client marks it seen and places it when the fixture marks it
// local; the object then reflects that client's LocalFile.
json::object Engine::file_object(Client& c, std::int32_t id) {
    const FileSpec& source_file = *file_spec(id);
    LocalFile& f = c.files[id];
    if (!f.seen && source_file.local) place_local_file(c, source_file, f);
    f.seen = true;
    json::object local = typed("localFile");
    local["path"] = f.path;
    local["can_be_downloaded"] = true;
    local["can_be_deleted"] = !f.path.empty();
    local["is_downloading_active"] = f.active;
    local["is_downloading_completed"] = f.completed;
    local["download_offset"] = f.offset;
    // The prefix is measured from the current download offset, not from the start of the file.
    local["downloaded_prefix_size"] = prefix_size(source_file, f, f.offset);
    local["downloaded_size"] = f.completed ? source_file.size : f.ready_bytes;
    json::object remote = typed("remoteFile");
    remote["id"] = "fake-remote-file-" + std::to_string(id);
    remote["unique_id"] = "fake-unique-" + std::to_string(id);
    remote["is_uploading_active"] = false;
    remote["is_uploading_completed"] = true;
    remote["uploaded_size"] = source_file.size;
    json::object file = typed("file");
    file["id"] = id;
    file["size"] = source_file.size;
    file["expected_size"] = source_file.size;
    file["local"] = local;
    file["remote"] = remote;
    return file;
}

void Engine::file_updated(Client& c, std::int32_t file_id) {
    // Clients get updates only for files they have been shown.
    if (!c.files[file_id].seen) return;
    json::object u = typed("updateFile");
    u["file"] = file_object(c, file_id);
    update(c, u);
}

void Engine::get_file(Request& r) {
    Client& c = *r.client;
    auto id = static_cast<std::int32_t>(get_int(r.object, "file_id"));
    // Indexing files creates an unseen entry; the file stays not found until a message has shown
    // it to this client.
    if (file_spec(id) == nullptr || !c.files[id].seen) {
        answer(r, make_error(404, "Not Found"));
        return;
    }
    answer(r, file_object(c, id));
}

void Engine::fail_waiters(Client& c, LocalFile& f, int code, const std::string& message) {
    // The list is taken out before answering, so f.waiters is empty whatever the answers do.
    auto waiters = std::move(f.waiters);
    f.waiters.clear();
    for (auto& w : waiters)
        answer_to(c.id, w.has_extra, w.extra, make_error(code, message));
}

// Answers each waiter whose range is on disk with the file object, fails the rest when the
// download has ended, and keeps the others waiting.
void Engine::finish_waiters(Client& c, std::int32_t file_id, bool download_ended) {
    const FileSpec& source_file = *file_spec(file_id);
    LocalFile& f = c.files[file_id];
    std::vector<Waiter> still;
    for (auto& w : f.waiters) {
        if (range_ready(source_file, f, w.offset, w.limit)) {
            answer_to(c.id, w.has_extra, w.extra, file_object(c, file_id));
        } else if (download_ended) {
            answer_to(c.id, w.has_extra, w.extra,
                      make_error(400, "File download has failed or was canceled"));
        } else {
            still.push_back(std::move(w));
        }
    }
    f.waiters = std::move(still);
}

// Checks priority, offset, limit and the file in that order; priority is used only for that check.
// Then it counts the call, sets the file's one download window, and either answers or queues a
// waiter before scheduling a step.
void Engine::download_file(Request& r) {
    Client& c = *r.client;
    const json::object& o = r.object;
    auto id = static_cast<std::int32_t>(get_int(o, "file_id"));
    auto priority = get_int(o, "priority");
    auto offset = get_int(o, "offset");
    auto limit = get_int(o, "limit");
    bool synchronous = get_bool(o, "synchronous");
    if (priority < 1 || priority > 32) {
        answer(r, make_error(400, "Download priority must be between 1 and 32"));
        return;
    }
    if (offset < 0) {
        answer(r, make_error(400, "Download offset must be non-negative"));
        return;
    }
    if (limit < 0) {
        answer(r, make_error(400, "Download limit must be non-negative"));
        return;
    }
    const FileSpec* source_file = file_spec(id);
    if (source_file == nullptr || !c.files[id].seen) {
        answer(r, make_error(400, "Invalid file identifier"));
        return;
    }
    LocalFile& f = c.files[id];
    FileStats& stats = file_stats_[id];
    ++stats.download_calls;
    // Counts the bytes asked for inside the file: size 1000 with offset 200 asks for 800 when the
    // limit is 0 and for 500 when it is 500; an offset at or past the end asks for none.
    if (offset < source_file->size)
        stats.bytes_requested +=
            limit == 0 ? source_file->size - offset : std::min(limit, source_file->size - offset);

    // TDLib keeps one download window per file: a request with another offset
    // or limit ends the synchronous requests waiting on the old one.
    bool window_moved = f.offset != offset || f.limit != limit;
    if (window_moved && !f.waiters.empty()) {
        stats.canceled_by_another += static_cast<std::int64_t>(f.waiters.size());
        fail_waiters(c, f, 200, "Canceled by another downloadFile request");
    }
    f.offset = offset;
    f.limit = limit;
    // A completed file is answered at once, even for a synchronous request.
    if (f.completed) {
        answer(r, file_object(c, id));
        return;
    }
    // A synchronous request gets no answer now; finish_waiters answers it once its range is on
    // disk or the download ends.
    if (synchronous) {
        Waiter w;
        w.has_extra = r.has_extra;
        w.extra = r.extra;
        w.offset = offset;
        w.limit = limit;
        f.waiters.push_back(std::move(w));
    }
    bool was_active = f.active;
    f.active = true;
    if (!synchronous) answer(r, file_object(c, id));
    // An update follows when a download starts or its window moves, not on every repeated call.
    if (!was_active || window_moved) file_updated(c, id);
    // Queues the next step after the file's part delay, unless one is already queued.
    schedule_step(c, id, source_file->part_delay_ms);
}

void Engine::schedule_step(Client& c, std::int32_t file_id, std::int64_t delay_ms) {
    LocalFile& f = c.files[file_id];
    if (f.step_scheduled) return;
    f.step_scheduled = true;
    int client_id = c.id;
    schedule(delay_ms, [this, client_id, file_id](std::unique_lock<std::mutex>& lock) {
        download_step(lock, client_id, file_id);
    });
}

// The client is looked up again by id because the step runs later; the queued flag is cleared
// first so this step can schedule the next one.
void Engine::download_step(std::unique_lock<std::mutex>& lock, int client_id, std::int32_t file_id) {
    Client* c = find_client(client_id);
    if (c == nullptr || c->auth == Auth::closing || c->auth == Auth::closed) return;
    const FileSpec& source_file = *file_spec(file_id);
    LocalFile& f = c->files[file_id];
    f.step_scheduled = false;
    if (!f.active || f.completed) return;
    const std::int64_t part_size = source_file.part_size;
    const std::int64_t parts = (source_file.size + part_size - 1) / part_size;
    // The part list is sized on the first step and kept across later ones.
    if (static_cast<std::int64_t>(f.ready.size()) != parts)
        f.ready.assign(static_cast<std::size_t>(parts), 0);

    // The parts still to fetch, in the order TDLib fetches them: from the part
    // holding the offset to the end of the window; without a limit, on to the
    // end of the file and then round from its start, so the file completes.
    std::vector<std::int64_t> missing;
    // With no limit, parts are taken from the offset's part round to it again: with 5 parts and
    // the offset in part 3, the order is 3, 4, 0, 1, 2, skipping parts already on disk.
    const std::int64_t first = std::min(f.offset, source_file.size) / part_size;
    if (f.limit == 0) {
        for (std::int64_t k = 0; k < parts; ++k) {
            std::int64_t p = (first + k) % parts;
            if (!f.ready[p]) missing.push_back(p);
        }
    } else {
        // With a limit, only parts overlapping the window count: with part_size 100, offset 150
        // and limit 200, the window ends at 350 and parts 1, 2 and 3 are wanted.
        const std::int64_t end = std::min(source_file.size, f.offset + f.limit);
        for (std::int64_t p = first; p * part_size < end; ++p)
            if (!f.ready[p]) missing.push_back(p);
    }
    // An empty file has no parts and passes on; the all-parts check below then holds at once, so
    // it completes with an empty temp file.
    if (missing.empty() && parts > 0) {
        // The window is on disk already: the download stops.
        f.active = false;
        finish_waiters(*c, file_id, true);
        file_updated(*c, file_id);
        return;
    }
    // One part per step when parts take time; otherwise the parts in a row from
    // the window's start, up to 16 MiB and not past the wrap to the file's
    // start, so that a waiting request is answered as soon as its range is there.
    std::vector<std::int64_t> batch;
    // With a part delay each step writes one part. Otherwise it takes consecutive parts up to 16
    // MiB and stops at the wrap to the file's start, so waiters near the offset are answered
    // early. The first part is always taken, even when it alone is larger.
    constexpr std::int64_t max_step_bytes = 16 << 20;
    for (std::int64_t p : missing) {
        if (!batch.empty() && (source_file.part_delay_ms > 0 || p < batch.back() ||
                               static_cast<std::int64_t>(batch.size() + 1) * part_size > max_step_bytes))
            break;
        batch.push_back(p);
    }

    // The partial file lives in files_directory/temp, as TDLib's does.
    if (!f.fd) {
        // The temp file is opened once per download and kept in f.fd across steps; a new one is
        // created after a delete.
        fs::path dir = fs::path(c->files_directory) / "temp";
        std::error_code ec;
        fs::create_directories(dir, ec);
        std::string path = (dir / (std::to_string(file_id) + "_" + std::to_string(++f.temp_counter) +
                                   extension_of(source_file.file_name)))
                               .string();
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // Failing to create the temp file ends the download: waiters whose range is not there are
        // failed and the client is told.
        if (fd < 0) {
            log(1, c->id, "Can't create " + path + ": " + std::strerror(errno));
            f.active = false;
            finish_waiters(*c, file_id, true);
            file_updated(*c, file_id);
            return;
        }
        f.fd = std::make_shared<Fd>();
        f.fd->fd = fd;
        f.path = path;
    }
    // The descriptor, generation and file description are copied before mu_ is released; the
    // writes below use only these copies.
    std::shared_ptr<Fd> fd = f.fd;
    const std::uint64_t generation = f.generation;
    const FileSpec spec_copy = source_file;

    // The bytes are written without the lock, so that requests go on meanwhile.
    lock.unlock();
    // Each part reports into its own string, so the writer threads share no result.
    std::vector<std::string> errors(batch.size());
    writers_->run(batch.size(), [&](std::size_t i) {
        std::int64_t begin = batch[i] * part_size;
        write_range(spec_copy, fd->fd, begin, std::min(part_size, spec_copy.size - begin), errors[i]);
    });
    std::string error;
    std::vector<std::int64_t> written;
    std::int64_t bytes = 0;
    // Only parts written without error count towards the bytes and the ready list.
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (!errors[i].empty()) {
            if (error.empty()) error = errors[i];
            continue;
        }
        written.push_back(batch[i]);
        bytes += std::min(part_size, spec_copy.size - batch[i] * part_size);
    }
    lock.lock();

    // The client is found again after the lock comes back; it may have closed while the parts were
    // written.
    c = find_client(client_id);
    if (c == nullptr || c->auth == Auth::closing || c->auth == Auth::closed) return;
    LocalFile& g = c->files[file_id];
    // A delete meanwhile raised the generation, so what this step wrote is not recorded.
    if (g.generation != generation) return; // deleted meanwhile
    file_stats_[file_id].bytes_written += bytes;
    stats_dirty_ = true;
    // Parts written without error are marked ready even when another part of the batch failed.
    for (std::int64_t p : written) {
        if (!g.ready[p]) {
            g.ready[p] = 1;
            g.ready_bytes += std::min(part_size, source_file.size - p * part_size);
        }
    }
    if (!error.empty()) {
        log(1, c->id, "Download of file " + std::to_string(file_id) + " failed: " + error);
        g.active = false;
        finish_waiters(*c, file_id, true);
        file_updated(*c, file_id);
        return;
    }
    // Once every part is there the descriptor is released and the temp file is renamed into the
    // folder of its kind; if the rename fails the temp path is kept, but the file still counts as
    // completed.
    if (std::all_of(g.ready.begin(), g.ready.end(), [](char r) { return r != 0; })) {
        // TDLib moves a finished download out of temp/ into the folder of its kind.
        g.fd.reset();
        fs::path target = place_of_whole_file(*c, source_file);
        std::error_code ec;
        fs::rename(g.path, target, ec);
        if (!ec) g.path = target.string();
        g.completed = true;
        g.active = false;
    } else if (g.limit != 0 && range_ready(source_file, g, g.offset, g.limit)) {
        g.active = false; // the window is complete: the download stops
    }
    // Waiters whose range is there are answered; once the download has stopped, the others are
    // failed.
    finish_waiters(*c, file_id, !g.active);
    if (g.active) schedule_step(*c, file_id, source_file.part_delay_ms);
    file_updated(*c, file_id);
}

// Gives the prefix on disk from the offset without starting any download; an offset at or past the
// end gives 0.
void Engine::get_downloaded_prefix_size(Request& r) {
    Client& c = *r.client;
    auto id = static_cast<std::int32_t>(get_int(r.object, "file_id"));
    auto offset = get_int(r.object, "offset");
    if (offset < 0) {
        answer(r, make_error(400, "Parameter offset must be non-negative"));
        return;
    }
    const FileSpec* source_file = file_spec(id);
    if (source_file == nullptr || !c.files[id].seen) {
        answer(r, make_error(400, "Unknown file ID"));
        return;
    }
    ++file_stats_[id].prefix_calls;
    json::object s = typed("fileDownloadedPrefixSize");
    s["size"] = prefix_size(*source_file, c.files[id], offset);
    answer(r, s);
}

void Engine::cancel_download_file(Request& r) {
    Client& c = *r.client;
    auto id = static_cast<std::int32_t>(get_int(r.object, "file_id"));
    // Unknown or unseen files still get ok. With only_if_pending an active download keeps running;
    // a cancel leaves the queued step, which finds the download inactive and stops.
    if (file_spec(id) != nullptr && c.files[id].seen) {
        LocalFile& f = c.files[id];
        ++file_stats_[id].cancel_calls;
        bool only_if_pending = get_bool(r.object, "only_if_pending");
        if (f.active && !only_if_pending) {
            f.active = false;
            finish_waiters(c, id, true);
            file_updated(c, id);
        }
    }
    answer(r, make_ok());
}

// Removes what is on disk and resets the file to nothing downloaded while keeping it seen, so the
// client can download it again. The raised generation makes a step now writing drop its results,
// and waiting requests fail.
void Engine::drop_local_file(Client& c, std::int32_t file_id, LocalFile& f) {
    if (!f.path.empty()) {
        std::error_code ec;
        fs::remove(f.path, ec);
    }
    f.fd.reset();
    f.path.clear();
    f.ready.assign(f.ready.size(), 0);
    f.ready_bytes = 0;
    f.completed = false;
    f.active = false;
    ++f.generation;
    fail_waiters(c, f, 400, "File download has failed or was canceled");
    (void)file_id;
}

void Engine::delete_file(Request& r) {
    Client& c = *r.client;
    auto id = static_cast<std::int32_t>(get_int(r.object, "file_id"));
    if (file_spec(id) != nullptr && c.files.count(id) != 0 && c.files[id].seen) {
        ++file_stats_[id].delete_calls;
        LocalFile& f = c.files[id];
        // An update is sent only when there was a file on disk or a download under way.
        bool had = !f.path.empty() || f.active;
        drop_local_file(c, id, f);
        if (had) file_updated(c, id);
    }
    answer(r, make_ok());
}

} // namespace

// The C-level entry points, each forwarding to the one Engine.
int create_client_id() { return Engine::instance().create_client(); }
void send(int client_id, const char* request) { Engine::instance().send(client_id, request); }
const char* receive(double timeout) { return Engine::instance().receive(timeout); }
const char* execute(const char* request) { return Engine::instance().execute(request); }
void set_log_message_callback(int max_verbosity_level, LogCallback callback) {
    Engine::instance().set_log_callback(max_verbosity_level, callback);
}

} // namespace fake_tdjson
