// Downloads at Telegram's pace: each part is one request that takes a round
// trip, the requests of a new downloader go out through TDLib's ramp, and the
// downloads of a client share one budget of bytes in flight per DC of the file
// (and another per DC for small files), served by priority. README.md
// ("Downloads at Telegram's pace") says where in TDLib each rule comes from.
#include "engine_state.hpp"

#include "file_bytes.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <tuple>

namespace fake_tdjson {

namespace {

// FileDownloader::do_loop: next_delay_ = max(next_delay_ * 0.8, 0.003).
constexpr double gap_factor = 0.8;
constexpr Clock::duration min_gap = std::chrono::milliseconds(3);
// FileDownloadManager::download: a file under 20 KiB is "small".
constexpr std::int64_t small_file_size = 20 << 10;

std::int64_t part_count(const FileSpec& s) { return (s.size + s.part_size - 1) / s.part_size; }

// FileDownloader::do_loop charges a part at its size (start_use(part.size)):
// the last part of a file may be short.
std::int64_t part_bytes(const FileSpec& s, std::int64_t part) {
    return std::min(s.part_size, s.size - part * s.part_size);
}

// FileDownloadManager::get_download_resource_manager(is_small, dc_id).
std::pair<std::int32_t, bool> budget_of(const FileSpec& s) { return {s.dc_id, s.size < small_file_size}; }

// FileDownloader::start_up sends the parts of videos, documents, audio,
// animations and voice or video notes through a DelayDispatcher; photos,
// thumbnails, stickers and small files go out at once.
bool ramps(const FileSpec& s) {
    return s.size >= small_file_size && s.directory != "photos" && s.directory != "thumbnails" &&
           s.directory != "stickers";
}

// PartsManager::is_part_in_streaming_limit: the part meets [offset, offset +
// limit), or, when that runs past the end, the wrap onto the file's start.
bool part_in_window(const FileSpec& s, const LocalFile& f, std::int64_t part) {
    if (f.limit == 0) return true;
    const std::int64_t begin = part * s.part_size;
    const std::int64_t end = std::min(s.size, begin + s.part_size);
    auto meets = [&](std::int64_t lo, std::int64_t hi) { return std::max(lo, begin) < std::min(hi, end); };
    const std::int64_t offset = streaming_offset(s, f);
    const std::int64_t window_end = offset + f.limit;
    return meets(offset, window_end) || (window_end > s.size && meets(0, window_end - s.size));
}

// PartsManager::start_part: the first part neither on disk nor asked for,
// from the offset's part on; at the end of the file round from its start.
// None once that part is outside the window.
std::optional<std::int64_t> next_part(const FileSpec& s, const LocalFile& f) {
    const std::int64_t parts = part_count(s);
    auto free = [&](std::int64_t p) { return !f.ready[p] && !f.in_flight.contains(p); };
    std::int64_t p = streaming_offset(s, f) / s.part_size;
    while (p < parts && !free(p))
        ++p;
    if (p == parts) {
        p = 0;
        while (p < parts && !free(p))
            ++p;
        if (p == parts) return std::nullopt;
    }
    if (!part_in_window(s, f, p)) return std::nullopt;
    return p;
}

} // namespace

// PartsManager::may_finish: every part of the window (the whole file without
// a limit) is on disk.
bool Engine::window_on_disk(const FileSpec& source_file, const LocalFile& f) const {
    if (!source_file.paced) return range_ready(source_file, f, streaming_offset(source_file, f), f.limit);
    if (f.completed) return true;
    for (std::int64_t p = 0; p < part_count(source_file); ++p)
        if (part_in_window(source_file, f, p) && !f.ready[p]) return false;
    return true;
}

void Engine::start_paced(Client& c, std::int32_t file_id, std::int32_t priority, bool was_active,
                         bool window_moved, bool offset_moved) {
    const FileSpec& s = *file_spec(file_id);
    LocalFile& f = c.files[file_id];
    const DownloadModel& model = *fixture_.download_model;
    ensure_part_map(s, f);
    if (window_on_disk(s, f)) {
        // A new downloader that finds its window on disk finishes at once.
        f.active = false;
        drop_parts_in_flight(c, file_id);
        finish_waiters(c, file_id, true);
        file_updated(c, file_id);
        return;
    }
    // ResourceManager::add_node puts a downloader before the first one of lower
    // or equal priority; every downloadFile of a running download does that
    // again (FileManager::run_download with force_update_priority →
    // ResourceManager::update_priority: remove_node + add_node), with the
    // latest request's priority (FileManager::download_impl).
    f.priority = priority;
    f.queue_place = ++queue_seq_;
    if (!was_active) {
        // FileManager::run_download starts a new FileDownloader, with a new ramp.
        f.next_send = Clock::now();
        f.gap = std::chrono::milliseconds(model.dispatch_gap_ms);
        ++file_stats_[file_id].windows_started;
    } else if (offset_moved) {
        // FileDownloader::update_downloaded_part keeps the parts in flight from
        // the first part not on disk from the new offset on
        // (PartsManager::set_streaming_offset gives first_streaming_not_ready_part_),
        // as many as the budget holds, and cancels the rest.
        const std::int64_t parts = part_count(s);
        const std::int64_t offset = streaming_offset(s, f);
        std::int64_t begin = offset / s.part_size;
        while (begin < parts && f.ready[begin])
            ++begin;
        const std::int64_t window_end = f.limit == 0 ? parts : (offset + f.limit - 1) / s.part_size + 1;
        const std::int64_t end = begin + std::min(model.resource_limit / s.part_size, window_end - begin);
        for (auto it = f.in_flight.begin(); it != f.in_flight.end();) {
            if (it->first >= begin && it->first < end) {
                ++it;
                continue;
            }
            c.bytes_in_flight[budget_of(s)] -= part_bytes(s, it->first);
            ++file_stats_[file_id].parts_canceled;
            it = f.in_flight.erase(it);
        }
    } else if (!window_moved) {
        // update_priority does not run ResourceManager::loop: the new place
        // counts from the next part that frees budget.
        return;
    }
    send_paced_parts(c);
}

namespace {

// The order ResourceManager::loop serves a client's downloads in: higher
// priority first, then the latest placed.
std::vector<std::int32_t> serving_order(const std::map<std::int32_t, LocalFile>& files,
                                        const std::function<bool(std::int32_t, const LocalFile&)>& running) {
    std::vector<std::tuple<std::int32_t, std::uint64_t, std::int32_t>> downloads;
    for (const auto& [id, f] : files)
        if (running(id, f)) downloads.emplace_back(f.priority, f.queue_place, id);
    std::sort(downloads.rbegin(), downloads.rend());
    std::vector<std::int32_t> order;
    for (const auto& d : downloads)
        order.push_back(std::get<2>(d));
    return order;
}

} // namespace

// Each budget's ResourceManager (Mode::Baseline) walks its downloaders in
// serving order and gives each what its window still lacks, in whole parts
// (satisfy_node); it stops at the first that needs a part and cannot get one
// (head-of-line blocking: the downloads behind it wait even when a smaller
// part would fit). Each downloader asks for parts while its share allows
// (FileDownloader::do_loop); a part holds budget from then on, while it waits
// in the ramp too (start_use before the DelayDispatcher).
void Engine::send_paced_parts(Client& c) {
    if (connection_down()) return; // no bytes come without a connection
    const DownloadModel& model = *fixture_.download_model;
    const auto order = serving_order(c.files, [this](std::int32_t id, const LocalFile& f) {
        return f.active && !f.completed && file_spec(id)->paced;
    });
    const auto now = Clock::now();
    const int client_id = c.id;
    std::set<std::pair<std::int32_t, bool>> blocked;
    for (const std::int32_t id : order) {
        const FileSpec& s = *file_spec(id);
        const auto budget = budget_of(s);
        if (blocked.contains(budget)) continue;
        LocalFile& f = c.files[id];
        FileStats& stats = file_stats_[id];
        std::int64_t& used = c.bytes_in_flight[budget];
        for (;;) {
            auto part = next_part(s, f);
            if (!part) break;
            if (model.resource_limit - used < s.part_size) {
                blocked.insert(budget);
                break;
            }
            // DelayDispatcher::loop sends a request, then waits the gap it came with.
            Clock::time_point send_at = std::max(now, f.next_send);
            if (ramps(s)) {
                f.next_send = send_at + f.gap;
                f.gap = std::max(std::chrono::duration_cast<Clock::duration>(f.gap * gap_factor), min_gap);
            }
            const std::uint64_t request = ++part_seq_;
            f.in_flight[*part] = request;
            used += part_bytes(s, *part);
            ++stats.parts_requested;
            stats.peak_parts_in_flight =
                std::max(stats.peak_parts_in_flight, static_cast<std::int64_t>(f.in_flight.size()));
            const std::int64_t p = *part;
            schedule_at(send_at, [this, client_id, id, p, request, send_at](std::unique_lock<std::mutex>&) {
                paced_part_sent(client_id, id, p, request, 0, send_at);
            });
        }
    }
}

// fakeGetStats: the client's running paced downloads in serving order.
json::array Engine::download_queue(const Client& c) const {
    json::array queue;
    for (const std::int32_t id : serving_order(c.files, [this](std::int32_t file_id, const LocalFile&f) {
             return f.active && !f.completed && file_spec(file_id)->paced;
         })) {
        const FileSpec& s = *file_spec(id);
        const LocalFile& f = c.files.at(id);
        json::object o;
        o["file_id"] = id;
        o["priority"] = f.priority;
        o["dc_id"] = s.dc_id;
        o["is_small"] = budget_of(s).second;
        o["parts_in_flight"] = static_cast<std::int64_t>(f.in_flight.size());
        queue.push_back(o);
    }
    return queue;
}

// The part's query reaches Telegram: its bytes come a round trip later, or
// its flood wait does, after which TDLib's delayer sends it again (the part
// holds its budget meanwhile). Timed from when it was due to go, so that a
// busy stand-in adds no more than its delay in landing it.
void Engine::paced_part_sent(int client_id, std::int32_t file_id, std::int64_t part, std::uint64_t request,
                             std::int64_t waited_s, Clock::time_point sent_at) {
    Client* c = find_client(client_id);
    if (c == nullptr || c->auth == Auth::closing || c->auth == Auth::closed) return;
    LocalFile& f = c->files[file_id];
    auto it = f.in_flight.find(part);
    if (it == f.in_flight.end() || it->second != request) return; // canceled meanwhile
    const auto answered = sent_at + std::chrono::milliseconds(fixture_.download_model->part_rtt_ms);
    if (auto seconds = part_flood_wait(*c, *file_spec(file_id))) {
        schedule_at(answered, [this, client_id, file_id, part, request, waited_s,
                               wait = *seconds](std::unique_lock<std::mutex>&) {
            Client* c = find_client(client_id);
            if (c == nullptr || c->auth == Auth::closing || c->auth == Auth::closed) return;
            auto it = c->files[file_id].in_flight.find(part);
            if (it == c->files[file_id].in_flight.end() || it->second != request) return;
            auto held = hold_part(*c, file_id, waited_s, wait);
            if (!held) return;
            const auto resent_at = Clock::now() + scaled(wait);
            schedule_at(resent_at, [this, client_id, file_id, part, request, total = *held,
                                    resent_at](std::unique_lock<std::mutex>&) {
                paced_part_sent(client_id, file_id, part, request, total, resent_at);
            });
        });
        return;
    }
    schedule_at(answered, [this, client_id, file_id, part, request, sent_at](std::unique_lock<std::mutex>&) {
        paced_part_landed(client_id, file_id, part, request, sent_at);
    });
}

void Engine::paced_part_landed(int client_id, std::int32_t file_id, std::int64_t part, std::uint64_t request,
                               Clock::time_point sent_at) {
    Client* c = find_client(client_id);
    if (c == nullptr || c->auth == Auth::closing || c->auth == Auth::closed) return;
    LocalFile& f = c->files[file_id];
    auto it = f.in_flight.find(part);
    if (it == f.in_flight.end() || it->second != request) return; // canceled meanwhile
    const FileSpec& s = *file_spec(file_id);
    f.in_flight.erase(it);
    c->bytes_in_flight[budget_of(s)] -= part_bytes(s, part);
    ++c->parts_landed;
    c->part_round_trips_s += std::chrono::duration<double>(Clock::now() - sent_at).count();
    if (open_temp_file(*c, file_id)) {
        // One part is small: it is written with the lock held.
        const std::int64_t begin = part * s.part_size;
        std::string error;
        bool ok = write_range(s, f.fd->fd, begin, part_bytes(s, part), error);
        parts_written(*c, file_id, ok ? std::vector<std::int64_t>{part} : std::vector<std::int64_t>{}, error);
    }
    if (!f.active) drop_parts_in_flight(*c, file_id);
    send_paced_parts(*c);
}

// A stopped downloader's requests are cancelled (FileDownloader::tear_down);
// their budget goes to the other downloads.
void Engine::drop_parts_in_flight(Client& c, std::int32_t file_id) {
    LocalFile& f = c.files[file_id];
    if (f.in_flight.empty()) return;
    const FileSpec& s = *file_spec(file_id);
    for (const auto& in_flight : f.in_flight)
        c.bytes_in_flight[budget_of(s)] -= part_bytes(s, in_flight.first);
    file_stats_[file_id].parts_canceled += static_cast<std::int64_t>(f.in_flight.size());
    f.in_flight.clear();
    send_paced_parts(c);
}

} // namespace fake_tdjson
