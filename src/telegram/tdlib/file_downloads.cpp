#include "telegram/tdlib/file_downloads.hpp"

#include "telegram/tdlib/json_fields.hpp"
#include "telegram/tdlib/requests.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>

namespace chanrelay::telegram::tdlib {

namespace json = boost::json;

namespace {

// TDLib answers a synchronous downloadFile with this code when a request with
// another window for the same file arrived meanwhile.
constexpr int window_moved_code = 200;
// Attempts at one piece that end without it before giving up.
constexpr int piece_attempts = 5;
// Pieces of a whole-file download.
constexpr std::int64_t whole_file_piece = 1 << 20;

std::runtime_error file_too_short(std::int64_t file_size, std::int64_t end) {
    return std::runtime_error(
        fmt::format("the file has {} bytes, fewer than the {} asked for", file_size, end));
}

} // namespace

// One user of a file; the last one to go deletes the file from the cache.
class FileDownloads::FileUse {
public:
    FileUse(std::shared_ptr<FileDownloads> downloads, std::int32_t file_id, std::shared_ptr<FileState> state)
        : downloads_(std::move(downloads)), file_id_(file_id), state_(std::move(state)) {}
    FileUse(FileUse&& other) noexcept = default;
    FileUse& operator=(FileUse&&) = delete;
    ~FileUse() {
        if (downloads_) downloads_->release(file_id_);
    }

    FileDownloads& downloads() const { return *downloads_; }
    FileState& state() const { return *state_; }
    std::int32_t file_id() const { return file_id_; }

private:
    std::shared_ptr<FileDownloads> downloads_;
    std::int32_t file_id_;
    std::shared_ptr<FileState> state_; // kept for pieces under way even after release
};

class FileDownloads::RangeStream final : public PieceStream {
public:
    RangeStream(FileUse use, std::int64_t offset, std::int64_t end, std::int64_t piece_size,
                std::int64_t read_ahead)
        : use_(std::move(use)), position_(offset), end_(end), piece_size_(piece_size),
          window_(end, piece_size, read_ahead) {
        auto& windows = use_.state().windows;
        if (windows.empty()) ++use_.downloads().files_streamed_;
        windows.insert(&window_);
    }
    ~RangeStream() override {
        FileDownloads& downloads = use_.downloads();
        FileState& state = use_.state();
        state.windows.erase(&window_);
        if (state.windows.empty()) --downloads.files_streamed_;
        // A window of ours that the file's other users go on with is stopped
        // (the last user of a file deletes it in any case).
        if (state.window_owner != &window_) return;
        state.window_owner = nullptr;
        state.copy.changed.notify(); // a reader sharing the file takes the window over
        if (state.users > 1) downloads.instance_->send(requests::cancel_download_file(use_.file_id()));
    }

    Task<std::optional<Piece>> next() override {
        if (position_ >= end_) co_return std::nullopt;
        FileRange piece = co_await use_.downloads().fetch_piece(
            use_.state(), use_.file_id(), position_, std::min(piece_size_, end_ - position_), &window_);
        position_ += piece.size;
        co_return Piece(std::move(piece));
    }

private:
    FileUse use_;
    std::int64_t position_;
    std::int64_t end_;
    std::int64_t piece_size_;
    StreamWindow window_;
};

FileDownloads::FileUse FileDownloads::use(std::int32_t file_id) {
    auto& state = files_[file_id];
    if (!state) state = std::make_shared<FileState>();
    ++state->users;
    return FileUse(shared_from_this(), file_id, state);
}

void FileDownloads::release(std::int32_t file_id) {
    auto it = files_.find(file_id);
    if (it == files_.end() || --it->second->users > 0) return;
    files_.erase(it);
    instance_->send(requests::cancel_download_file(file_id));
    instance_->send(requests::delete_file(file_id));
}

std::unique_ptr<PieceStream> FileDownloads::range(std::int32_t file_id, std::int64_t offset,
                                                  std::int64_t count, std::int64_t piece_size) {
    if (offset < 0 || count < 0 || piece_size <= 0)
        throw std::invalid_argument(fmt::format("cannot download {} bytes from offset {} in pieces of {}",
                                                count, offset, piece_size));
    return std::make_unique<RangeStream>(use(file_id), offset, offset + count, piece_size, read_ahead_);
}

Task<std::string> FileDownloads::whole(std::int32_t file_id, std::int64_t size) {
    FileUse file = use(file_id);
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(size));
    for (std::int64_t offset = 0; offset < size; offset += whole_file_piece) {
        FileRange piece =
            co_await fetch_piece(file.state(), file_id, offset, std::min(whole_file_piece, size - offset));
        append_piece(bytes, piece);
    }
    co_return bytes;
}

void FileDownloads::on_file_update(const json::object& file) {
    auto it = files_.find(static_cast<std::int32_t>(integer_field(file, "id")));
    if (it != files_.end()) it->second->copy.take(file);
}

Task<FileRange> FileDownloads::fetch_piece(FileState& state, std::int32_t file_id, std::int64_t offset,
                                           std::int64_t size, StreamWindow* stream) {
    if (state.whole_file.empty() && !state.turns.idle()) {
        // Another download of the file is under way: a piece TDLib has on
        // disk already need not wait for it.
        if (auto piece = co_await from_local_copy(state, file_id, offset, size)) co_return std::move(*piece);
    }
    if (state.whole_file.empty() && stream) {
        // Streams share the file's asynchronous download; a synchronous one
        // under way (a whole-file read) is let finish first.
        if (!state.turns.idle()) { auto turn = co_await state.turns.wait_turn(); }
        if (state.whole_file.empty()) co_return co_await fetch_stream(state, file_id, *stream, offset, size);
    }
    if (state.whole_file.empty()) {
        auto turn = co_await state.turns.wait_turn();
        if (state.whole_file.empty()) co_return co_await fetch_in_turn(state, file_id, offset, size);
    }
    co_return from_whole_file(state, offset, size);
}

FileRange FileDownloads::from_whole_file(const FileState& state, std::int64_t offset, std::int64_t size) {
    // TDLib has the file whole: there is no window to move and nothing to
    // ask, so every user reads TDLib's copy at once.
    if (state.whole_size < offset + size) throw file_too_short(state.whole_size, offset + size);
    return FileRange{FileHandle::open_for_reading(state.whole_file, "TDLib's downloaded file"), offset, size};
}

Task<FileRange> FileDownloads::fetch_in_turn(FileState& state, std::int32_t file_id, std::int64_t offset,
                                             std::int64_t size) {
    // Alone on a file still being fetched: TDLib writes ranges into a sparse
    // file, so the stream can drop what it has had and go on from its offset.
    // (A file TDLib has whole is kept: dropping it would only make Telegram
    // send the rest again.)
    if (state.users == 1 && state.fetched_since_clean >= file_cache_limit)
        co_await drop_local_copy(state, file_id);
    state.window_owner = nullptr; // this download takes TDLib's window over
    CachedRange cached = co_await download_into_cache(file_id, offset, size);
    if (cached.file_complete) {
        state.whole_file = cached.path;
        state.whole_size = cached.file_size;
    }
    // Opened while the turn is held: the open file keeps these bytes readable
    // even when TDLib moves the file or deletes it from its cache later.
    FileRange piece{FileHandle::open_for_reading(cached.path, "TDLib's downloaded file"), offset, size};
    state.fetched_since_clean += size;
    co_return piece;
}

Task<std::optional<FileRange>> FileDownloads::from_local_copy(FileState& state, std::int32_t file_id,
                                                              std::int64_t offset, std::int64_t size) {
    auto piece = co_await from_local_prefix(state, file_id, offset, size);
    if (!piece || piece->size < size) co_return std::nullopt;
    co_return piece;
}

Task<std::optional<FileRange>> FileDownloads::from_local_prefix(FileState& state, std::int32_t file_id,
                                                                std::int64_t offset, std::int64_t most) {
    const std::string path = state.copy.path;
    if (path.empty()) co_return std::nullopt;
    // Opened first, then confirmed: bytes TDLib has at the confirmation are
    // in the file held open, even if TDLib deletes or moves it afterwards.
    std::optional<FileHandle> file;
    try {
        file.emplace(FileHandle::open_for_reading(path, "TDLib's downloaded file"));
    } catch (const std::system_error&) {
        co_return std::nullopt; // gone meanwhile: TDLib moved or deleted it
    }
    std::int64_t size = most;
    if (!state.copy.completed) {
        json::object request = requests::get_file_downloaded_prefix_size(file_id, offset);
        json::object prefix = co_await instance_->call(std::move(request), call_limit_);
        size = std::min(integer_field(prefix, "size"), most);
    }
    if (size <= 0) co_return std::nullopt;
    // A copy under another name since the open is another file, unless it is
    // the same one moved on completion.
    if (state.copy.path != path && !state.copy.completed) co_return std::nullopt;
    co_return FileRange{std::move(*file), offset, size};
}

Task<void> FileDownloads::drop_local_copy(FileState& state, std::int32_t file_id) {
    json::object cancel = requests::cancel_download_file(file_id);
    [[maybe_unused]] json::object canceled = co_await instance_->call(std::move(cancel), call_limit_);
    json::object request = requests::delete_file(file_id);
    [[maybe_unused]] json::object deleted = co_await instance_->call(std::move(request), call_limit_);
    state.fetched_since_clean = 0;
    state.window_owner = nullptr;
    state.copy.forget();
}

Task<FileDownloads::CachedRange> FileDownloads::download_into_cache(std::int32_t file_id, std::int64_t offset,
                                                                    std::int64_t size) {
    for (int attempt = 0; attempt < piece_attempts; ++attempt) {
        json::object file;
        try {
            json::object request = requests::download_file(file_id, offset, size);
            file = co_await instance_->call(std::move(request), call_limit_);
        } catch (const Error& error) {
            if (error.code() != window_moved_code) throw;
            continue;
        }
        const json::object* local = object_field(file, "local");
        std::string path(local ? string_field(*local, "path") : "");
        if (path.empty()) continue;
        const std::int64_t file_size = integer_field(file, "size");
        const bool completed = bool_field(*local, "is_downloading_completed");
        if (completed && file_size < offset + size) throw file_too_short(file_size, offset + size);
        // The answer tells how much is ready from its window's start; only when
        // that does not cover the piece is TDLib asked about our offset.
        if (completed || (integer_field(*local, "download_offset") == offset &&
                          integer_field(*local, "downloaded_prefix_size") >= size))
            co_return CachedRange{std::move(path), completed, file_size};
        json::object prefix_request = requests::get_file_downloaded_prefix_size(file_id, offset);
        json::object prefix = co_await instance_->call(std::move(prefix_request), call_limit_);
        if (integer_field(prefix, "size") >= size) co_return CachedRange{std::move(path), false, file_size};
        // Another download of the file moved TDLib's window before ours was done.
    }
    throw std::runtime_error(
        fmt::format("TDLib did not download bytes {} to {} of the file", offset, offset + size - 1));
}

} // namespace chanrelay::telegram::tdlib
