// Telegram's limits on each account and what TDLib does when it meets them:
// the fixture's flood_limits, counted per account and method over a sliding
// window, and TDLib's NetQueryDelayer, which holds a query that met a
// FLOOD_WAIT_N or a server error and sends it again while the query's waits
// stay within 60 s, and answers 429 beyond that.
#include "engine_state.hpp"

#include <algorithm>
#include <cmath>

namespace fake_tdjson {

namespace {

// NetQueryDelayer::delay: clamp(N, 1, 14 * 24 * 60 * 60) for a FLOOD_WAIT_N.
constexpr std::int64_t longest_flood_wait_s = 14 * 24 * 60 * 60;

} // namespace

const Account& Engine::account_of(const Client& c) const {
    return fixture_.accounts[c.account >= 0 ? static_cast<std::size_t>(c.account) : 0];
}

AccountStats* Engine::stats_of(const Client& c) {
    if (c.account < 0) return nullptr;
    if (account_stats_.size() < fixture_.accounts.size()) account_stats_.resize(fixture_.accounts.size());
    return &account_stats_[static_cast<std::size_t>(c.account)];
}

Clock::duration Engine::scaled(std::int64_t seconds) const {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(seconds) * fixture_.time_scale));
}

// Telegram closes a method to an account for N s after a FLOOD_WAIT_N (a query
// meanwhile meets the rest of the wait) and counts every query it gets, the
// refused ones and TDLib's resends too.
std::optional<std::int64_t> Engine::limit_flood_wait(const Client& c, const std::string& method) {
    AccountStats* stats = stats_of(c);
    if (stats != nullptr) ++stats->queries[method];
    if (fixture_.flood_limits.empty() || c.account < 0) return std::nullopt;
    MethodUse& use = method_use_[{c.account, method}];
    const auto now = Clock::now();
    std::optional<std::int64_t> wait;
    if (now < use.closed_until) {
        const double left =
            std::chrono::duration<double>(use.closed_until - now).count() / fixture_.time_scale;
        wait = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(left)));
    }
    std::int64_t longest_window = 0;
    for (const FloodLimit& limit : fixture_.flood_limits) {
        if (limit.method != method || (limit.account && *limit.account != c.account)) continue;
        longest_window = std::max(longest_window, limit.per_seconds);
        if (use.closed_until > now) continue;
        const auto since = now - scaled(limit.per_seconds);
        const auto recent =
            use.queries.end() - std::upper_bound(use.queries.begin(), use.queries.end(), since);
        if (recent >= limit.requests) wait = std::max(wait.value_or(0), limit.wait_seconds);
    }
    if (wait && use.closed_until <= now) use.closed_until = now + scaled(*wait);
    use.queries.push_back(now);
    const auto forget = now - scaled(longest_window);
    use.queries.erase(use.queries.begin(), std::upper_bound(use.queries.begin(), use.queries.end(), forget));
    return wait;
}

// NetQueryDelayer::delay: a FLOOD_WAIT_N waits N s (and resets the backoff), a
// 500 or a negative code waits next_timeout_, which doubles below 60 (1, 2, 4,
// ... s), WORKER_BUSY_TOO_LONG_RETRY 1 s; the waits add up in total_timeout_,
// and once that passes total_timeout_limit_ (60 for a user,
// NetQueryCreator::create) the query fails with 429 "Too Many Requests: retry
// after <the last wait>" instead of waiting.
Reply Engine::delay_query(Request& r, const std::string& method, std::optional<std::int64_t> flood_seconds,
                          const std::string& error_message, std::int64_t delay_ms) {
    Client& c = *r.client;
    AccountStats* stats = stats_of(c);
    std::int64_t timeout = 0;
    if (flood_seconds) {
        timeout = std::clamp<std::int64_t>(*flood_seconds, 1, longest_flood_wait_s);
        if (stats != nullptr) ++stats->flood_waits[method];
    } else {
        if (stats != nullptr) ++stats->server_errors[method];
        if (error_message == "WORKER_BUSY_TOO_LONG_RETRY") timeout = 1;
    }
    if (timeout == 0) {
        timeout = r.delays.next_timeout;
        if (timeout < 60) r.delays.next_timeout *= 2;
    } else {
        r.delays.next_timeout = 1;
    }
    r.delays.total_timeout += timeout;
    const std::string why = " (timeout " + std::to_string(timeout) + ", total_timeout " +
                            std::to_string(r.delays.total_timeout) + ") because of " + error_message;
    if (r.delays.total_timeout > flood_wait_limit_s) {
        if (stats != nullptr) ++stats->too_many_requests[method];
        log(2, c.id, "Failed: " + r.type + why);
        return Reply::error(429, "Too Many Requests: retry after " + std::to_string(timeout), delay_ms);
    }
    log(2, c.id, "Delay: " + r.type + why);
    const std::uint64_t id = ++delayed_seq_;
    c.delayed[id] = r.from;
    Request again = r;
    again.client = nullptr;
    again.resent = true;
    schedule_at(Clock::now() + std::chrono::milliseconds(delay_ms) + scaled(timeout),
                [this, id, again](std::unique_lock<std::mutex>&) mutable {
                    Client* client = find_client(again.from.client_id);
                    if (client == nullptr || client->delayed.erase(id) == 0) return; // its session ended
                    again.client = client;
                    handle(again);
                });
    return Reply::later();
}

// TDLib sends one upload.getFile per part (FileDownloader::start_part), and
// each meets the account's limits and the chat's flood_wait on its own, at
// whatever moment of the download it goes out.
std::optional<std::int64_t> Engine::part_flood_wait(Client& c, const FileSpec& source_file) {
    std::optional<std::int64_t> seconds = limit_flood_wait(c, "downloadFile");
    if (auto it = fixture_.channels.find(source_file.channel); !seconds && it != fixture_.channels.end())
        seconds = flood_seconds(it->second, "download");
    if (seconds) {
        if (AccountStats* stats = stats_of(c)) ++stats->flood_waits["downloadFile"];
    }
    return seconds;
}

// NetQueryDelayer::delay holds the part query N s and sends it again while
// its waits add up to no more than 60 s; beyond that the query fails with 429
// and so does the download.
std::optional<std::int64_t> Engine::hold_part(Client& c, std::int32_t file_id, std::int64_t waited_s,
                                              std::int64_t seconds) {
    const std::int64_t total = waited_s + std::clamp<std::int64_t>(seconds, 1, longest_flood_wait_s);
    if (total <= flood_wait_limit_s) {
        log(2, c.id,
            "Delay: a part of file " + std::to_string(file_id) + " (timeout " + std::to_string(seconds) +
                ", total_timeout " + std::to_string(total) + ") because of FLOOD_WAIT_" +
                std::to_string(seconds));
        return total;
    }
    if (AccountStats* stats = stats_of(c)) ++stats->too_many_requests["downloadFile"];
    fail_download(c, file_id, total);
    return std::nullopt;
}

// FileManager::on_file_load_error stops the download; a waiting synchronous
// downloadFile is answered by on_user_file_download_finished (not with the
// part's error), and the file stays as it is.
void Engine::fail_download(Client& c, std::int32_t file_id, std::int64_t waited_s) {
    LocalFile& f = c.files[file_id];
    if (!f.active || f.completed) return;
    log(2, c.id,
        "Download of file " + std::to_string(file_id) + " failed: flood waits of " +
            std::to_string(waited_s) + " s");
    f.active = false;
    f.part_waited_s = 0;
    drop_parts_in_flight(c, file_id);
    fail_waiters(f, 400, "File download has failed or was canceled");
    file_updated(c, file_id);
}

json::array Engine::account_stats_array() {
    if (account_stats_.size() < fixture_.accounts.size()) account_stats_.resize(fixture_.accounts.size());
    auto counts = [](const std::map<std::string, std::int64_t>& by_method) {
        json::object o;
        for (const auto& [name, count] : by_method)
            o[name] = count;
        return o;
    };
    json::array accounts;
    for (std::size_t k = 0; k < fixture_.accounts.size(); ++k) {
        const AccountStats& s = account_stats_[k];
        json::object o;
        o["index"] = static_cast<std::int64_t>(k);
        o["user_id"] = fixture_.accounts[k].me.id;
        json::array signed_in;
        for (const auto& [id, c] : clients_)
            if (c->account == static_cast<int>(k) && c->auth == Auth::ready) signed_in.push_back(id);
        o["signed_in_clients"] = signed_in;
        o["calls"] = counts(s.calls);
        o["queries"] = counts(s.queries);
        o["flood_waits"] = counts(s.flood_waits);
        o["server_errors"] = counts(s.server_errors);
        o["too_many_requests"] = counts(s.too_many_requests);
        accounts.push_back(o);
    }
    return accounts;
}

} // namespace fake_tdjson
