// The fixture that drives the stand-in libtdjson: the account, how its sign-in
// goes, the public channels with their messages, and the bytes of the files.
// The format is described in README.md next to this file.
#pragma once

#include "schema.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace fake_tdjson {

struct QrSettings {
    std::optional<int> confirm_on_link;  // 1-based number of the link that gets confirmed
    std::int64_t confirm_after_ms = 500; // after that link was shown
    std::int64_t renew_after_ms = 30000; // TDLib renews the login token this often
};

struct SignIn {
    std::string phone = "+15550000000";
    std::string code = "22222";
    std::optional<std::string> password; // the 2FA password; none when the account has none
    std::string password_hint;
    bool registration = false; // a new account: registerUser after the code
    QrSettings qr;
};

struct Me {
    std::int64_t id = 100000001;
    std::string first_name = "Ada";
    std::string last_name;
    std::string username;
};

// One Telegram account: who it is and how it signs in.
struct Account {
    Me me;
    SignIn sign_in;
    std::optional<std::int64_t> revoke_after_ms; // its sessions are ended from outside (else the fixture's)
};

// Telegram's limit on one method for each account: a query beyond `requests`
// within `per_seconds` (a sliding window; every query that reaches Telegram
// counts, refused ones too) meets FLOOD_WAIT_<wait_seconds>, and the method
// stays closed to the account for that long.
struct FloodLimit {
    // searchChatMessages | searchPublicChat | getMessage | downloadFile | getChatHistory |
    // getChannelDifference
    std::string method;
    std::int64_t requests = 0;
    std::int64_t per_seconds = 0;
    std::int64_t wait_seconds = 0;
    std::optional<int> account; // only this account has the limit (all of them without it)
};

struct Failure {
    std::string on; // resolve | search | get
    std::int32_t code = 400;
    std::string message;
    std::vector<int> accounts; // the accounts it meets (indexes); empty: every one
    // Whether a request of `kind` by a client signed in as `account` meets it.
    bool meets(std::string_view kind, int account) const {
        return on == kind &&
               (accounts.empty() || std::find(accounts.begin(), accounts.end(), account) != accounts.end());
    }
};

// Telegram's FLOOD_WAIT_N for the first `times` requests of one kind.
struct FloodWait {
    std::string on; // resolve | search | get | download
    std::int64_t seconds = 0;
    std::int64_t times = 1;
};

// What a public username leads to.
enum class ChatKind { channel, group, user, bot, self };

struct FixtureMessage {
    std::int64_t id = 0;      // TDLib message id (post id << 20)
    json::object object;      // the complete message object (file parts are filled in when sent)
    std::string search_text;  // text or caption, ASCII lower-cased
    std::string content_type; // "@type" of its content
};

// "generate": `posts` share-link posts made up from `seed` (generated_posts.hpp),
// post ids 1..posts, kept as nothing but these numbers.
struct GeneratedPosts {
    std::int64_t posts = 0;
    std::uint64_t seed = 0;
    json::object message; // the complete message object the posts are made from
};

// One entry of "later": what happens to the channel on Telegram `after_ms`
// after the first client became Ready.
struct LaterEvent {
    enum class Kind { add, edit, remove };
    Kind kind = Kind::add;
    std::int64_t after_ms = 0;
    FixtureMessage message;        // add
    std::int64_t id = 0;           // edit
    std::string text;              // edit: the new text (or caption)
    std::vector<std::int64_t> ids; // remove
};

// A message of a channel as searches and history walk them: a stored one, or
// a generated one made only when it is sent.
struct PostView {
    std::int64_t id = 0;
    std::string_view search_text;           // valid during the visit only
    const FixtureMessage* stored = nullptr; // null for a generated post
};

// A "channels" entry: a channel or any other chat with a public username.
struct Channel {
    std::string username; // as the fixture writes it
    ChatKind kind = ChatKind::channel;
    std::int64_t chat_id = 0; // for a private chat (user, bot, self) the user's id
    std::string title;
    std::int64_t delay_ms = 0;
    std::optional<Failure> fail;
    std::optional<FloodWait> flood_wait;
    // foundChatMessages.total_count falls short of the matches by this much
    // (TDLib's count of messages it dropped, Telegram's inexact counts).
    std::int64_t total_count_short_by = 0;
    std::vector<FixtureMessage> messages; // newest first (descending id); posts added later too
    std::optional<GeneratedPosts> generated;
    std::set<std::int64_t> generated_gone; // generated post ids deleted or replaced by a stored message
    std::vector<LaterEvent> later;
    json::object chat;       // the complete chat object
    json::object supergroup; // channel, group: the complete supergroup object
    json::object user;       // user, bot: the complete user object (self: the account's)
    bool is_private() const {
        return kind == ChatKind::user || kind == ChatKind::bot || kind == ChatKind::self;
    }
    // The channel's messages as they stand now (channel_posts.cpp).
    std::optional<FixtureMessage> message(std::int64_t id) const;
    std::int64_t newest_id() const; // 0 when the channel has no message
    // Newest first, ids below `before`, until `visit` returns false.
    void visit_older(std::int64_t before, const std::function<bool(const PostView&)>& visit) const;
    FixtureMessage materialize(const PostView& post) const;
    // What happens to it on Telegram: false when there was no such message.
    void add(FixtureMessage message);
    bool edit(std::int64_t id, const std::string& text, std::int64_t edit_date);
    bool remove(std::int64_t id);
};

struct FileSpec {
    std::int32_t id = 0;
    std::int64_t size = 0;
    bool generated = true; // {"size", "seed"}; otherwise the bytes of `source`
    std::uint64_t seed = 0;
    std::string source;                  // absolute path of {"path"} files
    bool local = false;                  // {"local": true}: TDLib has it whole from the start
    std::string directory = "documents"; // TDLib's folder for its kind (videos, photos, ...)
    std::string file_name;               // the name the message gives, if any
    std::int64_t part_size = 0;
    std::int64_t part_delay_ms = 0; // time to fetch one part from "Telegram"
    bool paced = false;             // fetched under the fixture's DownloadModel, not at part_delay_ms
    std::string channel;            // key of the first chat whose message carries the file
    std::int32_t dc_id = 2;         // the DC that keeps it: paced downloads share one budget per DC
    // How long the client hears nothing after TDLib moved the finished
    // download into the folder of its kind: the old path is gone before the
    // updateFile naming the new one arrives.
    std::int64_t finished_update_delay_ms = 0;
};

// An outage of every client's connection, counted from the library's start.
struct ConnectionDrop {
    std::int64_t after_ms = 0;
    std::int64_t for_ms = 0;
};

struct Connection {
    std::int64_t connect_ms = 5;  // time spent in connectionStateConnecting before the next state
    std::int64_t updating_ms = 0; // time spent in connectionStateUpdating before Ready
    bool down = false;            // never connects: Connecting (or ConnectingToProxy) for ever
    std::vector<ConnectionDrop> drops;
};

// How TDLib fetches a file from Telegram (README.md, "Downloads at Telegram's
// pace"): parts of TDLib's size, each one round trip, sent through a ramp that
// every new downloader starts again, within a budget of bytes in flight.
struct DownloadModel {
    std::int64_t part_rtt_ms = 80;         // from sending a part request to its bytes on disk
    std::int64_t resource_limit = 1 << 21; // bytes of parts in flight per DC (and per DC for small files)
    std::int64_t dispatch_gap_ms = 50;     // the ramp's first gap between two part requests
};

struct Fixture {
    std::string folder;            // where relative paths start
    std::vector<Account> accounts; // at least one; "me" and "sign_in" are account 0's
    std::vector<FloodLimit> flood_limits;
    double time_scale = 1;                   // real seconds per second of Telegram's and TDLib's waits
    std::map<std::string, Channel> channels; // by username, lower-cased
    std::map<std::int64_t, std::string> channel_by_chat_id;
    std::map<std::int32_t, FileSpec> files;
    Connection connection;
    std::optional<DownloadModel> download_model; // "download" without part_delay_ms
    std::optional<std::int64_t> revoke_after_ms; // the session is ended from outside this long after Ready
    std::int64_t close_ms = 0;                   // how long a close takes before Closed
    bool word_search = false;                    // "search_match": "words", Telegram's word search
    std::int64_t channels_limit = 500;           // channels one account may join (channels_limit_default)
    std::int64_t difference_interval_ms = 30000; // an opened channel's getChannelDifference interval

    const Channel* channel(std::int64_t chat_id) const;
    const Me& me() const { return accounts.front().me; }
    // The account with this phone number (compared by its digits), or -1.
    int account_by_phone(std::string_view phone) const;
    // The account with this user id, or -1.
    int account_by_user_id(std::int64_t user_id) const;

    // Reads the file named by FAKE_TDJSON_FIXTURE (an empty fixture without it).
    // Throws std::runtime_error with every problem found.
    static Fixture load_from_environment();
    static Fixture parse(const json::value& document, const std::string& folder);
};

// The part size TDLib would use for a file of this size.
std::int64_t default_part_size(std::int64_t size);
// The part size TDLib's PartsManager::init picks for a download of this size.
std::int64_t tdlib_part_size(std::int64_t size);
std::string ascii_lower(std::string_view text);
std::string digits_of(std::string_view phone);

} // namespace fake_tdjson
