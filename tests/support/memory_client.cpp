#include "support/memory_client.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <stdexcept>

namespace chanrelay::testing {

namespace asio = boost::asio;
using telegram::Task;

// A zero or negative duration returns without touching a timer, so the caller does not wait at
// all.
Task<void> sleep_for(std::chrono::milliseconds duration) {
    if (duration.count() <= 0) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// `rendering` is assigned before `text` is moved from, so both hold the same text.
MessageRecord text_message(std::int64_t id, std::string text) {
    MessageRecord record;
    record.id = id;
    record.rendering = text;
    record.text = std::move(text);
    return record;
}

namespace {
void fail_if(const std::optional<Failure>& failure) {
    if (failure) throw std::runtime_error(failure->message);
}

// Counts a call as under way for its lifetime.
class InFlight {
public:
    // Increments the in-flight count, then raises the peak if the new count exceeds it; the
    // destructor undoes only the count.
    explicit InFlight(MemoryClient& client) : client_(client) {
        client_.max_in_flight = std::max(client_.max_in_flight, ++client_.in_flight);
    }
    ~InFlight() { --client_.in_flight; }

private:
    MemoryClient& client_;
};
} // namespace

Task<void> MemoryClient::connect() {
    co_await sleep_for(std::chrono::milliseconds(0));
    fail_if(fail_connect);
    connected = true;
}

// The scripted failure is raised before the sign-in check. A client that is not signed in returns
// nothing even when `me` is set.
Task<std::optional<telegram::User>> MemoryClient::get_me() {
    co_await sleep_for(me_delay);
    fail_if(fail_get_me);
    if (!signed_in) co_return std::nullopt;
    co_return me;
}

Task<void> MemoryClient::console_sign_in() {
    ++console_sign_ins;
    signed_in = true;
    co_return;
}

// Links are consumed in FIFO order, one per call. Running out throws, and the attempt is still
// counted.
Task<std::string> MemoryClient::begin_qr_sign_in() {
    ++qr_begins;
    if (qr_links.empty()) throw std::runtime_error("no QR link scripted");
    std::string link = qr_links.front();
    qr_links.pop_front();
    co_return link;
}

// Sleeps for the shorter of the scripted delay and the limit, and fails when the delay exceeds the
// limit. For example, with after 500 ms and limit 200 ms, it sleeps 200 ms and throws the scripted
// failure text even though an outcome is scripted.
Task<telegram::QrOutcome> MemoryClient::wait_qr_sign_in(std::chrono::milliseconds limit) {
    if (qr_waits.empty()) throw std::runtime_error("no QR wait scripted");
    qr_wait_limits.push_back(limit);
    QrWait wait = qr_waits.front();
    qr_waits.pop_front();
    co_await sleep_for(std::min(wait.after, limit));
    if (!wait.outcome || wait.after > limit) throw std::runtime_error(wait.failure);
    if (*wait.outcome == telegram::QrOutcome::signed_in) signed_in = true;
    co_return *wait.outcome;
}

Task<std::string> MemoryClient::export_session() {
    fail_if(fail_export);
    co_return session;
}

// Every call is recorded first, including refused ones. No session string gives `fresh`; an
// unknown string throws.
Task<std::shared_ptr<telegram::Client>>
MemoryClientFactory::create(const std::optional<std::string>& session_string,
                            const telegram::Credentials& credentials,
                            const std::optional<telegram::Proxy>& proxy) {
    created.push_back({session_string, credentials, proxy});
    if (!session_string) co_return fresh;
    auto it = sessions.find(*session_string);
    if (it == sessions.end()) throw std::runtime_error("session string not accepted");
    co_return it->second;
}

// A scripted `flood_wait` always takes precedence. Otherwise the reported wait is the longest one
// still active across the per-method waits. Each remaining time is rounded up to whole seconds:
// 1.2 s left is reported as 2 s. Expired entries are skipped.
telegram::ClientStatus MemoryClient::status() const {
    telegram::ClientStatus status{signed_in,  connected, connected ? "ready" : "connecting",
                                  flood_wait, {},        waiting};
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [method, until] : flood_waits_until) {
        if (until <= now) continue;
        auto left = std::chrono::ceil<std::chrono::seconds>(until - now);
        status.flood_waits.emplace(method, left);
        if (!flood_wait && (!status.flood_wait || *status.flood_wait < left)) status.flood_wait = left;
    }
    return status;
}

// Returns nothing once the stored deadline has passed, so an entry simply expires without being
// removed.
std::optional<std::chrono::steady_clock::time_point>
MemoryClient::flood_wait_until(telegram::Method method) const {
    auto it = flood_waits_until.find(method);
    if (it == flood_waits_until.end() || it->second <= std::chrono::steady_clock::now()) return std::nullopt;
    return it->second;
}

// Throws before the caller records anything, so a call refused by a flood wait leaves no trace in
// the recorded lists.
void MemoryClient::refuse_while_waiting(telegram::Method method) const {
    auto until = flood_wait_until(method);
    if (!until) return;
    auto left = std::chrono::ceil<std::chrono::seconds>(*until - std::chrono::steady_clock::now());
    throw std::runtime_error("Telegram asks to wait " + std::to_string(left.count()) +
                             " s before the next request");
}

// An absent username and an unknown one both end in UsernameUnknown.
const MemoryChannel& MemoryClient::channel_named(const std::optional<std::string>& username) {
    auto it = username ? channels.find(*username) : channels.end();
    if (it == channels.end()) throw telegram::UsernameUnknown("USERNAME_NOT_OCCUPIED");
    return it->second;
}

// The call is recorded and counted in flight before the lookup, so an unknown username is still
// recorded and counted. The delay applies only to known channels.
Task<telegram::Channel> MemoryClient::resolve_channel(const std::string& username) {
    refuse_while_waiting(telegram::Method::resolve);
    resolved.push_back(username);
    InFlight counted(*this);
    auto it = channels.find(username);
    if (it != channels.end()) co_await sleep_for(it->second.delay);
    const MemoryChannel& channel = channel_named(username);
    fail_if(channel.fail_resolve);
    co_return telegram::Channel{channel.chat_id};
}

// Linear search by chat id. An unknown id throws CHANNEL_INVALID as a plain runtime_error.
MemoryChannel& MemoryClient::channel_of(std::int64_t chat_id) {
    auto it = std::find_if(channels.begin(), channels.end(),
                           [&](const auto& entry) { return entry.second.chat_id == chat_id; });
    if (it == channels.end()) throw std::runtime_error("CHANNEL_INVALID");
    return it->second;
}

// A `from_message_id` of 0 means no upper bound, and the call is recorded as such a search.
Task<std::vector<MessageRecord>> MemoryClient::search_messages(const telegram::Channel& channel,
                                                               const std::string& query, std::int64_t limit) {
    auto found = co_await search_messages_before(channel, query, limit, 0);
    co_return found;
}

// Messages are kept newest first, so the first matches are the newest. With a non-zero bound only
// ids below it qualify: for ids 5, 4, 3 and bound 4, only 3 is considered. Matching is a plain
// substring test on `text`, and a limit of 0 or less gives an empty result. A scripted failure is
// raised before the `gone` check.
Task<std::vector<MessageRecord>> MemoryClient::search_messages_before(const telegram::Channel& channel,
                                                                      const std::string& query,
                                                                      std::int64_t limit,
                                                                      std::int64_t from_message_id) {
    refuse_while_waiting(telegram::Method::search);
    searches.push_back({channel.chat_id, query, limit, from_message_id});
    InFlight counted(*this);
    const MemoryChannel& searched = channel_of(channel.chat_id);
    co_await sleep_for(searched.delay);
    fail_if(searched.fail_search);
    if (searched.gone) throw telegram::ChannelUnreachable("CHANNEL_PRIVATE");
    std::vector<MessageRecord> found;
    for (const auto& message : searched.messages) {
        if (static_cast<std::int64_t>(found.size()) >= limit) break;
        if (from_message_id != 0 && message.id >= from_message_id) continue;
        if (message.text.find(query) != std::string::npos) found.push_back(message);
    }
    co_return found;
}

// The page holds at most the smaller of `limit` and `history_page`: limit 200 with history_page
// 100 gives at most 100. There is no text filter.
Task<std::vector<MessageRecord>> MemoryClient::get_history(const telegram::Channel& channel,
                                                           std::int64_t from_message_id, int limit) {
    refuse_while_waiting(telegram::Method::history);
    histories.push_back({channel.chat_id, from_message_id, limit});
    const MemoryChannel& read = channel_of(channel.chat_id);
    co_await sleep_for(read.delay);
    fail_if(read.fail_get);
    if (read.gone) throw telegram::ChannelUnreachable("CHANNEL_PRIVATE");
    std::vector<MessageRecord> page;
    for (const auto& message : read.messages) {
        if (static_cast<int>(page.size()) >= std::min(limit, history_page)) break;
        if (from_message_id == 0 || message.id < from_message_id) page.push_back(message);
    }
    co_return page;
}

// Only joined entries count toward `channels_limit`. Rejoining an already joined channel is never
// refused, and opening (join false) is never limited. Opening also overwrites an earlier join.
Task<void> MemoryClient::follow_channel(const telegram::Channel& channel, bool join) {
    channel_of(channel.chat_id);
    co_await sleep_for(std::chrono::milliseconds(0));
    const auto joined =
        std::count_if(followed.begin(), followed.end(), [](const auto& f) { return f.second; });
    const auto current = followed.find(channel.chat_id);
    const bool already = current != followed.end() && current->second;
    if (join && !already && static_cast<std::size_t>(joined) >= channels_limit)
        throw telegram::ChannelsTooMuch("CHANNELS_TOO_MUCH");
    followed[channel.chat_id] = join;
}

// Erases without checking that the channel exists.
Task<void> MemoryClient::unfollow_channel(const telegram::Channel& channel) {
    followed.erase(channel.chat_id);
    co_return;
}

// Recorded before the username is looked up, so misses appear in `fetched` too.
Task<std::optional<MessageRecord>>
MemoryClient::get_message(const std::optional<std::string>& channel_username, std::int64_t id) {
    refuse_while_waiting(telegram::Method::message);
    fetched.emplace_back(channel_username, id);
    const MemoryChannel& channel = channel_named(channel_username);
    co_await sleep_for(channel.delay);
    fail_if(channel.fail_get);
    for (const auto& message : channel.messages)
        if (message.id == id) co_return message;
    co_return std::nullopt;
}

// Fetches one id at a time through get_message, so each id is recorded and checked against flood
// waits. A missing id yields an empty slot in the same position.
Task<std::vector<std::optional<MessageRecord>>>
MemoryClient::get_messages_by_id(const std::optional<std::string>& channel_username,
                                 const std::vector<std::int64_t>& ids) {
    std::vector<std::optional<MessageRecord>> found;
    for (std::int64_t id : ids)
        found.push_back(co_await get_message(channel_username, id));
    co_return found;
}

// Counted before the failure check, so failed downloads still count. A message without media, or
// with file id 0, gives nothing instead of an error.
Task<std::optional<std::string>> MemoryClient::download_media(const MessageRecord& message) {
    refuse_while_waiting(telegram::Method::download);
    ++media_downloads;
    fail_if(fail_download);
    if (!message.has_media || message.media_file_id == 0) co_return std::nullopt;
    auto it = files.find(message.media_file_id);
    if (it == files.end()) throw std::runtime_error("FILE_NOT_FOUND");
    co_return it->second;
}

namespace {

// Hands out the range of an in-memory file piece by piece.
class MemoryPieceStream final : public PieceStream {
public:
    // The stream holds references to the client and to the stored file content. Both must outlive
    // the stream. `open_streams` tracks the streams currently alive.
    MemoryPieceStream(MemoryClient& client, const std::string& content, std::int64_t offset,
                      std::int64_t count, std::int64_t piece_size)
        : client_(client), content_(content), position_(offset), end_(offset + count),
          piece_size_(piece_size) {
        ++client_.open_streams;
    }
    ~MemoryPieceStream() override { --client_.open_streams; }

    // Returns nothing once `position_` reaches `end_`, and that last call is not counted. A piece
    // is counted before its delay and failure. With offset 10, count 25 and piece size 10, the
    // pieces are 10, 10 and 5 bytes long.
    Task<std::optional<Piece>> next() override {
        if (position_ >= end_) co_return std::nullopt;
        ++client_.pieces_requested;
        co_await sleep_for(client_.piece_delay);
        fail_if(client_.fail_download);
        std::int64_t size = std::min(piece_size_, end_ - position_);
        Piece piece = content_.substr(static_cast<std::size_t>(position_), static_cast<std::size_t>(size));
        position_ += size;
        co_return piece;
    }

private:
    MemoryClient& client_;
    const std::string& content_;
    std::int64_t position_;
    std::int64_t end_;
    std::int64_t piece_size_;
};

} // namespace

// Looks up `video_file_id`, unlike download_media, which uses `media_file_id`. The request is
// recorded before the lookup, so a missing file is still recorded when it throws.
std::unique_ptr<PieceStream> MemoryClient::download_range(const MessageRecord& message, std::int64_t offset,
                                                          std::int64_t count, std::int64_t piece_size) {
    refuse_while_waiting(telegram::Method::download);
    range_downloads.push_back({message.video_file_id, offset, count, piece_size});
    auto it = files.find(message.video_file_id);
    if (it == files.end()) throw std::runtime_error("FILE_NOT_FOUND");
    return std::make_unique<MemoryPieceStream>(*this, it->second, offset, count, piece_size);
}

} // namespace chanrelay::testing
