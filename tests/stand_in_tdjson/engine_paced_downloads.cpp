// Downloads at Telegram's pace: each part is one request that takes a round
// trip, the requests of a new downloader go out through TDLib's ramp, and all
// downloads of a client share one budget of bytes in flight. README.md
// ("Downloads at Telegram's pace") says where in TDLib each rule comes from.
#include "engine_state.hpp"

#include "file_bytes.hpp"

#include <algorithm>
#include <optional>

namespace fake_tdjson {

namespace {

// FileDownloader::do_loop: next_delay_ = max(next_delay_ * 0.8, 0.003).
constexpr double gap_factor = 0.8;
constexpr Clock::duration min_gap = std::chrono::milliseconds(3);
// FileDownloadManager::download: a file under 20 KiB is "small".
constexpr std::int64_t small_file_size = 20 << 10;

std::int64_t part_count(const FileSpec& s) { return (s.size + s.part_size - 1) / s.part_size; }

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
    const std::int64_t window_end = f.offset + f.limit;
    return meets(f.offset, window_end) || (window_end > s.size && meets(0, window_end - s.size));
}

// PartsManager::start_part: the first part neither on disk nor asked for,
// from the offset's part on; at the end of the file round from its start.
// None once that part is outside the window.
std::optional<std::int64_t> next_part(const FileSpec& s, const LocalFile& f) {
    const std::int64_t parts = part_count(s);
    auto free = [&](std::int64_t p) { return !f.ready[p] && !f.in_flight.contains(p); };
    std::int64_t p = std::min(f.offset, s.size) / s.part_size;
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
    if (!source_file.paced) return range_ready(source_file, f, f.offset, f.limit);
    if (f.completed) return true;
    for (std::int64_t p = 0; p < part_count(source_file); ++p)
        if (part_in_window(source_file, f, p) && !f.ready[p]) return false;
    return true;
}

void Engine::start_paced(Client& c, std::int32_t file_id, bool was_active, bool offset_moved) {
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
    if (!was_active) {
        // FileManager::run_download starts a new FileDownloader, with a new ramp.
        f.window = ++window_seq_;
        f.next_send = Clock::now();
        f.gap = std::chrono::milliseconds(model.dispatch_gap_ms);
        ++file_stats_[file_id].windows_started;
    } else if (offset_moved) {
        // FileDownloader::update_downloaded_part keeps the parts in flight from
        // the new offset's part on, as many as the budget holds, and cancels the rest.
        const std::int64_t begin = std::min(f.offset, s.size) / s.part_size;
        const std::int64_t window_end =
            f.limit == 0 ? part_count(s) : (f.offset + f.limit - 1) / s.part_size + 1;
        const std::int64_t end = begin + std::min(model.resource_limit / s.part_size, window_end - begin);
        for (auto it = f.in_flight.begin(); it != f.in_flight.end();) {
            if (it->first >= begin && it->first < end) {
                ++it;
                continue;
            }
            c.bytes_in_flight -= s.part_size;
            ++file_stats_[file_id].parts_canceled;
            it = f.in_flight.erase(it);
        }
    }
    send_paced_parts(c);
}

// ResourceManager (Mode::Baseline) serves its downloaders by priority, newest
// first among equals (add_node inserts before the first of lower or equal
// priority), and stops at the first it cannot give a part's worth to; each
// downloader asks for parts while its share allows (FileDownloader::do_loop).
void Engine::send_paced_parts(Client& c) {
    if (connection_down()) return; // no bytes come without a connection
    const DownloadModel& model = *fixture_.download_model;
    std::vector<std::pair<std::uint64_t, std::int32_t>> downloads;
    for (const auto& [id, f] : c.files)
        if (f.active && !f.completed && file_spec(id)->paced) downloads.emplace_back(f.window, id);
    std::sort(downloads.rbegin(), downloads.rend());
    const auto now = Clock::now();
    const int client_id = c.id;
    for (const auto& download : downloads) {
        const std::int32_t id = download.second;
        const FileSpec& s = *file_spec(id);
        LocalFile& f = c.files[id];
        FileStats& stats = file_stats_[id];
        for (;;) {
            if (model.resource_limit - c.bytes_in_flight < s.part_size) return;
            auto part = next_part(s, f);
            if (!part) break;
            // DelayDispatcher::loop sends a request, then waits the gap it came with.
            Clock::time_point send_at = std::max({now, f.next_send, f.not_before});
            if (ramps(s)) {
                f.next_send = send_at + f.gap;
                f.gap = std::max(std::chrono::duration_cast<Clock::duration>(f.gap * gap_factor), min_gap);
            }
            const std::uint64_t request = ++part_seq_;
            f.in_flight[*part] = request;
            c.bytes_in_flight += s.part_size;
            stats.peak_parts_in_flight =
                std::max(stats.peak_parts_in_flight, static_cast<std::int64_t>(f.in_flight.size()));
            const std::int64_t p = *part;
            schedule_at(send_at + std::chrono::milliseconds(model.part_rtt_ms),
                        [this, client_id, id, p, request](std::unique_lock<std::mutex>&) {
                            paced_part_landed(client_id, id, p, request);
                        });
        }
    }
}

void Engine::paced_part_landed(int client_id, std::int32_t file_id, std::int64_t part,
                               std::uint64_t request) {
    Client* c = find_client(client_id);
    if (c == nullptr || c->auth == Auth::closing || c->auth == Auth::closed) return;
    LocalFile& f = c->files[file_id];
    auto it = f.in_flight.find(part);
    if (it == f.in_flight.end() || it->second != request) return; // canceled meanwhile
    const FileSpec& s = *file_spec(file_id);
    f.in_flight.erase(it);
    c->bytes_in_flight -= s.part_size;
    if (open_temp_file(*c, file_id)) {
        // One part is small: it is written with the lock held.
        const std::int64_t begin = part * s.part_size;
        std::string error;
        bool ok = write_range(s, f.fd->fd, begin, std::min(s.part_size, s.size - begin), error);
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
    c.bytes_in_flight -= s.part_size * static_cast<std::int64_t>(f.in_flight.size());
    file_stats_[file_id].parts_canceled += static_cast<std::int64_t>(f.in_flight.size());
    f.in_flight.clear();
    send_paced_parts(c);
}

} // namespace fake_tdjson
