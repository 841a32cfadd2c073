// The service's own interface to the Telegram client. The sign-in task, the
// search and the media routes depend on this alone, never on a particular
// client library. Every operation runs on the event loop; a failure is thrown
// as an exception whose what() is the text shown to the user.
#pragma once

#include "common/piece_stream.hpp"
#include "telegram/method.hpp"
#include "telegram/records.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace chanrelay::telegram {

template <typename T> using Task = boost::asio::awaitable<T>;

// What a wait for a QR sign-in confirmation ended with.
enum class QrOutcome {
    signed_in,      // the account is signed in
    password_needed // confirmed, but the account asks for its 2FA password
};

// What a client knows of its standing with Telegram, without asking it.
struct ClientStatus {
    bool signed_in = false; // an account is signed in and Telegram has not ended its session
    bool connected = false; // Telegram can be reached
    std::string connection; // the connection state in words: "ready", "connecting", ...
    // What is left of the longest flood wait in force, rounded up; nothing
    // when none is.
    std::optional<std::chrono::seconds> flood_wait;
    // What is left of each flood wait in force, by method, rounded up.
    std::map<Method, std::chrono::seconds> flood_waits;
    // What a sign-in under way waits for from the user: "phone", "code",
    // "password", "qr" (a scan of its code), "registration", "email" or
    // "email_code"; empty when it waits for none of them.
    std::string waiting;
};

// A channel that can no longer be read: it went private, or the account was
// shut out of it. Its username may name another chat by now, so whoever
// keeps the channel a username resolved to forgets it and resolves again.
// what() is Telegram's message.
class ChannelUnreachable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Telegram refuses to let the account join one more channel (CHANNELS_TOO_MUCH).
class ChannelsTooMuch : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Whatever a caller keeps alive for as long as its call is at Telegram.
using CallHold = std::shared_ptr<const void>;

// A username no chat holds, or a text that is not a username, as Telegram
// answers it (USERNAME_NOT_OCCUPIED, USERNAME_INVALID). what() is its message.
class UsernameUnknown : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Client {
public:
    virtual ~Client() = default;

    virtual ClientStatus status() const = 0;
    // When the flood wait on `method` ends: until then every call of that
    // method fails at once, without reaching Telegram. Nothing while the
    // method is open.
    virtual std::optional<std::chrono::steady_clock::time_point> flood_wait_until(Method method) const = 0;

    // --- session and sign-in ---
    virtual bool is_connected() const = 0;
    virtual Task<void> connect() = 0;
    // The signed-in user, or nothing when no user is signed in.
    virtual Task<std::optional<User>> get_me() = 0;
    // Signs in on the console when not yet signed in; asks nothing otherwise.
    virtual Task<void> console_sign_in() = 0;
    // Starts a QR sign-in, or takes the link the client renewed since the
    // last call; gives the link the QR code must carry.
    virtual Task<std::string> begin_qr_sign_in() = 0;
    // Waits at most `limit` for the QR code to be confirmed. Fails when the
    // time runs out or when the client renews the link meanwhile.
    virtual Task<QrOutcome> wait_qr_sign_in(std::chrono::milliseconds limit) = 0;
    // The session string of the current session.
    virtual Task<std::string> export_session() = 0;

    // --- search ---
    virtual Task<Channel> resolve_channel(const std::string& username) = 0;
    // At most `limit` messages of `channel` matching `query`, newest first.
    // Fails with ChannelUnreachable when the channel can no longer be read.
    virtual Task<std::vector<MessageRecord>> search_messages(const Channel& channel, const std::string& query,
                                                             std::int64_t limit) = 0;
    // At most `limit` posts matching `query` older than `from_message_id`
    // (a post id; 0: from the newest), newest first.
    virtual Task<std::vector<MessageRecord>> search_messages_before(const Channel& channel,
                                                                    const std::string& query,
                                                                    std::int64_t limit,
                                                                    std::int64_t from_message_id) = 0;

    // --- following channels (what an index of them needs) ---
    // A page of the channel's history, newest first: posts older than
    // `from_message_id` (a post id; 0: from the newest), at most `limit`
    // (1..100). May be shorter than asked (even one post) while older posts
    // remain; empty only past the first post. Such calls are background
    // work: they yield to the other calls (Method::history).
    virtual Task<std::vector<MessageRecord>> get_history(const Channel& channel, std::int64_t from_message_id,
                                                         int limit) = 0;
    // Have the channel's new posts, edits and deletions reported: open it
    // (updates after each difference poll) or, with `join`, join it
    // (updates pushed). Fails with ChannelsTooMuch past the server's limit.
    virtual Task<void> follow_channel(const Channel& channel, bool join) = 0;
    virtual Task<void> unfollow_channel(const Channel& channel) = 0;
    // Where post updates go (one sink, set once before following; called on the loop).
    virtual void set_post_updates(std::function<void(const PostUpdate&)> sink) = 0;
    // The same two, keeping `hold` (the caller's place among the calls it
    // lets be at Telegram at once) until the last attempt Telegram was given
    // for the call has ended. A client that sends one attempt ends with the
    // call; one that also tries another account (the pool) may end after it.
    // (A coroutine's frame keeps its arguments until it ends.)
    virtual Task<Channel> resolve_channel_holding(const std::string& username,
                                                  [[maybe_unused]] CallHold hold) {
        co_return co_await resolve_channel(username);
    }
    virtual Task<std::vector<MessageRecord>> search_messages_holding(const Channel& channel,
                                                                     const std::string& query,
                                                                     std::int64_t limit,
                                                                     [[maybe_unused]] CallHold hold) {
        co_return co_await search_messages(channel, query, limit);
    }

    // --- media ---
    // One message by post id; nothing when the channel has no such message.
    virtual Task<std::optional<MessageRecord>> get_message(const std::optional<std::string>& channel_username,
                                                           std::int64_t id) = 0;
    // One entry per id, in order; nothing for an id without message.
    virtual Task<std::vector<std::optional<MessageRecord>>>
    get_messages_by_id(const std::optional<std::string>& channel_username,
                       const std::vector<std::int64_t>& ids) = 0;
    // The message's media (never a video) held in memory; nothing when the
    // message has no such media.
    virtual Task<std::optional<std::string>> download_media(const MessageRecord& message) = 0;
    // Bytes [offset, offset + count) of the message's video file, in pieces
    // of at most `piece_size` bytes given as they arrive: nothing is fetched
    // further ahead of what the caller took than one piece (or the
    // read-ahead bound), and destroying the stream releases the download.
    virtual std::unique_ptr<PieceStream> download_range(const MessageRecord& message, std::int64_t offset,
                                                        std::int64_t count, std::int64_t piece_size) = 0;
};

// Creates a client, not yet connected, from a stored session string (or a new
// empty session when none is given). Fails when the session string is not
// one the client can accept.
class ClientFactory {
public:
    virtual ~ClientFactory() = default;
    virtual Task<std::shared_ptr<Client>> create(const std::optional<std::string>& session_string,
                                                 const Credentials& credentials,
                                                 const std::optional<Proxy>& proxy) = 0;
};

} // namespace chanrelay::telegram
