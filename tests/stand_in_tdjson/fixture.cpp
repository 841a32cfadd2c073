/*
 * Reads the test fixture's JSON into a Fixture: the accounts, flood limits, timing and connection
 * settings, download settings, files, and chats with their stored, generated and "later" messages.
 * Every reader adds to one Problems list instead of stopping, and parse throws a single
 * runtime_error listing all of them at the end, so one run reports every mistake. Sections are
 * read in a fixed order: accounts before flood limits, download defaults before files, and files
 * before channels, because each later step checks against or fills in what the earlier one read.
 * Messages and the chat, user and supergroup objects are completed from TDLib's schema, and the
 * schema's errors become problems. Files that only a message names are registered while that
 * message is read, and every file without a part size gets one last.
 */
#include "fixture.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace fake_tdjson {

namespace {

namespace fs = std::filesystem;

// TDLib message ids are post ids times 2^20 (1048576): post 3 is message 3145728.
constexpr std::int64_t message_id_step = std::int64_t{1} << 20;

// Problems are kept in the order they are found, and parse throws only if at least one was added.
struct Problems {
    std::vector<std::string> list;
    void add(std::string text) { list.push_back(std::move(text)); }
};

// Each key of object that is not in keys is reported once; the values are not checked here.
// Example: {"id": 1, "nick": "x"} checked against id and first_name with where "me" gives me:
// unknown key "nick".
void allow_keys(const json::object& object, std::initializer_list<const char*> keys, const std::string& where,
                Problems& problems) {
    for (const auto& kv : object) {
        bool known = false;
        for (const char* k : keys)
            known = known || kv.key() == k;
        if (!known) problems.add(where + ": unknown key \"" + std::string(kv.key()) + "\"");
    }
}

// A missing key and a null value both give nullptr with no problem, so every optional section may
// be left out; only a present value that is not an object is a problem.
const json::object* object_at(const json::object& parent, const char* key, const std::string& where,
                              Problems& problems) {
    auto it = parent.find(key);
    if (it == parent.end() || it->value().is_null()) return nullptr;
    if (!it->value().is_object()) {
        problems.add(where + "." + key + ": expected an object");
        return nullptr;
    }
    return &it->value().get_object();
}

// A missing or null key leaves out as it was, so the caller's default stands. Signed and unsigned
// JSON integers are both accepted; a float, string or other value is a problem and out is not
// changed.
template <typename Int>
void read_int(const json::object& o, const char* key, Int& out, const std::string& where,
              Problems& problems) {
    auto it = o.find(key);
    if (it == o.end() || it->value().is_null()) return;
    if (it->value().is_int64())
        out = static_cast<Int>(it->value().get_int64());
    else if (it->value().is_uint64())
        out = static_cast<Int>(it->value().get_uint64());
    else
        problems.add(where + "." + key + ": expected an integer");
}

// Same rules as read_int: missing or null keeps the default, and a value that is not a string is a
// problem.
void read_string(const json::object& o, const char* key, std::string& out, const std::string& where,
                 Problems& problems) {
    auto it = o.find(key);
    if (it == o.end() || it->value().is_null()) return;
    if (it->value().is_string())
        out = std::string(it->value().get_string());
    else
        problems.add(where + "." + key + ": expected a string");
}

// Same rules again, for true or false only; 0, 1 and strings are problems.
void read_bool(const json::object& o, const char* key, bool& out, const std::string& where,
               Problems& problems) {
    auto it = o.find(key);
    if (it == o.end() || it->value().is_null()) return;
    if (it->value().is_bool())
        out = it->value().get_bool();
    else
        problems.add(where + "." + key + ": expected true or false");
}

// Any content type not listed here, messageDocument among them, gets "documents".
std::string directory_for_content(std::string_view content_type) {
    if (content_type == "messageVideo") return "videos";
    if (content_type == "messagePhoto") return "photos";
    if (content_type == "messageAnimation") return "animations";
    if (content_type == "messageAudio") return "music";
    if (content_type == "messageVoiceNote") return "voice";
    if (content_type == "messageVideoNote") return "video_notes";
    if (content_type == "messageSticker") return "stickers";
    return "documents";
}

// Every file object of a message, with where it sits.
struct FoundFile {
    // Left 0 when the file object has no int64 id, which read_message then reports.
    std::int32_t id;
    std::int64_t size;
    // True for a file found anywhere under a thumbnail, minithumbnail or cover key.
    bool thumbnail;
    // The nearest file_name above the file object, or "" when there is none.
    std::string file_name;
};

// An object whose @type is "file" is recorded and not searched further; any other object passes
// its own file_name, if it has one, down to its children. Example: {video: {file_name: "a.mp4",
// thumbnail: {file: {@type: file, id: 7}}, video: {@type: file, id: 8}}} gives file 7 as a
// thumbnail and file 8 as the video, both named a.mp4.
void collect_files(const json::value& value, bool in_thumbnail, const std::string& file_name,
                   std::vector<FoundFile>& out) {
    if (value.is_array()) {
        for (const auto& v : value.get_array())
            collect_files(v, in_thumbnail, file_name, out);
        return;
    }
    if (!value.is_object()) return;
    const auto& o = value.get_object();
    auto type = o.find("@type");
    if (type != o.end() && type->value() == "file") {
        FoundFile f{0, 0, in_thumbnail, file_name};
        if (auto id = o.find("id"); id != o.end() && id->value().is_int64())
            f.id = static_cast<std::int32_t>(id->value().get_int64());
        if (auto size = o.find("size"); size != o.end() && size->value().is_int64())
            f.size = size->value().get_int64();
        out.push_back(f);
        return;
    }
    std::string name = file_name;
    if (auto n = o.find("file_name"); n != o.end() && n->value().is_string())
        name = std::string(n->value().get_string());
    for (const auto& kv : o) {
        bool thumb =
            in_thumbnail || kv.key() == "thumbnail" || kv.key() == "minithumbnail" || kv.key() == "cover";
        collect_files(kv.value(), thumb, name, out);
    }
}

// Gives content[key].text, or "" when the key is missing or either level has the wrong type.
std::string text_of(const json::object& content, const char* key) {
    auto it = content.find(key);
    if (it == content.end() || !it->value().is_object()) return {};
    const auto& ft = it->value().get_object();
    auto text = ft.find("text");
    if (text == ft.end() || !text->value().is_string()) return {};
    return std::string(text->value().get_string());
}

// Names must match exactly in lowercase; on an unknown name kind is left unchanged and false is
// returned.
bool read_kind(const std::string& type, ChatKind& kind) {
    static const std::map<std::string, ChatKind> kinds = {{"channel", ChatKind::channel},
                                                          {"group", ChatKind::group},
                                                          {"user", ChatKind::user},
                                                          {"bot", ChatKind::bot},
                                                          {"self", ChatKind::self}};
    auto it = kinds.find(type);
    if (it == kinds.end()) return false;
    kind = it->second;
    return true;
}

// TDLib's chat ids: -100XXXXXXXXXX for supergroups and channels, the user's
// id (positive) for a private chat.
std::string chat_id_problem(const Channel& channel, const Me& me) {
    // An empty string means the id is fine. Example: -1001000000001 passes, while -1000000000000
    // fails because it is not below -1000000000000. A private chat's id must be positive; the self
    // chat must equal me.id, and no other private chat may use it.
    if (!channel.is_private())
        return channel.chat_id > -1000000000001LL
                   ? "a channel's or supergroup's chat id is below -1000000000000 (e.g. -1001000000001)"
                   : "";
    if (channel.chat_id <= 0) return "a private chat's id is its user's id, a positive number";
    if (channel.kind == ChatKind::self && channel.chat_id != me.id) return "the account's own chat has me.id";
    if (channel.kind != ChatKind::self && channel.chat_id == me.id)
        return "me.id is the account's own chat (self)";
    return "";
}

json::object sender_user(std::int64_t user_id) {
    json::object sender;
    sender["@type"] = "messageSenderUser";
    sender["user_id"] = user_id;
    return sender;
}

// Who wrote a message the fixture leaves unsigned: the channel itself; in a
// group the account (a user TDLib has sent already); in a private chat the
// other user (the account in its own chat).
json::object default_sender(const Channel& channel, const Me& me) {
    switch (channel.kind) {
    case ChatKind::channel: {
        json::object sender;
        sender["@type"] = "messageSenderChat";
        sender["chat_id"] = channel.chat_id;
        return sender;
    }
    case ChatKind::group:
    case ChatKind::self: return sender_user(me.id);
    case ChatKind::user:
    case ChatKind::bot: return sender_user(channel.chat_id);
    }
    return {};
}

// The one username is both the only active username and the editable one.
json::object usernames_of(const std::string& username) {
    json::object usernames;
    usernames["@type"] = "usernames";
    usernames["active_usernames"] = json::array{json::value(username)};
    usernames["editable_username"] = username;
    return usernames;
}

// The chat object TDLib gives for the entry, with the supergroup or user it stands for.
void build_chat(Channel& channel, const Me& me, const Schema& schema, const std::string& where,
                std::vector<std::string>& errors) {
    // Only the fields set here are given; complete_object fills the rest from the schema and adds
    // its errors to errors.
    json::object chat;
    chat["@type"] = "chat";
    chat["id"] = channel.chat_id;
    json::object type;
    if (channel.is_private()) {
        type["@type"] = "chatTypePrivate";
        type["user_id"] = channel.chat_id;
    } else {
        type["@type"] = "chatTypeSupergroup";
        // The supergroup id is the chat id turned back: -(-1001000000001) - 1000000000000 =
        // 1000000001.
        type["supergroup_id"] = -channel.chat_id - 1000000000000LL;
        type["is_channel"] = channel.kind == ChatKind::channel;
    }
    chat["type"] = type;
    // The self chat's title is first and last name joined by a space, or the first name alone when
    // there is no last name.
    std::string self_name = me.first_name + (me.last_name.empty() ? "" : " " + me.last_name);
    chat["title"] = channel.kind == ChatKind::self ? self_name : channel.title;
    json::object permissions;
    permissions["@type"] = "chatPermissions";
    chat["permissions"] = permissions;
    channel.chat = schema.complete_object(chat, "chat", where + " (chat)", errors);

    // Users and bots get a user object, groups and channels a supergroup object, and the self chat
    // gets neither.
    if (channel.kind == ChatKind::user || channel.kind == ChatKind::bot) {
        json::object user;
        user["@type"] = "user";
        user["id"] = channel.chat_id;
        user["first_name"] = channel.title;
        user["usernames"] = usernames_of(channel.username);
        json::object status;
        status["@type"] = channel.kind == ChatKind::bot ? "userStatusEmpty" : "userStatusRecently";
        user["status"] = status;
        user["have_access"] = true;
        json::object user_type;
        user_type["@type"] = channel.kind == ChatKind::bot ? "userTypeBot" : "userTypeRegular";
        if (channel.kind == ChatKind::bot) user_type["can_join_groups"] = true;
        user["type"] = user_type;
        channel.user = schema.complete_object(user, "user", where + " (user)", errors);
    } else if (!channel.is_private()) {
        json::object supergroup;
        supergroup["@type"] = "supergroup";
        supergroup["id"] = -channel.chat_id - 1000000000000LL;
        supergroup["usernames"] = usernames_of(channel.username);
        json::object status;
        // Every supergroup starts with a left status; join_chat sends a member status in its
        // updates and leave_chat sends this object as it is.
        status["@type"] = "chatMemberStatusLeft";
        supergroup["status"] = status;
        supergroup["is_channel"] = channel.kind == ChatKind::channel;
        supergroup["date"] = 1600000000;
        channel.supergroup =
            schema.complete_object(supergroup, "supergroup", where + " (supergroup)", errors);
    }
}

void read_me(const json::object& me, Me& out, const std::string& where, Problems& problems) {
    // A missing id keeps the account's default id, which is then checked the same way as a given
    // one.
    allow_keys(me, {"id", "first_name", "last_name", "username"}, where, problems);
    read_int(me, "id", out.id, where, problems);
    read_string(me, "first_name", out.first_name, where, problems);
    read_string(me, "last_name", out.last_name, where, problems);
    read_string(me, "username", out.username, where, problems);
    // The check runs after reading, so a zero or negative id from the fixture is reported.
    if (out.id <= 0) problems.add(where + ".id: a user id, a positive number");
}

void read_sign_in(const json::object& sign_in, SignIn& out, const std::string& where, Problems& problems) {
    allow_keys(sign_in, {"phone", "code", "password", "password_hint", "registration", "qr"}, where,
               problems);
    read_string(sign_in, "phone", out.phone, where, problems);
    read_string(sign_in, "code", out.code, where, problems);
    // null leaves the password as it was; only a string replaces it.
    if (auto it = sign_in.find("password"); it != sign_in.end() && !it->value().is_null()) {
        if (it->value().is_string())
            out.password = std::string(it->value().get_string());
        else
            problems.add(where + ".password: expected a string or null");
    }
    read_string(sign_in, "password_hint", out.password_hint, where, problems);
    read_bool(sign_in, "registration", out.registration, where, problems);
    // Checked whether the phone was given or defaulted: at least one digit must remain once every
    // non-digit is dropped.
    if (digits_of(out.phone).empty()) problems.add(where + ".phone: a phone number with digits");
    const std::string qwhere = where + ".qr";
    if (auto qr = object_at(sign_in, "qr", where, problems)) {
        allow_keys(*qr, {"confirm_on_link", "confirm_after_ms", "renew_after_ms"}, qwhere, problems);
        // confirm_on_link must be an int64 of at least 1; any other value, unsigned integers
        // included, is a problem.
        if (auto it = qr->find("confirm_on_link"); it != qr->end() && !it->value().is_null()) {
            if (it->value().is_int64() && it->value().get_int64() >= 1)
                out.qr.confirm_on_link = static_cast<int>(it->value().get_int64());
            else
                problems.add(qwhere + ".confirm_on_link: expected a link number from 1, or null");
        }
        read_int(*qr, "confirm_after_ms", out.qr.confirm_after_ms, qwhere, problems);
        read_int(*qr, "renew_after_ms", out.qr.renew_after_ms, qwhere, problems);
        // Checked only when a qr object is present, and checked on the value after reading,
        // default or given.
        if (out.qr.renew_after_ms <= 0) problems.add(qwhere + ".renew_after_ms: must be positive");
    }
}

// "me" and "sign_in" at the top level are the one account; "accounts" lists
// several instead (both at once is a problem). Account k's defaults: user id
// 100000001 + k, phone +15550000000 + k.
void read_accounts(const json::object& root, std::vector<Account>& accounts, Problems& problems) {
    // Without "accounts" there is exactly one account, and its me and sign_in sections are both
    // optional.
    auto listed = root.find("accounts");
    if (listed == root.end() || listed->value().is_null()) {
        Account account;
        if (auto me = object_at(root, "me", "fixture", problems)) read_me(*me, account.me, "me", problems);
        if (auto sign_in = object_at(root, "sign_in", "fixture", problems))
            read_sign_in(*sign_in, account.sign_in, "sign_in", problems);
        accounts.push_back(std::move(account));
        return;
    }
    // Reported, but the list is still read, so its own problems show up too.
    if (root.contains("me") || root.contains("sign_in"))
        problems.add("fixture: give either \"accounts\" or \"me\" and \"sign_in\", not both");
    // One default account is still added, so the rest of parsing always has at least one account.
    if (!listed->value().is_array() || listed->value().get_array().empty()) {
        problems.add("fixture.accounts: expected a non-empty array of {\"me\", \"sign_in\"}");
        accounts.emplace_back();
        return;
    }
    const auto& list = listed->value().get_array();
    for (std::size_t k = 0; k < list.size(); ++k) {
        const std::string where = "accounts[" + std::to_string(k) + "]";
        Account account;
        // Defaults are set before the object is read, so given values replace them. Example:
        // accounts[2] starts with its default id raised by 2 and phone +15550000002.
        account.me.id += static_cast<std::int64_t>(k);
        account.sign_in.phone = "+" + std::to_string(15550000000LL + static_cast<std::int64_t>(k));
        if (!list[k].is_object()) {
            problems.add(where + ": expected an object");
        } else {
            const auto& o = list[k].get_object();
            allow_keys(o, {"me", "sign_in", "revoke_after_ms"}, where, problems);
            if (auto it = o.find("revoke_after_ms"); it != o.end() && !it->value().is_null()) {
                std::int64_t ms = -1;
                read_int(o, "revoke_after_ms", ms, where, problems);
                if (ms < 0)
                    problems.add(where + ".revoke_after_ms: a number of milliseconds, not negative");
                else
                    account.revoke_after_ms = ms;
            }
            if (auto me = object_at(o, "me", where, problems))
                read_me(*me, account.me, where + ".me", problems);
            if (auto sign_in = object_at(o, "sign_in", where, problems))
                read_sign_in(*sign_in, account.sign_in, where + ".sign_in", problems);
        }
        // Each account is compared only with those before it, so every clash is reported once, at
        // the later index. Phones are compared by their digits, so "+1 555 000 0000" clashes with
        // "+15550000000".
        for (std::size_t j = 0; j < accounts.size(); ++j) {
            if (accounts[j].me.id == account.me.id)
                problems.add(where + ".me.id: the same as accounts[" + std::to_string(j) + "]'s");
            if (digits_of(accounts[j].sign_in.phone) == digits_of(account.sign_in.phone))
                problems.add(where + ".sign_in.phone: the same as accounts[" + std::to_string(j) + "]'s");
        }
        accounts.push_back(std::move(account));
    }
}

// accounts is the number of accounts already read, which is why parse reads the accounts first.
void read_flood_limits(const json::object& root, std::size_t accounts, std::vector<FloodLimit>& limits,
                       Problems& problems) {
    auto it = root.find("flood_limits");
    if (it == root.end() || it->value().is_null()) return;
    if (!it->value().is_array()) {
        problems.add("fixture.flood_limits: expected an array");
        return;
    }
    const auto& list = it->value().get_array();
    for (std::size_t k = 0; k < list.size(); ++k) {
        const std::string where = "flood_limits[" + std::to_string(k) + "]";
        if (!list[k].is_object()) {
            problems.add(where + ": expected an object");
            continue;
        }
        const auto& o = list[k].get_object();
        allow_keys(o, {"method", "requests", "per_seconds", "wait_seconds", "account"}, where, problems);
        FloodLimit limit;
        read_string(o, "method", limit.method, where, problems);
        read_int(o, "requests", limit.requests, where, problems);
        read_int(o, "per_seconds", limit.per_seconds, where, problems);
        read_int(o, "wait_seconds", limit.wait_seconds, where, problems);
        if (auto at = o.find("account"); at != o.end() && !at->value().is_null()) {
            int k = -1;
            read_int(o, "account", k, where, problems);
            // A valid index is from 0 to accounts - 1; an invalid one is reported and the limit is
            // then kept for all accounts.
            if (k < 0 || static_cast<std::size_t>(k) >= accounts)
                problems.add(where + ".account: the index of one of the accounts");
            else
                limit.account = k;
        }
        static const std::set<std::string> methods = {"searchChatMessages", "searchPublicChat",
                                                      "getMessage",         "downloadFile",
                                                      "getChatHistory",     "getChannelDifference"};
        if (methods.count(limit.method) == 0)
            problems.add(where +
                         ".method: one of searchChatMessages, searchPublicChat, getMessage, downloadFile, "
                         "getChatHistory, getChannelDifference");
        // requests and per_seconds are checked after reading, so a missing key is judged on its
        // default value.
        if (limit.requests < 1) problems.add(where + ".requests: at least 1");
        if (limit.per_seconds < 1) problems.add(where + ".per_seconds: at least 1");
        // NetQueryDelayer::delay clamps a FLOOD_WAIT_N to [1, 14 days].
        if (limit.wait_seconds < 1 || limit.wait_seconds > 14 * 24 * 60 * 60)
            problems.add(where + ".wait_seconds: from 1 to 1209600 (Telegram's FLOOD_WAIT_N)");
        limits.push_back(std::move(limit));
    }
}
} // namespace

// Only A to Z are lowered; every other byte, UTF-8 included, is kept, so names match without case
// only in ASCII.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
}

// Keeps only the ASCII digits: "+1 (555) 000-0000" gives "15550000000".
std::string digits_of(std::string_view phone) {
    std::string d;
    for (char ch : phone)
        if (ch >= '0' && ch <= '9') d += ch;
    return d;
}

// A phone with no digits never matches, even an account whose phone has none either. The first
// account whose phone has the same digits wins, and -1 means none.
int Fixture::account_by_phone(std::string_view phone) const {
    const std::string digits = digits_of(phone);
    for (std::size_t k = 0; k < accounts.size(); ++k)
        if (!digits.empty() && digits_of(accounts[k].sign_in.phone) == digits) return static_cast<int>(k);
    return -1;
}

// Gives the first account with this user id, or -1.
int Fixture::account_by_user_id(std::int64_t user_id) const {
    for (std::size_t k = 0; k < accounts.size(); ++k)
        if (accounts[k].me.id == user_id) return static_cast<int>(k);
    return -1;
}

// Below 512 KiB the part is the smallest power of two from 4096 up that is at least the size.
// Example: size 10000 gives 4096, 8192, then 16384; size 0 gives 4096. Any size of 524288 or more
// gives 524288.
std::int64_t default_part_size(std::int64_t size) {
    constexpr std::int64_t max_part = 512 * 1024;
    if (size >= max_part) return max_part;
    std::int64_t part = 4096;
    while (part < size)
        part *= 2;
    return part;
}

// Starts at 64 KiB and doubles while more than 4000 parts would be needed, stopping at 512 KiB.
// Example: 1073741824 bytes needs 16384 parts at 64 KiB, 8192 at 128 KiB and 4096 at 256 KiB, so
// the part becomes 512 KiB.
std::int64_t tdlib_part_size(std::int64_t size) {
    constexpr std::int64_t max_part = 512 << 10;
    constexpr std::int64_t max_part_count = 4000;
    std::int64_t part = 64 << 10;
    while (part < max_part && (size + part - 1) / part > max_part_count)
        part *= 2;
    return part;
}

// Gives nullptr for a chat id not in the fixture; otherwise a pointer into channels, valid while
// that map is not changed.
const Channel* Fixture::channel(std::int64_t chat_id) const {
    auto it = channel_by_chat_id.find(chat_id);
    if (it == channel_by_chat_id.end()) return nullptr;
    return &channels.at(it->second);
}

Fixture Fixture::load_from_environment() {
    const char* name = std::getenv("FAKE_TDJSON_FIXTURE");
    // With the variable unset or empty, an empty object is parsed with the current directory as
    // folder, so every setting takes its default.
    if (name == nullptr || *name == '\0') return parse(json::object(), fs::current_path().string());
    std::ifstream in(name, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read the fixture ") + name);
    std::stringstream text;
    text << in.rdbuf();
    boost::system::error_code ec;
    json::value document = json::parse(text.str(), ec);
    if (ec) throw std::runtime_error(std::string("the fixture ") + name + " is not JSON: " + ec.message());
    // The fixture file's own folder becomes the base for relative file paths.
    fs::path folder = fs::absolute(fs::path(name)).parent_path();
    return parse(document, folder.string());
}

namespace {

// What a file that only a message names gets from "download".
struct FileDefaults {
    // Used when the top-level download section has part_delay_ms; otherwise it stays 0.
    std::int64_t part_delay_ms = 0;
    // 0 leaves the part size to be chosen after all files are known.
    std::int64_t part_size = 0;
};

// One message of a chat ("messages", a "later" addition): completed from
// TDLib's schema, its files registered; nothing when it has problems.
std::optional<FixtureMessage> read_message(const json::value& value, const Channel& channel, Fixture& fixture,
                                           const std::string& mwhere, const FileDefaults& file_defaults,
                                           Problems& problems) {
    const Schema& schema = Schema::get();
    if (!value.is_object()) {
        problems.add(mwhere + ": expected a message object");
        return std::nullopt;
    }
    // A copy is edited, so the fixture's document itself is not changed.
    json::object m = value.get_object();
    if (!m.contains("@type")) m["@type"] = "message";
    if (m["@type"] != "message") {
        problems.add(mwhere + ": \"@type\" must be \"message\"");
        return std::nullopt;
    }
    std::int64_t id = 0;
    read_int(m, "id", id, mwhere, problems);
    // A missing id stays 0 and is rejected, so every message needs a positive id.
    if (id <= 0) {
        problems.add(mwhere + ".id: required, the TDLib message id (post id << 20)");
        return std::nullopt;
    }
    // A post id given as such is shifted into a TDLib message id.
    if (id % message_id_step != 0) id *= message_id_step;
    m["id"] = id;
    // A given chat_id must equal the chat's own id; otherwise it is filled in.
    if (auto chat = m.find("chat_id"); chat != m.end()) {
        if (!(chat->value().is_int64() && chat->value().get_int64() == channel.chat_id))
            problems.add(mwhere + ".chat_id: must be the chat's chat_id");
    } else {
        m["chat_id"] = channel.chat_id;
    }
    if (!m.contains("sender_id")) m["sender_id"] = default_sender(channel, fixture.me());
    bool channel_post = channel.kind == ChatKind::channel;
    // A given is_channel_post must agree with the chat's kind; a missing one is filled in to
    // agree.
    if (!m.contains("is_channel_post")) m["is_channel_post"] = channel_post;
    if (m["is_channel_post"] != json::value(channel_post))
        problems.add(mwhere +
                     ".is_channel_post: " + (channel_post ? "true in a channel" : "false outside a channel"));
    if (!m.contains("can_be_saved")) m["can_be_saved"] = true;
    // The default date grows by 60 per post: post 3 gets 1700000180.
    if (!m.contains("date")) m["date"] = 1700000000 + (id / message_id_step) * 60;
    if (!m.contains("content")) {
        problems.add(mwhere + ".content: required");
        return std::nullopt;
    }
    // A link preview without its kind is an article, the common case.
    if (auto* content = m["content"].if_object()) {
        if (auto* preview =
                content->contains("link_preview") ? (*content)["link_preview"].if_object() : nullptr) {
            if (!preview->contains("type")) {
                json::object article;
                article["@type"] = "linkPreviewTypeArticle";
                (*preview)["type"] = article;
            }
        }
    }
    // Schema errors are added to problems, but the message is still returned, so parse fails only
    // at the end.
    std::vector<std::string> errors;
    json::object complete = schema.complete_object(m, "message", mwhere, errors);
    for (auto& e : errors)
        problems.add(e);
    FixtureMessage message;
    message.id = id;
    const auto& content = complete["content"].get_object();
    message.content_type = std::string(content.at("@type").get_string());
    // Text messages are searched by their text and all other kinds by their caption, both
    // lowercased; with neither, the search text is "".
    std::string text =
        message.content_type == "messageText" ? text_of(content, "text") : text_of(content, "caption");
    message.search_text = ascii_lower(text);
    // The files the message carries.
    std::vector<FoundFile> found;
    collect_files(complete["content"], false, "", found);
    for (const auto& f : found) {
        std::string fwhere = mwhere + " file " + std::to_string(f.id);
        if (f.id <= 0) {
            problems.add(mwhere + ": a file object needs a positive id");
            continue;
        }
        // A file not declared under "files" is registered from the message, using its id as seed
        // and the download defaults. It is paced when a download model was given.
        auto source_it = fixture.files.find(f.id);
        if (source_it == fixture.files.end()) {
            if (f.size <= 0) {
                problems.add(fwhere + ": not in \"files\" and without a size");
                continue;
            }
            FileSpec source_file;
            source_file.id = f.id;
            source_file.size = f.size;
            source_file.seed = static_cast<std::uint64_t>(f.id);
            source_file.part_delay_ms = file_defaults.part_delay_ms;
            source_file.paced = fixture.download_model.has_value();
            source_file.part_size = file_defaults.part_size;
            source_it = fixture.files.emplace(f.id, source_file).first;
        }
        FileSpec& source_file = source_it->second;
        // The directory is set by each message that carries the file, so the last one read wins;
        // the file name and channel are kept from the first message that sets them.
        source_file.directory = f.thumbnail ? "thumbnails" : directory_for_content(message.content_type);
        if (!f.thumbnail && source_file.file_name.empty()) source_file.file_name = f.file_name;
        if (source_file.channel.empty()) source_file.channel = ascii_lower(channel.username);
    }
    message.object = std::move(complete);
    return message;
}

// A message id as the fixture may write it: a post id is shifted into TDLib's.
std::int64_t tdlib_message_id(std::int64_t id) {
    // Example: 5 becomes 5242880, and 5242880 itself is kept.
    return id % message_id_step != 0 ? id * message_id_step : id;
}

// "generate": {"posts": N, "seed": S}, made from one completed text message.
void read_generate(const json::object& c, Channel& channel, Fixture& fixture, const std::string& where,
                   const FileDefaults& file_defaults, Problems& problems) {
    // A missing or null generate section leaves the channel with no generated posts.
    const auto* generate = object_at(c, "generate", where, problems);
    if (generate == nullptr) return;
    const std::string gwhere = where + ".generate";
    allow_keys(*generate, {"posts", "seed"}, gwhere, problems);
    GeneratedPosts posts;
    read_int(*generate, "posts", posts.posts, gwhere, problems);
    read_int(*generate, "seed", posts.seed, gwhere, problems);
    // posts must be from 1 to 2^30; a missing posts value keeps its default and is checked the
    // same way.
    if (posts.posts < 1 || posts.posts > (std::int64_t{1} << 30))
        problems.add(gwhere + ".posts: from 1 to 1073741824");
    // One text message with id 1 and empty text is completed like any fixture message, and its
    // object becomes the model for every generated post.
    json::object model;
    model["id"] = 1;
    json::object content;
    content["@type"] = "messageText";
    content["text"] = "";
    model["content"] = content;
    auto message = read_message(model, channel, fixture, gwhere, file_defaults, problems);
    if (!message) return;
    posts.message = std::move(message->object);
    // The scan below runs after read_message succeeds, and parse calls this after the stored
    // messages are read and sorted.
    channel.generated = std::move(posts);
    // A stored message with the id of a generated post stands in its place.
    for (const auto& m : channel.messages)
        if (m.id / message_id_step <= channel.generated->posts) channel.generated_gone.insert(m.id);
}

// "later": what happens to the channel on Telegram after the first Ready.
void read_later(const json::object& c, Channel& channel, Fixture& fixture, const std::string& where,
                const FileDefaults& file_defaults, Problems& problems) {
    auto it = c.find("later");
    // A missing or null later list leaves the channel with no later events.
    if (it == c.end() || it->value().is_null()) return;
    if (!it->value().is_array()) {
        problems.add(where + ".later: expected an array");
        return;
    }
    const auto& list = it->value().get_array();
    for (std::size_t k = 0; k < list.size(); ++k) {
        const std::string lwhere = where + ".later[" + std::to_string(k) + "]";
        if (!list[k].is_object()) {
            problems.add(lwhere + ": expected an object");
            continue;
        }
        const auto& o = list[k].get_object();
        allow_keys(o, {"after_ms", "add", "edit", "delete"}, lwhere, problems);
        LaterEvent event;
        read_int(o, "after_ms", event.after_ms, lwhere, problems);
        if (event.after_ms < 0) problems.add(lwhere + ".after_ms: a number of milliseconds, not negative");
        // An event with none of add, edit and delete, or with more than one, is reported and
        // dropped.
        const int kinds = int(o.contains("add")) + int(o.contains("edit")) + int(o.contains("delete"));
        if (kinds != 1) {
            problems.add(lwhere + ": exactly one of add, edit, delete");
            continue;
        }
        if (auto add = o.find("add"); add != o.end()) {
            auto message =
                read_message(add->value(), channel, fixture, lwhere + ".add", file_defaults, problems);
            if (!message) continue;
            event.kind = LaterEvent::Kind::add;
            event.message = std::move(*message);
        } else if (const auto* edit = object_at(o, "edit", lwhere, problems)) {
            allow_keys(*edit, {"id", "text"}, lwhere + ".edit", problems);
            event.kind = LaterEvent::Kind::edit;
            read_int(*edit, "id", event.id, lwhere + ".edit", problems);
            read_string(*edit, "text", event.text, lwhere + ".edit", problems);
            // The edit id is converted even when it is invalid; the reported problem makes parse
            // throw anyway.
            if (event.id <= 0) problems.add(lwhere + ".edit.id: a message id");
            event.id = tdlib_message_id(event.id);
        } else if (auto removed = o.find("delete"); removed != o.end()) {
            event.kind = LaterEvent::Kind::remove;
            if (!removed->value().is_array() || removed->value().get_array().empty()) {
                problems.add(lwhere + ".delete: a non-empty array of message ids");
                continue;
            }
            // A bad id is reported and skipped, and the event is still kept with its other ids.
            for (const auto& id : removed->value().get_array()) {
                if (!id.is_int64() || id.get_int64() <= 0) {
                    problems.add(lwhere + ".delete: message ids are positive integers");
                    continue;
                }
                event.ids.push_back(tdlib_message_id(id.get_int64()));
            }
        } else {
            problems.add(lwhere + ".edit: expected an object");
            continue;
        }
        channel.later.push_back(std::move(event));
    }
    // stable_sort keeps the fixture's order among events with the same after_ms;
    // start_later_events schedules each event by its index in this sorted list.
    std::stable_sort(channel.later.begin(), channel.later.end(),
                     [](const LaterEvent& a, const LaterEvent& b) { return a.after_ms < b.after_ms; });
}

} // namespace

Fixture Fixture::parse(const json::value& document, const std::string& folder) {
    const Schema& schema = Schema::get();
    Problems problems;
    Fixture fixture;
    fixture.folder = folder;
    // A document that is not an object throws at once, before any problem is collected.
    if (!document.is_object()) throw std::runtime_error("the fixture must be a JSON object");
    const auto& root = document.get_object();
    allow_keys(root,
               {"me", "sign_in", "accounts", "flood_limits", "time_scale", "channels", "files", "download",
                "connection", "revoke_after_ms", "close_ms", "search_match", "channels_limit",
                "difference_interval_ms"},
               "fixture", problems);

    // The accounts come first, because flood_limits checks account indexes against their number.
    read_accounts(root, fixture.accounts, problems);
    read_flood_limits(root, fixture.accounts.size(), fixture.flood_limits, problems);
    if (auto it = root.find("time_scale"); it != root.end() && !it->value().is_null()) {
        // Any JSON number above 0, whole or not, is accepted; 0, negative numbers and other types
        // are reported.
        if (it->value().is_number() && it->value().to_number<double>() > 0)
            fixture.time_scale = it->value().to_number<double>();
        else
            problems.add(
                "fixture.time_scale: a positive number (real seconds per second of Telegram's waits)");
    }

    if (auto connection = object_at(root, "connection", "fixture", problems)) {
        // connect_ms and updating_ms may be 0, and a missing value keeps its default.
        allow_keys(*connection, {"connect_ms", "updating_ms", "down", "drops"}, "connection", problems);
        read_int(*connection, "connect_ms", fixture.connection.connect_ms, "connection", problems);
        read_int(*connection, "updating_ms", fixture.connection.updating_ms, "connection", problems);
        if (fixture.connection.connect_ms < 0) problems.add("connection.connect_ms: must not be negative");
        read_bool(*connection, "down", fixture.connection.down, "connection", problems);
        if (fixture.connection.updating_ms < 0) problems.add("connection.updating_ms: must not be negative");
        if (auto it = connection->find("drops"); it != connection->end()) {
            // A drops value that is not an array is reported and then read as an empty list.
            if (!it->value().is_array()) problems.add("connection.drops: expected an array");
            const json::array empty;
            const json::array& drops = it->value().is_array() ? it->value().get_array() : empty;
            for (std::size_t k = 0; k < drops.size(); ++k) {
                const std::string where = "connection.drops[" + std::to_string(k) + "]";
                if (!drops[k].is_object()) {
                    problems.add(where + ": expected an object");
                    continue;
                }
                const json::object& d = drops[k].get_object();
                allow_keys(d, {"after_ms", "for_ms"}, where, problems);
                ConnectionDrop drop;
                read_int(d, "after_ms", drop.after_ms, where, problems);
                read_int(d, "for_ms", drop.for_ms, where, problems);
                // A bad drop is still added; the problem makes parse throw in the end.
                if (drop.after_ms < 0 || drop.for_ms <= 0)
                    problems.add(where + ": after_ms must not be negative and for_ms must be positive");
                fixture.connection.drops.push_back(drop);
            }
        }
    }
    if (auto it = root.find("revoke_after_ms"); it != root.end() && !it->value().is_null()) {
        std::int64_t ms = -1;
        read_int(root, "revoke_after_ms", ms, "fixture", problems);
        if (ms < 0)
            problems.add("fixture.revoke_after_ms: a number of milliseconds, not negative");
        else
            fixture.revoke_after_ms = ms;
    }

    // Any other value is reported, and only "words" switches on word search.
    std::string search_match = "substring";
    read_string(root, "search_match", search_match, "fixture", problems);
    if (search_match != "substring" && search_match != "words")
        problems.add(
            "fixture.search_match: \"substring\" (the default) or \"words\" (Telegram's word search)");
    fixture.word_search = search_match == "words";
    // channels_limit keeps the Fixture default when it is not given; 0 makes every first join
    // fail.
    read_int(root, "channels_limit", fixture.channels_limit, "fixture", problems);
    if (fixture.channels_limit < 0) problems.add("fixture.channels_limit: not negative");
    read_int(root, "difference_interval_ms", fixture.difference_interval_ms, "fixture", problems);
    // difference_interval_ms must be at least 1, so open chats are not polled with no delay
    // between rounds.
    if (fixture.difference_interval_ms < 1) problems.add("fixture.difference_interval_ms: at least 1");
    read_int(root, "close_ms", fixture.close_ms, "fixture", problems);
    if (fixture.close_ms < 0) problems.add("fixture.close_ms: a number of milliseconds, not negative");

    std::int64_t default_part_delay_ms = 0;
    std::int64_t global_part_size = 0;
    if (auto download = object_at(root, "download", "fixture", problems)) {
        // The key part_delay_ms chooses a fixed delay per part; without it the section is a
        // DownloadModel, and files without their own part_delay_ms are then paced.
        if (download->contains("part_delay_ms")) {
            allow_keys(*download, {"part_delay_ms", "part_size"}, "download", problems);
            read_int(*download, "part_delay_ms", default_part_delay_ms, "download", problems);
        } else {
            DownloadModel model;
            allow_keys(*download, {"part_rtt_ms", "resource_limit", "dispatch_gap_ms", "part_size"},
                       "download", problems);
            read_int(*download, "part_rtt_ms", model.part_rtt_ms, "download", problems);
            read_int(*download, "resource_limit", model.resource_limit, "download", problems);
            read_int(*download, "dispatch_gap_ms", model.dispatch_gap_ms, "download", problems);
            if (model.part_rtt_ms < 0 || model.dispatch_gap_ms < 0)
                problems.add("download: part_rtt_ms and dispatch_gap_ms must not be negative");
            // 512 << 10 is 524288, the largest part size that tdlib_part_size gives.
            if (model.resource_limit < (512 << 10))
                problems.add(
                    "download.resource_limit: must be at least 524288 (one part of the largest size)");
            fixture.download_model = model;
        }
        // part_size is read in both forms and becomes the default part size of every file.
        read_int(*download, "part_size", global_part_size, "download", problems);
    }

    // Files first, so that messages can refer to them.
    std::set<std::int32_t> declared_files;
    if (auto files = object_at(root, "files", "fixture", problems)) {
        for (const auto& kv : *files) {
            std::string where = "files." + std::string(kv.key());
            FileSpec source_file;
            try {
                std::size_t used = 0;
                // The key must be a whole decimal number from 1 to 0x7fffffff: "12a" fails because
                // stoll stops before the a, and out-of-range numbers are reported the same way.
                long long id = std::stoll(std::string(kv.key()), &used);
                if (used != kv.key().size() || id <= 0 || id > 0x7fffffff) throw std::invalid_argument("id");
                source_file.id = static_cast<std::int32_t>(id);
            } catch (const std::exception&) {
                problems.add(where + ": a file id must be a positive int32");
                continue;
            }
            if (!kv.value().is_object()) {
                problems.add(where + ": expected an object");
                continue;
            }
            const auto& f = kv.value().get_object();
            allow_keys(f,
                       {"path", "size", "seed", "local", "part_size", "part_delay_ms", "dc_id",
                        "finished_update_delay_ms"},
                       where, problems);
            std::string path;
            read_string(f, "path", path, where, problems);
            if (!path.empty()) {
                if (f.contains("size") || f.contains("seed"))
                    problems.add(where + ": give either path or size and seed");
                // A relative path is taken from the fixture's folder; the size comes from the file
                // on disk, and giving size or seed as well is reported.
                fs::path p = fs::path(path).is_absolute() ? fs::path(path) : fs::path(folder) / path;
                std::error_code ec;
                auto size = fs::file_size(p, ec);
                if (ec) {
                    problems.add(where + ": cannot read " + p.string() + ": " + ec.message());
                    continue;
                }
                source_file.generated = false;
                source_file.source = p.string();
                source_file.size = static_cast<std::int64_t>(size);
            } else {
                // Without a path, size is required, and seed keeps its default when it is not
                // given.
                if (!f.contains("size")) problems.add(where + ": give path, or size and seed");
                read_int(f, "size", source_file.size, where, problems);
                read_int(f, "seed", source_file.seed, where, problems);
                if (source_file.size < 0) problems.add(where + ".size: must not be negative");
            }
            read_bool(f, "local", source_file.local, where, problems);
            source_file.part_delay_ms = default_part_delay_ms;
            read_int(f, "part_delay_ms", source_file.part_delay_ms, where, problems);
            // A file's own part_delay_ms turns pacing off, even when a download model is present.
            source_file.paced = fixture.download_model && !f.contains("part_delay_ms");
            source_file.part_size = global_part_size;
            read_int(f, "part_size", source_file.part_size, where, problems);
            read_int(f, "dc_id", source_file.dc_id, where, problems);
            // dc_id must be positive after reading, so a non-positive default would also be
            // reported.
            if (source_file.dc_id <= 0) problems.add(where + ".dc_id: a DC number, positive");
            read_int(f, "finished_update_delay_ms", source_file.finished_update_delay_ms, where, problems);
            if (source_file.finished_update_delay_ms < 0)
                problems.add(where + ".finished_update_delay_ms: must not be negative");
            fixture.files[source_file.id] = source_file;
            declared_files.insert(source_file.id);
        }
    }

    // Passed to read_message, so files that only messages name get the same download defaults as
    // declared files.
    const FileDefaults file_defaults{default_part_delay_ms, global_part_size};
    if (auto channels = object_at(root, "channels", "fixture", problems)) {
        for (const auto& kv : *channels) {
            std::string where = "channels." + std::string(kv.key());
            if (!kv.value().is_object()) {
                problems.add(where + ": expected an object");
                continue;
            }
            const auto& c = kv.value().get_object();
            allow_keys(c,
                       {"type", "chat_id", "title", "delay_ms", "fail", "flood_wait", "messages", "generate",
                        "later", "total_count_short_by"},
                       where, problems);
            Channel channel;
            // The key is the username and the default title; the default type is channel.
            channel.username = std::string(kv.key());
            channel.title = channel.username;
            std::string type = "channel";
            read_string(c, "type", type, where, problems);
            read_int(c, "chat_id", channel.chat_id, where, problems);
            read_string(c, "title", channel.title, where, problems);
            read_int(c, "delay_ms", channel.delay_ms, where, problems);
            read_int(c, "total_count_short_by", channel.total_count_short_by, where, problems);
            if (channel.total_count_short_by < 0)
                problems.add(where + ".total_count_short_by: must not be negative");
            // An unknown type or a wrong chat id skips the rest of this channel, so none of its
            // messages or files are read.
            if (!read_kind(type, channel.kind)) {
                problems.add(where + ".type: one of channel, group, user, bot, self");
                continue;
            }
            // Only fixture.me() is used for the self chat and for default senders.
            if (std::string problem = chat_id_problem(channel, fixture.me()); !problem.empty()) {
                problems.add(where + ".chat_id: " + problem);
                continue;
            }
            if (auto fail = object_at(c, "fail", where, problems)) {
                allow_keys(*fail, {"on", "code", "message", "accounts"}, where + ".fail", problems);
                Failure failure;
                read_string(*fail, "on", failure.on, where + ".fail", problems);
                read_int(*fail, "code", failure.code, where + ".fail", problems);
                read_string(*fail, "message", failure.message, where + ".fail", problems);
                if (failure.on != "resolve" && failure.on != "search" && failure.on != "get")
                    problems.add(where + ".fail.on: one of resolve, search, get");
                if (failure.message.empty()) problems.add(where + ".fail.message: required");
                // The first entry that is not a non-negative integer makes the list invalid and
                // stops the loop with one problem; entries read before it are kept.
                if (auto it = fail->find("accounts"); it != fail->end()) {
                    const json::array* accounts = it->value().if_array();
                    for (std::size_t k = 0; accounts && k < accounts->size(); ++k) {
                        const json::value& index = (*accounts)[k];
                        if (!index.is_int64() || index.as_int64() < 0)
                            accounts = nullptr;
                        else
                            failure.accounts.push_back(static_cast<int>(index.as_int64()));
                    }
                    if (!accounts) problems.add(where + ".fail.accounts: a list of account indexes");
                }
                channel.fail = failure;
            }
            if (auto flood = object_at(c, "flood_wait", where, problems)) {
                std::string fwhere = where + ".flood_wait";
                allow_keys(*flood, {"on", "seconds", "times"}, fwhere, problems);
                FloodWait wait;
                read_string(*flood, "on", wait.on, fwhere, problems);
                read_int(*flood, "seconds", wait.seconds, fwhere, problems);
                read_int(*flood, "times", wait.times, fwhere, problems);
                if (wait.on != "resolve" && wait.on != "search" && wait.on != "get" && wait.on != "download")
                    problems.add(fwhere + ".on: one of resolve, search, get, download");
                if (wait.seconds < 1) problems.add(fwhere + ".seconds: at least 1 (Telegram's FLOOD_WAIT_N)");
                if (wait.times < 1) problems.add(fwhere + ".times: at least 1");
                channel.flood_wait = wait;
            }
            if (auto it = c.find("messages"); it != c.end() && !it->value().is_null()) {
                if (!it->value().is_array()) {
                    problems.add(where + ".messages: expected an array");
                } else {
                    std::set<std::int64_t> seen;
                    const auto& list = it->value().get_array();
                    for (std::size_t i = 0; i < list.size(); ++i) {
                        std::string mwhere = where + ".messages[" + std::to_string(i) + "]";
                        if (!list[i].is_object()) {
                            problems.add(mwhere + ": expected a message object");
                            continue;
                        }
                        auto message =
                            read_message(list[i], channel, fixture, mwhere, file_defaults, problems);
                        if (!message) continue;
                        // A duplicate is reported but still stored; the problem makes parse throw
                        // in the end.
                        if (!seen.insert(message->id).second)
                            problems.add(mwhere + ".id: duplicate message id");
                        channel.messages.push_back(std::move(*message));
                    }
                }
            }
            // Stored messages are kept newest first, by descending id.
            std::sort(channel.messages.begin(), channel.messages.end(),
                      [](const FixtureMessage& a, const FixtureMessage& b) { return a.id > b.id; });
            read_generate(c, channel, fixture, where, file_defaults, problems);
            read_later(c, channel, fixture, where, file_defaults, problems);

            std::vector<std::string> errors;
            build_chat(channel, fixture.me(), schema, where, errors);
            for (auto& e : errors)
                problems.add(e);

            // Channels are keyed by their lowercased username, so names differing only in ASCII
            // case clash; a clash is reported and the later channel replaces the earlier one.
            std::string key = ascii_lower(channel.username);
            if (fixture.channels.count(key)) problems.add(where + ": two channels with this username");
            if (fixture.channel_by_chat_id.count(channel.chat_id))
                problems.add(where + ".chat_id: two chats with this chat id");
            fixture.channel_by_chat_id[channel.chat_id] = key;
            fixture.channels[key] = std::move(channel);
        }
    }

    // Runs after all channels, so files that only messages registered get a part size too.
    // Example: an unpaced 10000-byte file gets 16384, and a paced 1073741824-byte file gets
    // 524288.
    for (auto& [id, source_file] : fixture.files) {
        (void)id;
        if (source_file.part_size <= 0)
            source_file.part_size =
                source_file.paced ? tdlib_part_size(source_file.size) : default_part_size(source_file.size);
        // Both default sizes are powers of two of at least 4096, so only a part_size given in the
        // fixture can fail this check.
        if (source_file.part_size % 4096 != 0)
            problems.add("files." + std::to_string(source_file.id) +
                         ".part_size: must be a multiple of 4096");
    }

    // All problems are thrown together, one per line after the heading, and nothing is returned.
    if (!problems.list.empty()) {
        std::string text = "the fixture has problems:";
        for (const auto& p : problems.list)
            text += "\n  " + p;
        throw std::runtime_error(text);
    }
    return fixture;
}

} // namespace fake_tdjson
