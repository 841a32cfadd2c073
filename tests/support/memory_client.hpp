// An in-memory Telegram client for tests: channels, messages and files are
// programmed by the test, each call can be delayed or made to fail, and every
// call is recorded. It lives on the event loop like the real client.
#pragma once

#include "telegram/client.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace chanrelay::testing {

using telegram::MessageRecord;

// A failure the test wants a call to end with.
struct Failure {
    std::string message;
};

struct MemoryChannel {
    std::int64_t chat_id = 0;
    std::vector<MessageRecord> messages; // newest first, as a search gives them
    std::chrono::milliseconds delay{0};  // added to every call on this channel
    std::optional<Failure> fail_resolve;
    std::optional<Failure> fail_search;
    std::optional<Failure> fail_get;
    bool gone = false; // gone private: searches fail with ChannelUnreachable "CHANNEL_PRIVATE"
};

struct SearchCall {
    std::int64_t chat_id;
    std::string query;
    std::int64_t limit;
    std::int64_t from_message_id = 0;
};

struct HistoryCall {
    std::int64_t chat_id;
    std::int64_t from_message_id;
    int limit;
};

// One download_range call.
struct RangeDownload {
    std::int64_t file_id;
    std::int64_t offset;
    std::int64_t count;
    std::int64_t piece_size;
    bool operator==(const RangeDownload&) const = default;
};

// How one scripted QR wait ends.
struct QrWait {
    std::optional<telegram::QrOutcome> outcome; // nothing: the wait fails
    std::string failure = "timed out";
    std::chrono::milliseconds after{0};
};

class MemoryClient : public telegram::Client {
public:
    // --- programmed by the test ---
    std::map<std::string, MemoryChannel> channels; // by username
    std::map<std::int64_t, std::string> files;     // file id -> content
    std::optional<telegram::User> me;              // given once signed in
    std::optional<Failure> fail_connect;
    std::optional<Failure> fail_get_me;
    std::chrono::milliseconds me_delay{0}; // before get_me answers
    std::optional<Failure> fail_download;
    std::optional<Failure> fail_export;
    std::chrono::milliseconds piece_delay{0};
    bool signed_in = false;
    std::string waiting;                            // what its sign-in waits for, as status() tells
    std::optional<std::chrono::seconds> flood_wait; // reported by status()
    // Flood waits by method: until then calls of the method fail at once,
    // unrecorded, with the client's usual message.
    std::map<telegram::Method, std::chrono::steady_clock::time_point> flood_waits_until;
    std::string session = "memory-session";
    std::deque<std::string> qr_links; // one per begin_qr_sign_in
    std::deque<QrWait> qr_waits;      // one per wait_qr_sign_in
    int history_page = 100;           // the most posts a history page gives (TDLib's may be short)
    std::size_t channels_limit = 500; // channels it may join, then ChannelsTooMuch

    // --- recorded ---
    bool connected = false;
    std::vector<std::string> resolved; // usernames asked to resolve
    std::vector<SearchCall> searches;
    std::vector<std::pair<std::optional<std::string>, std::int64_t>> fetched; // (channel, id)
    int console_sign_ins = 0;
    int qr_begins = 0;
    std::vector<std::chrono::milliseconds> qr_wait_limits; // the limit of each wait_qr_sign_in
    int media_downloads = 0;
    int pieces_requested = 0;
    std::vector<RangeDownload> range_downloads;
    int open_streams = 0;
    int in_flight = 0;     // resolve and search calls under way now
    int max_in_flight = 0; // the most that were ever under way at once
    std::vector<HistoryCall> histories;
    std::map<std::int64_t, bool> followed; // chat id -> joined (else opened)
    std::function<void(const telegram::PostUpdate&)> post_updates;

    // What the test makes Telegram report: handed to the sink, as the client hears it.
    void report(const telegram::PostUpdate& update) const {
        if (post_updates) post_updates(update);
    }

    telegram::ClientStatus status() const override;
    std::optional<std::chrono::steady_clock::time_point>
    flood_wait_until(telegram::Method method) const override;
    bool is_connected() const override { return connected; }
    telegram::Task<void> connect() override;
    telegram::Task<std::optional<telegram::User>> get_me() override;
    telegram::Task<void> console_sign_in() override;
    telegram::Task<std::string> begin_qr_sign_in() override;
    telegram::Task<telegram::QrOutcome> wait_qr_sign_in(std::chrono::milliseconds limit) override;
    telegram::Task<std::string> export_session() override;
    telegram::Task<telegram::Channel> resolve_channel(const std::string& username) override;
    telegram::Task<std::vector<MessageRecord>>
    search_messages(const telegram::Channel& channel, const std::string& query, std::int64_t limit) override;
    telegram::Task<std::vector<MessageRecord>> search_messages_before(const telegram::Channel& channel,
                                                                      const std::string& query,
                                                                      std::int64_t limit,
                                                                      std::int64_t from_message_id) override;
    telegram::Task<std::vector<MessageRecord>> get_history(const telegram::Channel& channel,
                                                           std::int64_t from_message_id, int limit) override;
    telegram::Task<void> follow_channel(const telegram::Channel& channel, bool join) override;
    telegram::Task<void> unfollow_channel(const telegram::Channel& channel) override;
    void set_post_updates(std::function<void(const telegram::PostUpdate&)> sink) override {
        post_updates = std::move(sink);
    }
    telegram::Task<std::optional<MessageRecord>>
    get_message(const std::optional<std::string>& channel_username, std::int64_t id) override;
    telegram::Task<std::vector<std::optional<MessageRecord>>>
    get_messages_by_id(const std::optional<std::string>& channel_username,
                       const std::vector<std::int64_t>& ids) override;
    telegram::Task<std::optional<std::string>> download_media(const MessageRecord& message) override;
    std::unique_ptr<PieceStream> download_range(const MessageRecord& message, std::int64_t offset,
                                                std::int64_t count, std::int64_t piece_size) override;

private:
    const MemoryChannel& channel_named(const std::optional<std::string>& username);
    MemoryChannel& channel_of(std::int64_t chat_id);
    void refuse_while_waiting(telegram::Method method) const;
};

// What one ClientFactory::create was asked for.
struct CreateCall {
    std::optional<std::string> session_string;
    telegram::Credentials credentials;
    std::optional<telegram::Proxy> proxy;
};

// Hands out programmed clients: the one stored under a session string, or
// `fresh` for a new empty session. A session string it does not hold is
// refused, as a client refuses a string it cannot accept.
class MemoryClientFactory : public telegram::ClientFactory {
public:
    std::map<std::string, std::shared_ptr<MemoryClient>> sessions;
    std::shared_ptr<MemoryClient> fresh = std::make_shared<MemoryClient>();
    std::vector<CreateCall> created;

    telegram::Task<std::shared_ptr<telegram::Client>>
    create(const std::optional<std::string>& session_string, const telegram::Credentials& credentials,
           const std::optional<telegram::Proxy>& proxy) override;
};

// Sleeps on the current coroutine's executor.
telegram::Task<void> sleep_for(std::chrono::milliseconds duration);

// A message record with the given text, rendered as that text alone.
MessageRecord text_message(std::int64_t id, std::string text);

} // namespace chanrelay::testing
