// The stand-in's engine: its clients, their state, and the queues that hand
// out answers and updates when they are due. Private to the stand-in; the
// engine_*.cpp files implement its parts (core and dispatch, logging,
// authorization, the stored session, the connection, proxies, chats and
// messages, files).
#pragma once

#include "engine.hpp"
#include "fixture.hpp"
#include "json_util.hpp"
#include "part_writers.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace fake_tdjson {

using Clock = std::chrono::steady_clock;

inline constexpr const char* tdlib_version = "1.8.67";
inline constexpr const char* tdlib_commit_hash = "GITDIR-NOTFOUND"; // what the prebuilt 1.8.67 reports
// NetQueryDelayer::delay waits out a FLOOD_WAIT_N and resends while the total
// wait stays within the query's total_timeout_limit, 60 s for a user account
// (NetQueryCreator::create); a longer one fails the query with 429.
inline constexpr std::int64_t flood_wait_limit_s = 60;

struct Fd {
    int fd = -1;
    std::string path; // where it was created (it may have been unlinked since)
    ~Fd();
};

// Where an answer goes: the request's client and its @extra.
struct Recipient {
    int client_id = 0;
    bool has_extra = false;
    json::value extra;
};

struct Waiter {
    Recipient to;
    std::int64_t offset = 0;
    std::int64_t limit = 0;
};

// What one client has of one file locally (TDLib's view of its file cache).
struct LocalFile {
    bool seen = false;       // the client has been given this file's object
    std::vector<char> ready; // per part: on disk
    std::int64_t ready_bytes = 0;
    bool completed = false;
    std::string path;       // "" while nothing is on disk
    std::shared_ptr<Fd> fd; // of the partial file
    std::uint64_t generation = 0;
    int temp_counter = 0;
    bool active = false;     // a download is under way
    bool unlinked = false;   // deleteFile removed the partial file while the download went on
    std::int64_t offset = 0; // the download window
    std::int64_t limit = 0;
    Clock::time_point not_before{}; // a flood wait holds the download's next part until then
    std::int64_t part_waited_s = 0; // the seconds the held part's query waited so far
    bool step_scheduled = false;
    // Its updateFile reach the client no earlier than this (in order): a
    // file's "finished_update_delay_ms" after TDLib moved the finished copy.
    Clock::time_point updates_not_before{};
    std::vector<Waiter> waiters; // synchronous downloadFile requests not answered yet
    // Downloads at Telegram's pace (engine_paced_downloads.cpp):
    std::int32_t priority = 0;     // of the running download: the latest downloadFile's
    std::uint64_t queue_place = 0; // its place among equal priorities: higher is served first
    std::map<std::int64_t, std::uint64_t> in_flight; // part → its request, until its bytes land
    Clock::time_point next_send{};                   // when the ramp lets the next part request go
    Clock::duration gap{};                           // the ramp's gap after the next request
};

// Where the downloader starts: PartsManager::set_streaming_offset ignores an
// offset past the end (from 0 then), and a window from the end wraps onto the
// file's start, so both fetch [0, limit).
inline std::int64_t streaming_offset(const FileSpec& s, const LocalFile& f) {
    return f.offset >= s.size ? 0 : f.offset;
}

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

// What one client's TDLib holds of one channel (engine_history.cpp,
// engine_updates.cpp): the last message it knows, the runs of messages in
// memory linked to each other, and how it hears of changes.
struct ChatView {
    std::int64_t last_known = 0;                 // TDLib's last_message_id; 0 while it knows none
    std::map<std::int64_t, std::int64_t> ranges; // first → last id of each run in memory
    bool opened = false;
    bool synced = false;         // a difference has run: later ones bring the changes since
    std::size_t events_seen = 0; // of the channel's changes (Engine::channel_events_)
    std::uint64_t poll_generation = 0;
    std::set<std::pair<std::int64_t, std::int64_t>> loading; // background loads running: (from, offset)
};

struct Client {
    int id = 0;
    bool started = false;
    bool parameters_set = false;
    Auth auth = Auth::wait_parameters;
    std::uint64_t session = 0; // changes when the client signs in or its session ends
    std::string database_directory;
    std::string files_directory;
    std::string binlog_path;
    std::string first_name; // the name given to registerUser, when there was one
    json::array proxies;    // addedProxy objects
    std::int32_t next_proxy_id = 2;
    std::uint64_t connection_attempt = 0;          // a change of proxy starts a new one
    bool networking = false;                       // a first connection has begun
    std::optional<bool> ignore_background_updates; // the one option the stand-in keeps
    std::set<std::int64_t> known_chats;
    std::map<std::int32_t, LocalFile> files;
    std::map<std::int64_t, ChatView> chat_views; // by chat id
    std::vector<json::object> pending_requests;  // preauthentication requests waiting for parameters
    std::vector<Recipient> held;                 // requests waiting for a connection that never comes
    // Paced downloads: bytes of parts requested and not landed, per budget
    // (one per DC of the file, and one more per DC for small files).
    std::map<std::pair<std::int32_t, bool>, std::int64_t> bytes_in_flight;
    // Paced parts landed and their round trips as they came, from the moment
    // the ramp let each go: part_rtt_ms, plus what a busy stand-in adds.
    std::int64_t parts_landed = 0;
    double part_round_trips_s = 0;
    int qr_link = 0;
    std::uint64_t qr_generation = 0;
    std::string phone;
    int account = -1; // the fixture's account it signs in as (or is), once known
    // Requests TDLib holds for a resend after a flood wait or a server error
    // (engine_flood.cpp), by their resend's number.
    std::map<std::uint64_t, Recipient> delayed;
};

struct Outgoing {
    Clock::time_point due;
    std::uint64_t seq;
    std::string text;
    int client_id = 0;
    bool is_answer = false; // an answer to a request (not an update)
    Recipient to;
    bool needs_connection = false; // an answer from Telegram: a dropped connection holds it
};

struct Work {
    Clock::time_point due;
    std::uint64_t seq;
    std::function<void(std::unique_lock<std::mutex>&)> run;
};

template <typename T> struct Later {
    bool operator()(const T& a, const T& b) const { return a.due != b.due ? a.due > b.due : a.seq > b.seq; }
};

struct FileStats {
    std::int64_t download_calls = 0;
    std::int64_t bytes_requested = 0;
    std::int64_t bytes_written = 0;
    std::int64_t prefix_calls = 0;
    std::int64_t cancel_calls = 0;
    std::int64_t delete_calls = 0;
    std::int64_t deleted_while_downloading = 0;
    std::int64_t canceled_by_another = 0;
    std::int64_t windows_started = 0; // downloads started with parts to fetch (TDLib's new FileDownloader)
    std::int64_t parts_fetched = 0;   // parts that landed on disk
    std::int64_t parts_requested = 0; // paced part requests made (each holds budget until it lands)
    std::int64_t parts_canceled = 0;  // paced parts dropped in flight (cancel, moved window)
    std::int64_t peak_parts_in_flight = 0; // paced: the most parts of the file in flight at once
    std::int64_t peak_bytes_on_disk = 0;   // the most bytes of the file on disk at once, in one client
};

// Per chat of the fixture: the requests about it that went to "Telegram".
struct ChannelStats {
    std::int64_t resolve = 0;
    std::int64_t search = 0;
    std::int64_t get = 0;
    std::int64_t flood_waits = 0; // requests that met the chat's flood_wait
    std::int64_t history = 0;     // messages.getHistory queries: the client's and TDLib's preloads
    std::int64_t difference = 0;  // getChannelDifference polls of opened chats
};

// A change of a channel on Telegram ("later"), in the order they happened.
struct ChannelEvent {
    LaterEvent::Kind kind = LaterEvent::Kind::add;
    std::vector<std::int64_t> ids;
};

// What TDLib's NetQuery keeps for its NetQueryDelayer: the waits so far and
// the next backoff step of a server error.
struct QueryDelays {
    std::int64_t total_timeout = 0;
    std::int64_t next_timeout = 1;
};

struct Request {
    Client* client = nullptr;
    std::string type;
    json::object object;
    Recipient from;
    bool resent = false; // TDLib sends it again after a wait (not a new request of the client)
    QueryDelays delays;
};

// Per account of the fixture: what its clients asked and what Telegram answered.
struct AccountStats {
    std::map<std::string, std::int64_t> calls;             // requests of its clients, by @type
    std::map<std::string, std::int64_t> queries;           // queries that reached Telegram, resends included
    std::map<std::string, std::int64_t> flood_waits;       // FLOOD_WAITs met, by method
    std::map<std::string, std::int64_t> server_errors;     // 500s met, by method
    std::map<std::string, std::int64_t> too_many_requests; // 429s TDLib answered with, by method
};

// One account's use of one method: the queries within the longest window,
// and until when a flood wait keeps the method closed.
struct MethodUse {
    std::vector<Clock::time_point> queries; // oldest first
    Clock::time_point closed_until{};
};

// What a handler gives back; the dispatch sends it.
struct Reply {
    enum class Kind {
        answer, // `answer`, after `delay_ms`
        later,  // the handler keeps the request and answers it itself
        held    // kept until the session ends: it needs a connection that never comes
    };
    Kind kind = Kind::answer;
    json::object answer;
    std::int64_t delay_ms = 0;

    static Reply now(json::object answer) { return {Kind::answer, std::move(answer), 0}; }
    static Reply after(std::int64_t delay_ms, json::object answer) {
        return {Kind::answer, std::move(answer), delay_ms};
    }
    static Reply error(int code, std::string message, std::int64_t delay_ms = 0) {
        return {Kind::answer, make_error(code, std::move(message)), delay_ms};
    }
    static Reply later() { return {Kind::later, {}, 0}; }
    static Reply held() { return {Kind::held, {}, 0}; }
};

enum class LogStream { standard_error, empty, file };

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
    using Handler = Reply (Engine::*)(Request&);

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
    std::map<std::string, ChannelStats> channel_stats_; // by the fixture's username, lower-cased
    std::int64_t unknown_resolves_ = 0; // searchPublicChat of names no fixture chat holds, resends aside
    std::map<std::string, std::int64_t> request_counts_;
    std::vector<AccountStats> account_stats_;                     // by account
    std::map<std::pair<int, std::string>, MethodUse> method_use_; // by account and method
    std::uint64_t delayed_seq_ = 0;                               // numbers held requests
    bool dropped_ = false;                     // the connection is down for one of the fixture's drops
    std::vector<Request> waiting_for_network_; // requests that came while it was down
    // Telegram's answers cut off by the drop, with the time each had left.
    std::vector<std::pair<Clock::duration, Outgoing>> answers_in_transit_;
    std::int64_t refused_requests_ = 0;
    bool later_started_ = false;                                       // the first Ready started "later"
    std::map<std::int64_t, std::vector<ChannelEvent>> channel_events_; // by chat id
    std::map<int, std::set<std::int64_t>> joined_;                     // by account: the chats it joined
    PartWriters* writers_ = nullptr; // created with the worker, never destroyed
    std::uint64_t queue_seq_ = 0;    // paced downloads: numbers their places in the queue
    std::uint64_t part_seq_ = 0;     // paced downloads: numbers their part requests
    // The stats file (FAKE_TDJSON_STATS): rewritten after every change, so that
    // tests outside the process (the shipped binary's) can read fakeGetStats.
    std::string stats_path_;
    std::uint64_t stats_version_ = 0;
    std::mutex stats_file_mu_;
    std::uint64_t stats_written_version_ = 0;
    bool stats_dirty_ = false;
    // After a request, or a step that answers one, the file is rewritten at
    // once (before the answer comes); after the worker's other steps at most
    // every stats_interval, and once more after the last, so that downloads
    // at Telegram's pace (an event per part sent and landed) do not spend the
    // worker on it.
    Clock::time_point stats_written_at_{};
    std::uint64_t answers_queued_ = 0; // a step that answered a request writes the file at once
    bool stats_flush_scheduled_ = false;

    // Logging. The lines are delivered after mu_ is released.
    std::atomic<int> verbosity_{5};
    std::mutex log_mu_;
    LogCallback log_callback_ = nullptr;
    int log_callback_level_ = -1;
    LogStream log_stream_ = LogStream::standard_error;
    std::string log_file_;
    std::vector<std::pair<int, std::string>> pending_logs_;

    // --- core (engine.cpp) ---
    void start_locked();
    void worker();
    void flush_stats(std::unique_lock<std::mutex>& lock, bool at_once);
    void push_out(std::string text, Clock::time_point due, int client_id, bool is_answer,
                  bool needs_connection, const Recipient& to);
    void abort_queued(Client& c, int code, const std::string& message);
    void schedule(std::int64_t delay_ms, std::function<void(std::unique_lock<std::mutex>&)> run);
    void schedule_at(Clock::time_point due, std::function<void(std::unique_lock<std::mutex>&)> run);
    Client* find_client(int id);
    void answer(const Recipient& to, json::object result, std::int64_t delay_ms = 0,
                bool needs_connection = false);
    void update(Client& c, json::object update, std::int64_t delay_ms = 0);
    void handle(Request& r);
    void dispatch(Request& r);
    void deliver(Request& r, Reply reply);
    json::object run_synchronous(const json::object& request);
    json::object stats_object();

    // --- logging (engine_log.cpp) ---
    void flush_logs(std::unique_lock<std::mutex>& lock, bool stats_at_once = true);
    void deliver_logs(std::vector<std::pair<int, std::string>> lines);
    void log(int level, int client_id, const std::string& text);
    json::object set_log_verbosity_level(const json::object& request);
    json::object set_log_stream(const json::object& request);

    // --- authorization (engine_auth.cpp) ---
    json::object authorization_state_object(const Client& c);
    void set_auth(Client& c, Auth state, std::int64_t delay_ms = 0);
    void on_signed_in(Client& c, std::int64_t delay_ms);
    json::object user_object(const Client& c);
    Reply set_parameters(Request& r);
    Reply set_phone_number(Request& r);
    Reply check_code(Request& r);
    Reply check_password(Request& r);
    Reply register_user(Request& r);
    Reply request_qr(Request& r);
    Reply email_step(Request& r);
    Reply get_me(Request& r);
    Reply close(Request& r);
    int qr_account(const Client& c) const;
    void schedule_qr(Client& c);
    void schedule_revocation(Client& c);
    void end_session(Client& c, bool destroyed);

    // --- the stored session and options (engine_session.cpp) ---
    void read_binlog(Client& c, bool& signed_in);
    void write_binlog(Client& c);
    Reply get_option(Request& r);
    Reply set_option(Request& r);
    void send_stored_options(Client& c);

    // --- the connection (engine_connection.cpp) ---
    void start_connection(Client& c);
    const char* connecting_state(const Client& c) const;
    // Updating (for the fixture's updating_ms), then Ready, delay_ms from now.
    void report_connected(Client& c, std::int64_t delay_ms);
    // The fixture's connection drops, on the library's clock.
    void schedule_drops();
    void drop_connections();
    void restore_connections();
    bool connection_down() const { return fixture_.connection.down || dropped_; }

    // --- proxies (engine_proxies.cpp) ---
    Reply add_proxy(Request& r);
    Reply get_proxies(Request& r);
    Reply remove_proxy(Request& r);

    // --- accounts, Telegram's limits and TDLib's resends (engine_flood.cpp) ---
    const Account& account_of(const Client& c) const;
    AccountStats* stats_of(const Client& c);
    Clock::duration scaled(std::int64_t seconds) const;
    // A query of `method` by the client's account reaches Telegram now: the
    // FLOOD_WAIT_N the fixture's flood_limits give it, if any.
    std::optional<std::int64_t> limit_flood_wait(const Client& c, const std::string& method);
    // NetQueryDelayer::delay for an error that TDLib retries: held and resent
    // (Reply::later) while the query's waits stay within 60 s, else 429.
    Reply delay_query(Request& r, const std::string& method, std::optional<std::int64_t> flood_seconds,
                      const std::string& error_message, std::int64_t delay_ms);
    // One part query of a download reaches Telegram now: the flood wait it meets.
    std::optional<std::int64_t> part_flood_wait(Client& c, const FileSpec& source_file);
    // NetQueryDelayer for a part query that met a wait: the seconds it has
    // waited then, or none when that passes TDLib's limit and the download fails.
    std::optional<std::int64_t> hold_part(Client& c, std::int32_t file_id, std::int64_t waited_s,
                                          std::int64_t seconds);
    // The download fails as FileManager::on_download_error_impl fails it.
    void fail_download(Client& c, std::int32_t file_id, std::int64_t waited_s);
    json::array account_stats_array();

    // --- chats and messages (engine_chats.cpp) ---
    const Channel* known_channel(const Client& c, std::int64_t chat_id) const;
    std::optional<std::int64_t> flood_seconds(const Channel& channel, std::string_view kind);
    std::optional<Reply> reach_telegram(Request& r, const Channel& channel, std::string_view kind,
                                        std::int64_t& delay_ms);
    Reply search_public_chat(Request& r);
    Reply search_chat_messages(Request& r);
    // The channel a getMessage(s) request is about, or the reply refusing it.
    std::variant<const Channel*, Reply> channel_to_get(Request& r, std::int64_t& delay_ms);
    Reply get_message(Request& r);
    Reply get_messages(Request& r);
    json::object message_object(Client& c, const FixtureMessage& m);
    // Whether the chat's messages match a searchChatMessages query.
    bool search_matches(std::string_view search_text, std::string_view query) const;

    // --- history as TDLib keeps it (engine_history.cpp) ---
    Reply get_chat_history(Request& r);
    // The ids TDLib's OrderedMessages::get_history gives from memory.
    std::vector<std::int64_t> history_from_memory(const Channel& channel, const ChatView& view,
                                                  std::int64_t from, std::int64_t offset,
                                                  std::int64_t limit) const;
    // A messages.getHistory answer put into memory: `count` messages from
    // `from` (0: from the end) with `offset` newer ones.
    void history_loaded(const Channel& channel, ChatView& view, std::int64_t from, std::int64_t offset,
                        std::int64_t count);
    void answer_history(Request& r, const Channel& channel, std::vector<std::int64_t> ids);
    void preload(Client& c, const Channel& channel, const std::vector<std::int64_t>& ids);
    void background_load(int client_id, std::int64_t chat_id, std::int64_t from, std::int64_t offset,
                         std::int64_t total_wait);
    static void link_range(ChatView& view, std::int64_t first, std::int64_t last);
    static bool in_memory(const ChatView& view, std::int64_t id);

    // --- opened and joined chats, and what happens to channels later (engine_updates.cpp) ---
    Reply open_chat(Request& r);
    Reply close_chat(Request& r);
    Reply join_chat(Request& r);
    Reply leave_chat(Request& r);
    void start_later_events();
    void apply_later(std::int64_t chat_id, const LaterEvent& event);
    void schedule_poll(Client& c, std::int64_t chat_id, std::int64_t delay_ms);
    void poll_difference(int client_id, std::int64_t chat_id, std::uint64_t generation);
    // The first difference of a chat: "too long", only its last message.
    void sync_top(const Channel& channel, ChatView& view);
    // The changes since the view's last difference, as TDLib's updates.
    void deliver_changes(Client& c, const Channel& channel, ChatView& view);
    bool joined(const Client& c, std::int64_t chat_id) const;
    void decorate_files(Client& c, json::value& value);

    // --- files (engine_files.cpp) ---
    const FileSpec* file_spec(std::int32_t id) const;
    json::object file_object(Client& c, std::int32_t id);
    std::int64_t prefix_size(const FileSpec& source_file, const LocalFile& f, std::int64_t offset) const;
    bool range_ready(const FileSpec& source_file, const LocalFile& f, std::int64_t offset,
                     std::int64_t limit) const;
    Reply get_file(Request& r);
    Reply download_file(Request& r);
    Reply get_downloaded_prefix_size(Request& r);
    Reply cancel_download_file(Request& r);
    Reply delete_file(Request& r);
    void schedule_step(Client& c, std::int32_t file_id, std::int64_t delay_ms);
    void download_step(std::unique_lock<std::mutex>& lock, int client_id, std::int32_t file_id);
    void ensure_part_map(const FileSpec& source_file, LocalFile& f);
    bool open_temp_file(Client& c, std::int32_t file_id);
    // Marks parts written and settles the download: whole, window on disk, failed.
    void parts_written(Client& c, std::int32_t file_id, const std::vector<std::int64_t>& written,
                       const std::string& error);

    // --- downloads at Telegram's pace (engine_paced_downloads.cpp) ---
    bool window_on_disk(const FileSpec& source_file, const LocalFile& f) const;
    void start_paced(Client& c, std::int32_t file_id, std::int32_t priority, bool was_active,
                     bool window_moved, bool offset_moved);
    void send_paced_parts(Client& c);
    json::array download_queue(const Client& c) const;
    void paced_part_sent(int client_id, std::int32_t file_id, std::int64_t part, std::uint64_t request,
                         std::int64_t waited_s, Clock::time_point sent_at);
    void paced_part_landed(int client_id, std::int32_t file_id, std::int64_t part, std::uint64_t request,
                           Clock::time_point sent_at);
    void drop_parts_in_flight(Client& c, std::int32_t file_id);
    void drop_local_file(LocalFile& f);
    void finish_waiters(Client& c, std::int32_t file_id, bool download_ended);
    void fail_waiters(LocalFile& f, int code, const std::string& message);
    void file_updated(Client& c, std::int32_t file_id);
};

} // namespace fake_tdjson
