// Readers of one file share TDLib's one downloader of it. TDLib keeps a
// single download per file: a second asynchronous downloadFile with another
// offset does not start a second downloader but moves the one running
// (FileManager::download_impl hands the new offset and limit to the running
// FileDownloader, whose update_downloaded_part cancels the parts in flight
// outside the new window). So only one reader's window, the owner's, moves the
// download at a time, and the others read what lands:
// - a reader whose bytes are on disk already (a reader behind the owner, in
//   what the owner's window fetched) reads them at once;
// - a reader whose bytes lie in the owner's window waits for them to land,
//   following updateFile like the owner;
// - any other reader (far from the owner) takes the window over once the
//   owner is not waiting for bytes, or has had its turn: one budget's worth
//   (2 MiB) since it took the window; readers waiting for it take it first
//   come, first served, except that a reader still waiting for its first
//   bytes takes it at once (unless the owner waits for its own first ones),
//   so that a new reader's first bytes take a round trip, not a turn of
//   every reader before it. A move costs about one round trip (the
//   cancelled parts are asked for anew), so a turn of one budget keeps it to
//   a fraction of each turn, and far readers alternate without starving.
// A window starts at the rearmost reader up to one window behind its
// owner, so that readers near each other all lie in it (parts TDLib has on
// disk already cost nothing to ask for again), and a reader behind is never
// left before the window to take it back.
// Everything a window fetched stays on disk for the others until the file
// holds the bound of the stream opening a window; then the file is deleted
// and the window opens at that reader, or at the rearmost reader near it.
#include "telegram/tdlib/file_downloads.hpp"

namespace chanrelay::telegram::tdlib {

namespace {

// Bytes an owner gets before a far reader waiting for bytes takes its window.
constexpr std::int64_t shared_turn = download_budget;

} // namespace

StreamWindow::Request FileDownloads::with_readers_behind(const FileState& state, const StreamWindow& window,
                                                         StreamWindow::Request request) {
    // A starting window stays small (it must fit in the budget's free part).
    if (!window.started) return request;
    std::int64_t from = request.offset;
    for (const StreamWindow* other : state.windows)
        if (other != &window && other->reading_at < request.offset &&
            request.offset - other->reading_at <= request.limit)
            from = std::min(from, other->reading_at);
    request.limit += request.offset - from;
    request.offset = from;
    return request;
}

Task<std::optional<FileRange>> FileDownloads::from_shared_download(FileState& state, std::int32_t file_id,
                                                                   const StreamWindow& window,
                                                                   std::int64_t offset, std::int64_t size,
                                                                   Clock::time_point deadline) {
    LocalCopy& copy = state.copy;
    // updateFile tells only of the bytes from the download's offset on: for
    // others TDLib is asked at first and when the download stopped or changed hands.
    bool ask = true;
    // This reader's place among those waiting to take the window over, if any.
    std::optional<std::uint64_t> place;
    struct LeaveQueue {
        FileState& state;
        std::optional<std::uint64_t>& place;
        ~LeaveQueue() {
            if (!place) return;
            state.window_queue.erase(*place);
            state.copy.changed.notify(); // the next in line may go
        }
    } leave_queue{state, place};
    // The update under which bytes said to be on disk could not be read
    // (TDLib moved or deleted its copy since): they are tried again only
    // after the next update, which tells what became of them. Trying at
    // once would go round on the loop without ever taking that update.
    std::optional<std::uint64_t> unreadable_at;
    const auto readable = [&] { return copy.ready_from(offset) > 0 && unreadable_at != copy.updates; };
    for (;;) {
        const StreamWindow* owner = state.window_owner;
        if (state.users == 1 || owner == nullptr || owner == &window || Clock::now() >= deadline)
            co_return std::nullopt;
        if (ask || readable()) {
            if (auto piece = co_await from_local_prefix(state, file_id, offset, size)) co_return piece;
            ask = false;
            if (copy.ready_from(offset) > 0) unreadable_at = copy.updates;
            if (state.window_owner != owner) continue; // changed during the question
        }
        const auto landing = [&] {
            return copy.downloading && offset >= owner->sent_offset() && offset < owner->sent_end();
        };
        // A reader waiting for its first bytes goes first, as a starting
        // stream does in TDLib's queue: it takes the window for its first
        // bytes unless the owner is waiting for its own first ones.
        const bool starting = !window.started;
        const auto owners_turn = [&] {
            return owner->waiting && state.owner_got < shared_turn && (!starting || !owner->started);
        };
        const auto first_in_queue = [&] {
            return starting || !place || state.window_queue.empty() || *state.window_queue.begin() == *place;
        };
        if (!landing() && !owners_turn() && first_in_queue()) co_return std::nullopt;
        if (!landing() && !place) {
            place = state.next_in_queue++;
            state.window_queue.insert(*place);
        }
        const bool changed = co_await copy.changed.wait_for(
            [&] {
                return state.window_owner != owner || readable() ||
                       (!landing() && !owners_turn() && first_in_queue());
            },
            deadline);
        // On time out the reader takes the window over, bounded by the same deadline.
        if (!changed) co_return std::nullopt;
        ask = state.window_owner != owner || !copy.downloading;
    }
}

} // namespace chanrelay::telegram::tdlib
