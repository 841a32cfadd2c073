// Files: TDLib's file objects with the live local state, downloads into
// files_directory/temp (moved to the folder of their kind when whole), and
// getFile, getFileDownloadedPrefixSize, cancelDownloadFile, deleteFile.
#include "engine_state.hpp"

#include "file_bytes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace fake_tdjson {

namespace fs = std::filesystem;

Fd::~Fd() {
    if (fd >= 0) ::close(fd);
}

namespace {

// A file the fixture marks as local is in the client's files folder whole
// from the moment the client first sees it, as a file TDLib downloaded before.
void place_local_file(const Client& c, const FileSpec& source_file, LocalFile& f) {
    fs::path target = place_of_whole_file(c.files_directory, source_file);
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

const FileSpec* Engine::file_spec(std::int32_t id) const {
    auto it = fixture_.files.find(id);
    return it == fixture_.files.end() ? nullptr : &it->second;
}

std::int64_t Engine::prefix_size(const FileSpec& source_file, const LocalFile& f, std::int64_t offset) const {
    if (offset >= source_file.size || f.path.empty()) return 0;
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
    if (f.completed || offset >= source_file.size) return true;
    std::int64_t want = limit == 0 ? source_file.size - offset : std::min(limit, source_file.size - offset);
    return prefix_size(source_file, f, offset) >= want;
}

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
    local["downloaded_prefix_size"] = prefix_size(source_file, f, f.offset);
    local["downloaded_size"] = f.path.empty() ? 0 : f.completed ? source_file.size : f.ready_bytes;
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
    const LocalFile& f = c.files[file_id];
    if (!f.seen) return;
    json::object u = typed("updateFile");
    u["file"] = file_object(c, file_id);
    const auto held = std::chrono::ceil<std::chrono::milliseconds>(f.updates_not_before - Clock::now());
    update(c, u, std::max<std::int64_t>(0, held.count()));
}

Reply Engine::get_file(Request& r) {
    Client& c = *r.client;
    auto id = static_cast<std::int32_t>(get_int(r.object, "file_id"));
    if (file_spec(id) == nullptr || !c.files[id].seen) return Reply::error(404, "Not Found");
    return Reply::now(file_object(c, id));
}

void Engine::fail_waiters(LocalFile& f, int code, const std::string& message) {
    auto waiters = std::move(f.waiters);
    f.waiters.clear();
    for (auto& w : waiters)
        answer(w.to, make_error(code, message));
}

void Engine::finish_waiters(Client& c, std::int32_t file_id, bool download_ended) {
    const FileSpec& source_file = *file_spec(file_id);
    LocalFile& f = c.files[file_id];
    std::vector<Waiter> still;
    for (auto& w : f.waiters) {
        const bool from_the_end = w.offset >= source_file.size && !f.completed;
        if ((source_file.paced || from_the_end) && !download_ended) {
            // TDLib answers a synchronous downloadFile when its downloader stops.
            still.push_back(std::move(w));
        } else if (from_the_end) {
            // FileManager::on_user_file_download_finished: the prefix from the
            // end is empty and makes the file whole, one from past it does not.
            if (w.offset == source_file.size)
                answer(w.to, file_object(c, file_id));
            else
                answer(w.to, make_error(400, "File download has failed or was canceled"));
        } else if (range_ready(source_file, f, w.offset, w.limit)) {
            answer(w.to, file_object(c, file_id));
        } else if (download_ended) {
            answer(w.to, make_error(400, "File download has failed or was canceled"));
        } else {
            still.push_back(std::move(w));
        }
    }
    f.waiters = std::move(still);
}

Reply Engine::download_file(Request& r) {
    Client& c = *r.client;
    const json::object& o = r.object;
    auto id = static_cast<std::int32_t>(get_int(o, "file_id"));
    auto priority = get_int(o, "priority");
    auto offset = get_int(o, "offset");
    auto limit = get_int(o, "limit");
    bool synchronous = get_bool(o, "synchronous");
    if (priority < 1 || priority > 32) return Reply::error(400, "Priority must be between 1 and 32");
    if (offset < 0) return Reply::error(400, "Download offset must be non-negative");
    if (limit < 0) return Reply::error(400, "Download limit must be non-negative");
    const FileSpec* source_file = file_spec(id);
    if (source_file == nullptr || !c.files[id].seen) return Reply::error(400, "File not found");
    LocalFile& f = c.files[id];
    FileStats& stats = file_stats_[id];
    ++stats.download_calls;
    if (offset < source_file->size)
        stats.bytes_requested +=
            limit == 0 ? source_file->size - offset : std::min(limit, source_file->size - offset);
    if (f.unlinked && !f.active) {
        // The partial file of a download that outlived a deleteFile is gone:
        // the next download starts a new one.
        drop_local_file(f);
    }
    // TDLib keeps one download window per file: a request with another offset
    // or limit ends the synchronous requests waiting on the old one.
    bool window_moved = f.offset != offset || f.limit != limit;
    const std::int64_t offset_before = f.offset;
    if (window_moved && !f.waiters.empty()) {
        stats.canceled_by_another += static_cast<std::int64_t>(f.waiters.size());
        fail_waiters(f, 200, "Canceled by another downloadFile request");
    }
    f.offset = offset;
    f.limit = limit;
    if (f.completed) return Reply::now(file_object(c, id));
    if (synchronous) {
        Waiter w;
        w.to = r.from;
        w.offset = offset;
        w.limit = limit;
        f.waiters.push_back(std::move(w));
    }
    bool was_active = f.active;
    bool offset_moved = was_active && window_moved && f.offset != offset_before;
    f.active = true;
    if (!was_active || window_moved) file_updated(c, id);
    if (source_file->paced) {
        start_paced(c, id, static_cast<std::int32_t>(priority), was_active, window_moved, offset_moved);
    } else {
        if (!was_active && !range_ready(*source_file, f, offset, limit)) ++stats.windows_started;
        auto held_ms = std::chrono::ceil<std::chrono::milliseconds>(f.not_before - Clock::now()).count();
        schedule_step(c, id, std::max(source_file->part_delay_ms, held_ms));
    }
    return synchronous ? Reply::later() : Reply::now(file_object(c, id));
}

void Engine::schedule_step(Client& c, std::int32_t file_id, std::int64_t delay_ms) {
    LocalFile& f = c.files[file_id];
    if (f.step_scheduled || connection_down()) return; // no bytes come without a connection
    f.step_scheduled = true;
    int client_id = c.id;
    schedule(delay_ms, [this, client_id, file_id](std::unique_lock<std::mutex>& lock) {
        download_step(lock, client_id, file_id);
    });
}

void Engine::ensure_part_map(const FileSpec& source_file, LocalFile& f) {
    const std::int64_t parts = (source_file.size + source_file.part_size - 1) / source_file.part_size;
    if (static_cast<std::int64_t>(f.ready.size()) != parts)
        f.ready.assign(static_cast<std::size_t>(parts), 0);
}

// The partial file lives in files_directory/temp, as TDLib's does.
bool Engine::open_temp_file(Client& c, std::int32_t file_id) {
    const FileSpec& source_file = *file_spec(file_id);
    LocalFile& f = c.files[file_id];
    if (f.fd) return true;
    fs::path dir = fs::path(c.files_directory) / "temp";
    std::error_code ec;
    fs::create_directories(dir, ec);
    std::string path = (dir / (std::to_string(file_id) + "_" + std::to_string(++f.temp_counter) +
                               extension_of(source_file.file_name)))
                           .string();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        log(1, c.id, "Can't create " + path + ": " + std::strerror(errno));
        f.active = false;
        finish_waiters(c, file_id, true);
        file_updated(c, file_id);
        return false;
    }
    f.fd = std::make_shared<Fd>();
    f.fd->fd = fd;
    f.fd->path = path;
    return true;
}

void Engine::download_step(std::unique_lock<std::mutex>& lock, int client_id, std::int32_t file_id) {
    Client* c = find_client(client_id);
    if (c == nullptr || c->auth == Auth::closing || c->auth == Auth::closed) return;
    const FileSpec& source_file = *file_spec(file_id);
    LocalFile& f = c->files[file_id];
    f.step_scheduled = false;
    if (!f.active || f.completed || connection_down()) return; // a restored connection steps again
    if (auto now = Clock::now(); now < f.not_before) {
        schedule_step(*c, file_id, std::chrono::ceil<std::chrono::milliseconds>(f.not_before - now).count());
        return;
    }
    const std::int64_t part_size = source_file.part_size;
    const std::int64_t parts = (source_file.size + part_size - 1) / part_size;
    ensure_part_map(source_file, f);

    // The parts still to fetch, in the order TDLib fetches them: from the part
    // holding the offset to the end of the window; without a limit, on to the
    // end of the file and then round from its start, so the file completes.
    std::vector<std::int64_t> missing;
    const std::int64_t window_offset = streaming_offset(source_file, f);
    const std::int64_t first = window_offset / part_size;
    if (f.limit == 0) {
        for (std::int64_t k = 0; k < parts; ++k) {
            std::int64_t p = (first + k) % parts;
            if (!f.ready[p]) missing.push_back(p);
        }
    } else {
        const std::int64_t end = std::min(source_file.size, window_offset + f.limit);
        for (std::int64_t p = first; p * part_size < end; ++p)
            if (!f.ready[p]) missing.push_back(p);
    }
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
    constexpr std::int64_t max_step_bytes = 16 << 20;
    for (std::int64_t p : missing) {
        if (!batch.empty() && (source_file.part_delay_ms > 0 || p < batch.back() ||
                               static_cast<std::int64_t>(batch.size() + 1) * part_size > max_step_bytes))
            break;
        batch.push_back(p);
    }

    // Each part is a query of its own: one that meets a flood wait is held,
    // and the parts after it wait for it.
    for (std::size_t i = 0; i < batch.size(); ++i) {
        auto seconds = part_flood_wait(*c, source_file);
        if (!seconds) {
            f.part_waited_s = 0;
            continue;
        }
        batch.resize(i);
        auto held = hold_part(*c, file_id, f.part_waited_s, *seconds);
        if (!held) return;
        f.part_waited_s = *held;
        f.not_before = Clock::now() + scaled(*seconds);
        break;
    }
    if (batch.empty()) {
        schedule_step(*c, file_id,
                      std::chrono::ceil<std::chrono::milliseconds>(f.not_before - Clock::now()).count());
        return;
    }
    if (!open_temp_file(*c, file_id)) return;
    std::shared_ptr<Fd> fd = f.fd;
    const std::uint64_t generation = f.generation;
    const FileSpec spec_copy = source_file;

    // The bytes are written without the lock, so that requests go on meanwhile.
    lock.unlock();
    std::vector<std::string> errors(batch.size());
    writers_->run(batch.size(), [&](std::size_t i) {
        std::int64_t begin = batch[i] * part_size;
        write_range(spec_copy, fd->fd, begin, std::min(part_size, spec_copy.size - begin), errors[i]);
    });
    std::string error;
    std::vector<std::int64_t> written;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (!errors[i].empty()) {
            if (error.empty()) error = errors[i];
            continue;
        }
        written.push_back(batch[i]);
    }
    lock.lock();

    c = find_client(client_id);
    if (c == nullptr || c->auth == Auth::closing || c->auth == Auth::closed) return;
    if (c->files[file_id].generation != generation) return; // deleted meanwhile
    parts_written(*c, file_id, written, error);
    if (c->files[file_id].active) schedule_step(*c, file_id, source_file.part_delay_ms);
}

void Engine::parts_written(Client& c, std::int32_t file_id, const std::vector<std::int64_t>& written,
                           const std::string& error) {
    const FileSpec& source_file = *file_spec(file_id);
    const std::int64_t part_size = source_file.part_size;
    LocalFile& g = c.files[file_id];
    FileStats& stats = file_stats_[file_id];
    for (std::int64_t p : written)
        stats.bytes_written += std::min(part_size, source_file.size - p * part_size);
    stats.parts_fetched += static_cast<std::int64_t>(written.size());
    stats_dirty_ = true;
    // FileDownloader::on_progress publishes the partial file after each part,
    // also one deleteFile unlinked meanwhile (FileManager::on_partial_download).
    g.path = g.fd->path;
    auto mark = [&](char ready) {
        for (std::int64_t p : written) {
            if (g.ready[p] == ready) continue;
            g.ready[p] = ready;
            g.ready_bytes += (ready ? 1 : -1) * std::min(part_size, source_file.size - p * part_size);
        }
    };
    mark(1);
    stats.peak_bytes_on_disk = std::max(stats.peak_bytes_on_disk, g.ready_bytes);
    if (!error.empty()) {
        log(1, c.id, "Download of file " + std::to_string(file_id) + " failed: " + error);
        g.active = false;
        finish_waiters(c, file_id, true);
        file_updated(c, file_id);
        return;
    }
    bool whole = std::all_of(g.ready.begin(), g.ready.end(), [](char r) { return r != 0; });
    if (whole && g.unlinked) {
        // create_from_temp (FileLoaderUtils.cpp) takes a free name in the
        // folder of its kind, then cannot rename the deleted temp file there:
        // the download fails, its last parts never published, the empty file stays.
        g.fd.reset();
        std::string target = place_of_whole_file(c.files_directory, source_file).string();
        Fd placeholder{::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644), target};
        log(2, c.id,
            "Download of file " + std::to_string(file_id) + " failed: can't rename \"" + g.path + "\"");
        mark(0);
        g.active = false;
        finish_waiters(c, file_id, true);
        file_updated(c, file_id);
        return;
    }
    if (whole) {
        // TDLib moves a finished download out of temp/ into the folder of its kind.
        g.fd.reset();
        fs::path target = place_of_whole_file(c.files_directory, source_file);
        std::error_code ec;
        fs::rename(g.path, target, ec);
        if (!ec) g.path = target.string();
        g.completed = true;
        g.active = false;
        if (source_file.finished_update_delay_ms > 0)
            g.updates_not_before =
                Clock::now() + std::chrono::milliseconds(source_file.finished_update_delay_ms);
    } else if (g.limit != 0 && window_on_disk(source_file, g)) {
        g.active = false; // the window is complete: the download stops
    }
    finish_waiters(c, file_id, !g.active);
    file_updated(c, file_id);
}

Reply Engine::get_downloaded_prefix_size(Request& r) {
    Client& c = *r.client;
    auto id = static_cast<std::int32_t>(get_int(r.object, "file_id"));
    auto offset = get_int(r.object, "offset");
    if (offset < 0) return Reply::error(400, "Parameter offset must be non-negative");
    const FileSpec* source_file = file_spec(id);
    if (source_file == nullptr || !c.files[id].seen) return Reply::error(400, "Unknown file ID");
    ++file_stats_[id].prefix_calls;
    json::object s = typed("fileDownloadedPrefixSize");
    s["size"] = prefix_size(*source_file, c.files[id], offset);
    return Reply::now(s);
}

Reply Engine::cancel_download_file(Request& r) {
    Client& c = *r.client;
    auto id = static_cast<std::int32_t>(get_int(r.object, "file_id"));
    if (file_spec(id) != nullptr && c.files[id].seen) {
        LocalFile& f = c.files[id];
        ++file_stats_[id].cancel_calls;
        bool only_if_pending = get_bool(r.object, "only_if_pending");
        if (f.active && !only_if_pending) {
            f.active = false;
            drop_parts_in_flight(c, id);
            finish_waiters(c, id, true);
            file_updated(c, id);
        }
    }
    return Reply::now(make_ok());
}

void Engine::drop_local_file(LocalFile& f) {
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
    f.unlinked = false;
    ++f.generation;
}

Reply Engine::delete_file(Request& r) {
    Client& c = *r.client;
    auto id = static_cast<std::int32_t>(get_int(r.object, "file_id"));
    if (file_spec(id) != nullptr && c.files.count(id) != 0 && c.files[id].seen) {
        FileStats& stats = file_stats_[id];
        ++stats.delete_calls;
        LocalFile& f = c.files[id];
        bool had = !f.path.empty() || f.active;
        if (f.active) {
            // FileManager::delete_file unlinks the file and drops its local
            // location but leaves the download alone: it goes on writing into
            // the unlinked file and publishes that path again.
            ++stats.deleted_while_downloading;
            if (f.fd) {
                std::error_code ec;
                fs::remove(f.fd->path, ec);
                f.path.clear();
                f.unlinked = true;
            }
        } else {
            drop_local_file(f);
        }
        if (had) file_updated(c, id);
    }
    return Reply::now(make_ok());
}

} // namespace fake_tdjson
