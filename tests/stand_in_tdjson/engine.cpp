// The engine's core: the queues of answers, updates and timed work, the
// exported entry points, and the dispatch of requests to their handlers.
#include "engine_state.hpp"

#include "schema.hpp"
#include "tdlib_requests.hpp"
#include "utf8.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fake_tdjson {

namespace {

// TDLib's JSON parser takes any bytes inside strings; what the request's
// handler does with them is its own business (see dispatch).
json::value parse_request(const char* text, boost::system::error_code& ec) {
    // Letting invalid UTF-8 through parsing lets dispatch answer with TDLib's own "Strings must be
    // encoded in UTF-8" error instead of a parse error.
    json::parse_options options;
    options.allow_invalid_utf8 = true;
    return json::parse(text, ec, {}, options);
}

// Parsing may succeed on a non-object. For example, an array yields "Expected Object, but receive
// " followed by its JSON kind.
std::string parse_failure(const boost::system::error_code& ec, const json::value& parsed) {
    return ec ? ec.message() : std::string("Expected Object, but receive ") + json_kind(parsed);
}

// TDLib's JsonBuilder checks every string it writes and aborts the process on
// invalid UTF-8: an answer echoing such bytes (in @extra, or a class name in an
// error) never arrives. The stand-in dies the same way.
void check_output(const std::string& text) {
    if (valid_utf8(text)) return;
    std::fprintf(stderr, "fake_tdjson: an answer holds invalid UTF-8; TDLib's JsonBuilder aborts here "
                         "(\"Check `(b & 0xc0) == 0x80` failed\")\n");
    std::fflush(stderr);
    std::abort();
}

} // namespace

// The caller holds mu_. Everything below runs once per process. A fixture that fails to load
// aborts, since no request could be served without it.
void Engine::start_locked() {
    if (started_) return;
    started_ = true;
    try {
        fixture_ = Fixture::load_from_environment();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fake_tdjson: %s\n", e.what());
        std::fflush(stderr);
        std::abort();
    }
    // Stats are written only when FAKE_TDJSON_STATS names a path. Marking them dirty makes the
    // first flush write the file.
    if (const char* stats = std::getenv("FAKE_TDJSON_STATS"); stats != nullptr && *stats != '\0') {
        stats_path_ = stats;
        stats_dirty_ = true;
    }
    (void)Schema::get();
    schedule_drops();
    writers_ = new PartWriters;
    std::thread([this] { worker(); }).detach();
}

// Holds mu_ except while waiting. The front of work_ is the item due soonest, so the loop sleeps
// until it is due or until schedule_at wakes it for an earlier item.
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
        std::pop_heap(work_.begin(), work_.end(), Later<Work>{});
        Work item = std::move(work_.back());
        work_.pop_back();
        // Comparing this count after the item runs tells flush_logs whether the item queued any
        // answer.
        const std::uint64_t answers = answers_queued_;
        item.run(lock);
        stats_dirty_ = true;
        // Items may queue output, so threads blocked in receive are woken after each one.
        out_cv_.notify_all();
        flush_logs(lock, answers_queued_ != answers);
    }
}

// Writes are throttled to one per 20 ms unless at_once is set. Inside the interval, an empty work
// item is scheduled once at the interval's end to trigger the write.
void Engine::flush_stats(std::unique_lock<std::mutex>& lock, bool at_once) {
    constexpr auto stats_interval = std::chrono::milliseconds(20);
    if (stats_path_.empty() || !stats_dirty_) return;
    const auto now = Clock::now();
    if (!at_once && now < stats_written_at_ + stats_interval) {
        if (!stats_flush_scheduled_) {
            stats_flush_scheduled_ = true;
            // The worker writes the file after running this.
            schedule_at(stats_written_at_ + stats_interval,
                        [this](std::unique_lock<std::mutex>&) { stats_flush_scheduled_ = false; });
        }
        return;
    }
    stats_written_at_ = now;
    stats_dirty_ = false;
    // The version is taken under mu_, so it follows the order of the snapshots. With mu_ released
    // during file I/O, two flushes can race; the version check keeps an older snapshot from
    // replacing a newer one.
    std::uint64_t version = ++stats_version_;
    std::string text = json::serialize(stats_object()) + "\n";
    // File I/O runs without mu_ so other calls are not blocked. The caller's lock is taken again
    // before returning.
    lock.unlock();
    {
        std::lock_guard<std::mutex> guard(stats_file_mu_);
        if (version > stats_written_version_) {
            stats_written_version_ = version;
            // Writing a temporary file and renaming it means a reader sees either the old whole
            // file or the new one. A failed rename is ignored.
            std::string temp = stats_path_ + ".fake-new";
            {
                std::ofstream out(temp, std::ios::binary | std::ios::trunc);
                out << text;
            }
            std::error_code ec;
            std::filesystem::rename(temp, stats_path_, ec);
        }
    }
    lock.lock();
}

void Engine::push_out(std::string text, Clock::time_point due, int client_id, bool is_answer,
                      bool needs_connection, const Recipient& to) {
    // Every outgoing text is checked here, whether it is an answer or an update.
    check_output(text);
    outbox_.push_back(Outgoing{due, seq_++, std::move(text), client_id, is_answer, to, needs_connection});
    if (is_answer) ++answers_queued_;
    std::push_heap(outbox_.begin(), outbox_.end(), Later<Outgoing>{});
    out_cv_.notify_all();
}

// What an ending session still had on its way (delayed answers, updates) is
// not delivered as it was: the answers become errors, as TDLib's
// Td::clear_requests makes them.
void Engine::abort_queued(Client& c, int code, const std::string& message) {
    // Messages already due stay queued and are delivered as they are. Undue answers are turned
    // into errors, and undue updates are dropped.
    auto now = Clock::now();
    std::vector<Outgoing> kept;
    std::vector<Outgoing> aborted;
    for (auto& o : outbox_) {
        if (o.client_id != c.id || o.due <= now)
            kept.push_back(std::move(o));
        else if (o.is_answer)
            aborted.push_back(std::move(o));
    }
    outbox_ = std::move(kept);
    // Filtering broke the heap order, so the heap is rebuilt before answer pushes the errors onto
    // it.
    std::make_heap(outbox_.begin(), outbox_.end(), Later<Outgoing>{});
    for (auto& o : aborted)
        answer(o.to, make_error(code, message));
    // Held requests, delayed requests, requests waiting for the network and answers in transit of
    // this client also get the error.
    for (auto& to : c.held)
        answer(to, make_error(code, message));
    c.held.clear();
    for (auto& [id, to] : c.delayed)
        answer(to, make_error(code, message));
    c.delayed.clear();
    std::vector<Request> waiting;
    for (auto& r : waiting_for_network_) {
        if (r.from.client_id == c.id)
            answer(r.from, make_error(code, message));
        else
            waiting.push_back(std::move(r));
    }
    waiting_for_network_ = std::move(waiting);
    std::erase_if(answers_in_transit_, [&](const auto& held) {
        if (held.second.client_id != c.id) return false;
        answer(held.second.to, make_error(code, message));
        return true;
    });
}

void Engine::schedule(std::int64_t delay_ms, std::function<void(std::unique_lock<std::mutex>&)> run) {
    schedule_at(Clock::now() + std::chrono::milliseconds(delay_ms), std::move(run));
}

// The notify lets the worker shorten its wait when the new item is due before the current front.
void Engine::schedule_at(Clock::time_point due, std::function<void(std::unique_lock<std::mutex>&)> run) {
    work_.push_back(Work{due, seq_++, std::move(run)});
    std::push_heap(work_.begin(), work_.end(), Later<Work>{});
    work_cv_.notify_all();
}

Client* Engine::find_client(int id) {
    auto it = clients_.find(id);
    return it == clients_.end() ? nullptr : it->second.get();
}

// @extra is echoed only if the request carried one, and @client_id is always set. Errors are
// logged at verbosity 3. The answer becomes receivable delay_ms after now.
void Engine::answer(const Recipient& to, json::object result, std::int64_t delay_ms, bool needs_connection) {
    if (to.has_extra) result["@extra"] = to.extra;
    result["@client_id"] = to.client_id;
    if (result["@type"] == "error") log(3, to.client_id, "Sending error: " + json::serialize(result));
    push_out(json::serialize(result), Clock::now() + std::chrono::milliseconds(delay_ms), to.client_id, true,
             needs_connection, to);
}

// Updates go through the same queue, but with no recipient and no @extra.
void Engine::update(Client& c, json::object u, std::int64_t delay_ms) {
    u["@client_id"] = c.id;
    push_out(json::serialize(u), Clock::now() + std::chrono::milliseconds(delay_ms), c.id, false, false, {});
}

// Ids come from a counter, so an id is not handed out twice within one process.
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
    // Thread-local, so the returned pointer stays valid until the same thread's next receive.
    thread_local std::string buffer;
    std::unique_lock<std::mutex> lock(mu_);
    // Negative and NaN timeouts become 0, and the upper bound is one million seconds. A timeout of
    // 0 returns a due message or null without waiting.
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
        if (!outbox_.empty() && outbox_.front().due < wake) wake = outbox_.front().due;
        // Sleeps until the deadline or the earliest queued due time, whichever comes first.
        // push_out wakes it sooner.
        out_cv_.wait_until(lock, wake);
    }
}

void Engine::send(int client_id, const char* text) {
    std::unique_lock<std::mutex> lock(mu_);
    start_locked();
    Request r;
    r.from.client_id = client_id;
    r.client = find_client(client_id);
    boost::system::error_code ec;
    // A null request is parsed as an empty string, which fails and is answered as a parse error.
    json::value parsed = parse_request(text == nullptr ? "" : text, ec);
    if (ec || !parsed.is_object()) {
        std::string why = parse_failure(ec, parsed);
        log(2, client_id, "Failed to parse request: " + why);
        answer(r.from, make_error(400, "Failed to parse request as JSON object: " + why));
        flush_logs(lock);
        return;
    }
    r.object = std::move(parsed.get_object());
    // @extra is captured before the client check, so even the "Invalid TDLib instance" error
    // echoes it.
    if (auto it = r.object.find("@extra"); it != r.object.end()) {
        r.from.has_extra = true;
        r.from.extra = it->value();
    }
    if (auto it = r.object.find("@type"); it != r.object.end() && it->value().is_string())
        r.type = std::string(it->value().get_string());
    if (r.client == nullptr) {
        answer(r.from, make_error(400, "Invalid TDLib instance specified"));
        flush_logs(lock);
        return;
    }
    Client& c = *r.client;
    // A client's first request, even one the schema refuses below, queues the version options and
    // the wait-for-parameters state. These come ahead of that request's answer.
    if (!c.started) {
        c.started = true;
        for (auto [name, value] :
             {std::pair{"version", tdlib_version}, std::pair{"commit_hash", tdlib_commit_hash}}) {
            json::object u = typed("updateOption");
            u["name"] = name;
            json::object v = typed("optionValueString");
            v["value"] = value;
            u["value"] = v;
            update(c, u);
        }
        json::object a = typed("updateAuthorizationState");
        a["authorization_state"] = typed("authorizationStateWaitTdlibParameters");
        update(c, a);
    }
    // A refused request is counted only in refused_requests_, not per type.
    std::string error = Schema::get().check_request(r.object);
    if (!error.empty()) {
        ++refused_requests_;
        stats_dirty_ = true;
        log(2, client_id, "Refused request: " + error);
        answer(r.from, make_error(400, "Failed to parse JSON object as TDLib request: " + error));
        flush_logs(lock);
        return;
    }
    ++request_counts_[r.type];
    if (AccountStats* account = stats_of(c)) ++account->calls[r.type];
    stats_dirty_ = true;
    log(3, client_id, "Receive request: " + r.type);
    handle(r);
    flush_logs(lock);
}

const char* Engine::execute(const char* text) {
    thread_local std::string buffer;
    // A null request yields null without taking the lock.
    if (text == nullptr) return nullptr;
    std::unique_lock<std::mutex> lock(mu_);
    boost::system::error_code ec;
    json::value parsed = parse_request(text, ec);
    json::object result;
    bool has_extra = false;
    json::value extra;
    if (ec || !parsed.is_object()) {
        result = make_error(400, "Failed to parse request as JSON object: " + parse_failure(ec, parsed));
    } else {
        const auto& o = parsed.get_object();
        if (auto it = o.find("@extra"); it != o.end()) {
            has_extra = true;
            extra = it->value();
        }
        std::string type = get_string(o, "@type");
        // fakeGetStats is checked before the schema, which would refuse it. It accepts only @type
        // and @extra.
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
            log(2, 0, "Refused request: " + error);
            result = make_error(400, "Failed to parse JSON object as TDLib request: " + error);
        } else if (!is_synchronous_request(type, o)) {
            // is_synchronous_request looks at the whole object, so getOption gets a message of its
            // own: only some options can be read this way.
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
    check_output(buffer);
    flush_logs(lock);
    return buffer.c_str();
}

// Reached only for requests that passed is_synchronous_request. getOption returns the version for
// name "version" and the commit hash for any other name.
json::object Engine::run_synchronous(const json::object& request) {
    std::string type = get_string(request, "@type");
    if (type == "getOption") {
        json::object v = typed("optionValueString");
        v["value"] = get_string(request, "name") == "version" ? tdlib_version : tdlib_commit_hash;
        return v;
    }
    if (type == "setLogVerbosityLevel") return set_log_verbosity_level(request);
    if (type == "setLogStream") return set_log_stream(request);
    log(2, 0, "Unsupported request: " + type);
    return make_error(400, "fake: unsupported request " + type);
}

// Per-file download and waiter counts are summed over all clients that have that file.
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
        o["deleted_while_downloading"] = f.deleted_while_downloading;
        o["canceled_by_another"] = f.canceled_by_another;
        o["windows_started"] = f.windows_started;
        o["parts_fetched"] = f.parts_fetched;
        o["parts_requested"] = f.parts_requested;
        o["parts_canceled"] = f.parts_canceled;
        o["peak_parts_in_flight"] = f.peak_parts_in_flight;
        o["peak_bytes_on_disk"] = f.peak_bytes_on_disk;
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
    json::object channels;
    for (const auto& [name, ch] : channel_stats_) {
        json::object o;
        o["resolve"] = ch.resolve;
        o["search"] = ch.search;
        o["get"] = ch.get;
        o["flood_waits"] = ch.flood_waits;
        o["history"] = ch.history;
        o["difference"] = ch.difference;
        channels[name] = o;
    }
    s["channels"] = channels;
    s["unknown_resolves"] = unknown_resolves_;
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
        o["held_requests"] = static_cast<std::int64_t>(c->held.size());
        o["delayed_requests"] = static_cast<std::int64_t>(c->delayed.size());
        o["account"] = c->account;
        o["download_queue"] = download_queue(*c);
        o["parts_landed"] = c->parts_landed;
        o["mean_part_round_trip_ms"] =
            c->parts_landed > 0 ? 1000 * c->part_round_trips_s / static_cast<double>(c->parts_landed) : 0.0;
        clients.push_back(o);
    }
    s["clients"] = clients;
    s["accounts"] = account_stats_array();
    return s;
}

// Td::run_request's gates, in its order: closed, getAuthorizationState and
// close, parameters, authorization.
void Engine::handle(Request& r) {
    Client& c = *r.client;
    const std::string& t = r.type;
    // Synchronous requests are answered before the closed check, so they still work on a closing
    // or closed client.
    if (is_synchronous_request(t, r.object)) {
        deliver(r, Reply::now(run_synchronous(r.object)));
        return;
    }
    if (c.auth == Auth::closing || c.auth == Auth::closed) {
        deliver(r, Reply::error(500, "Request aborted"));
        return;
    }
    if (t == "getAuthorizationState") {
        deliver(r, Reply::now(authorization_state_object(c)));
        return;
    }
    if (t == "close") {
        deliver(r, close(r));
        return;
    }
    if (!c.parameters_set) {
        // Before parameters are set, preauthentication requests are kept in pending_requests with
        // no answer yet.
        if (t == "setTdlibParameters")
            dispatch(r);
        else if (is_preauthentication_request(t))
            c.pending_requests.push_back(r.object);
        else
            deliver(r,
                    Reply::error(400, "Initialization parameters are needed: call setTdlibParameters first"));
        return;
    }
    // Until authorization is ready, only preauthentication and authentication requests pass.
    if (c.auth != Auth::ready && !is_preauthentication_request(t) && !is_authentication_request(t)) {
        deliver(r, Reply::error(401, "Unauthorized"));
        return;
    }
    dispatch(r);
}

void Engine::dispatch(Request& r) {
    // Built once on first use. Both email steps share one handler.
    static const std::map<std::string_view, Handler> handlers = {
        {"setTdlibParameters", &Engine::set_parameters},
        {"setAuthenticationPhoneNumber", &Engine::set_phone_number},
        {"checkAuthenticationCode", &Engine::check_code},
        {"checkAuthenticationPassword", &Engine::check_password},
        {"setAuthenticationEmailAddress", &Engine::email_step},
        {"checkAuthenticationEmailCode", &Engine::email_step},
        {"registerUser", &Engine::register_user},
        {"requestQrCodeAuthentication", &Engine::request_qr},
        {"getMe", &Engine::get_me},
        {"getOption", &Engine::get_option},
        {"setOption", &Engine::set_option},
        {"addProxy", &Engine::add_proxy},
        {"getProxies", &Engine::get_proxies},
        {"removeProxy", &Engine::remove_proxy},
        {"searchPublicChat", &Engine::search_public_chat},
        {"searchChatMessages", &Engine::search_chat_messages},
        {"getMessage", &Engine::get_message},
        {"getMessages", &Engine::get_messages},
        {"getChatHistory", &Engine::get_chat_history},
        {"openChat", &Engine::open_chat},
        {"closeChat", &Engine::close_chat},
        {"joinChat", &Engine::join_chat},
        {"leaveChat", &Engine::leave_chat},
        {"getFile", &Engine::get_file},
        {"downloadFile", &Engine::download_file},
        {"getFileDownloadedPrefixSize", &Engine::get_downloaded_prefix_size},
        {"cancelDownloadFile", &Engine::cancel_download_file},
        {"deleteFile", &Engine::delete_file},
    };
    const std::string& t = r.type;
    // The UTF-8 check comes before the handler lookup, so a bad string field gets the UTF-8 error
    // even for an unsupported type.
    for (const char* field : cleaned_string_fields(t)) {
        auto it = r.object.find(field);
        if (it != r.object.end() && it->value().is_string() && !valid_utf8(it->value().get_string())) {
            deliver(r, Reply::error(400, "Strings must be encoded in UTF-8"));
            return;
        }
    }
    auto it = handlers.find(t);
    if (it == handlers.end()) {
        log(2, r.client->id, "Unsupported request: " + t);
        deliver(r, Reply::error(400, "fake: unsupported request " + t));
        return;
    }
    // When the fixture declares the connection down, the request is held until the session ends
    // and abort_queued answers it. Otherwise the request is queued to be sent when the network
    // returns.
    if (connection_down() && needs_telegram(t)) {
        if (fixture_.connection.down) {
            deliver(r, Reply::held());
        } else {
            // TDLib sends it once the connection is back.
            Request waiting = r;
            waiting.client = nullptr;
            waiting_for_network_.push_back(std::move(waiting));
        }
        return;
    }
    Reply reply = (this->*(it->second))(r);
    // Answers to requests that go to Telegram are queued with needs_connection set.
    if (reply.kind == Reply::Kind::answer && needs_telegram(t)) {
        answer(r.from, std::move(reply.answer), reply.delay_ms, true);
        return;
    }
    deliver(r, std::move(reply));
}

// The one place that sends what a handler gave back.
void Engine::deliver(Request& r, Reply reply) {
    // later means the handler arranges its own answer. held parks the recipient in the client's
    // held list, which abort_queued answers with an error.
    switch (reply.kind) {
    case Reply::Kind::answer: answer(r.from, std::move(reply.answer), reply.delay_ms); break;
    case Reply::Kind::later: break;
    case Reply::Kind::held: r.client->held.push_back(r.from); break;
    }
}

// The exported C entry points forward to the single process-wide Engine.
int create_client_id() { return Engine::instance().create_client(); }
void send(int client_id, const char* request) { Engine::instance().send(client_id, request); }
const char* receive(double timeout) { return Engine::instance().receive(timeout); }
const char* execute(const char* request) { return Engine::instance().execute(request); }
void set_log_message_callback(int max_verbosity_level, LogCallback callback) {
    Engine::instance().set_log_callback(max_verbosity_level, callback);
}

} // namespace fake_tdjson
