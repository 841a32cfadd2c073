// Chats and messages: searchPublicChat, searchChatMessages, getMessage(s),
// with the latency, failures and flood waits the fixture gives each chat.
#include "engine_state.hpp"

#include "word_search.hpp"

#include <algorithm>
#include <limits>
#include <variant>

namespace fake_tdjson {

namespace {

constexpr std::int64_t search_page_limit = 20; // at most this many messages per searchChatMessages

bool valid_username(std::string_view name) {
    if (name.size() < 4 || name.size() > 32) return false;
    if (!(name[0] >= 'a' && name[0] <= 'z')) return false;
    for (char ch : name)
        if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_')) return false;
    return name.back() != '_';
}

// MessageId (MessageId.h): a server message's id is its number << 20; the
// lowest bits mark local, unsent and scheduled messages.
constexpr std::int64_t server_id_shift = 20;
constexpr std::int64_t max_message_id = std::int64_t{0x7fffffff} << server_id_shift;
constexpr std::int64_t type_mask = 7;
constexpr std::int64_t type_yet_unsent = 1;
constexpr std::int64_t type_local = 2;
constexpr std::int64_t scheduled_mask = 4;

// MessageId::is_valid.
bool valid_message_id(std::int64_t id) {
    if (id <= 0 || id > max_message_id) return false;
    if ((id & ((std::int64_t{1} << server_id_shift) - 1)) == 0) return true;
    const std::int64_t type = id & type_mask;
    return type == type_yet_unsent || type == type_local;
}

// MessageId::is_valid_scheduled.
bool valid_scheduled_message_id(std::int64_t id) {
    if (id <= 0 || id > (std::int64_t{1} << 51)) return false;
    const std::int64_t type = id & type_mask;
    return type == scheduled_mask || type == (scheduled_mask | type_yet_unsent) ||
           type == (scheduled_mask | type_local);
}

} // namespace

const Channel* Engine::known_channel(const Client& c, std::int64_t chat_id) const {
    const Channel* channel = fixture_.channel(chat_id);
    return channel != nullptr && c.known_chats.count(chat_id) != 0 ? channel : nullptr;
}

// Telegram's FLOOD_WAIT_N for the first `times` queries of the flood's kind
// about the chat, for all clients together, TDLib's resends included.
std::optional<std::int64_t> Engine::flood_seconds(const Channel& channel, std::string_view kind) {
    ChannelStats& stats = channel_stats_[ascii_lower(channel.username)];
    if (!channel.flood_wait || channel.flood_wait->on != kind ||
        stats.flood_waits >= channel.flood_wait->times)
        return std::nullopt;
    ++stats.flood_waits;
    return channel.flood_wait->seconds;
}

// A request about the chat goes to Telegram: counted, and answered after the
// chat's latency. A flood wait (the account's flood_limits first, then the
// chat's flood_wait) or a server error goes to TDLib's delayer, which holds
// the request and sends it again, or fails it with 429.
std::optional<Reply> Engine::reach_telegram(Request& r, const Channel& channel, std::string_view kind,
                                            std::int64_t& delay_ms) {
    ChannelStats& stats = channel_stats_[ascii_lower(channel.username)];
    if (!r.resent) ++(kind == "resolve" ? stats.resolve : kind == "search" ? stats.search : stats.get);
    delay_ms = channel.delay_ms;
    const std::string method = kind == "resolve"  ? "searchPublicChat"
                               : kind == "search" ? "searchChatMessages"
                                                  : "getMessage";
    std::optional<std::int64_t> seconds = limit_flood_wait(*r.client, method);
    if (!seconds) seconds = flood_seconds(channel, kind);
    if (seconds) return delay_query(r, method, seconds, "FLOOD_WAIT_" + std::to_string(*seconds), delay_ms);
    // NetQueryDispatcher::dispatch gives the delayer a 500 or a negative code;
    // other server errors reach the request as they are.
    if (channel.fail && channel.fail->meets(kind, r.client->account) &&
        (channel.fail->code == 500 || channel.fail->code < 0))
        return delay_query(r, method, std::nullopt, channel.fail->message, delay_ms);
    return std::nullopt;
}

Reply Engine::search_public_chat(Request& r) {
    Client& c = *r.client;
    std::string cleaned;
    for (char ch : get_string(r.object, "username"))
        if (ch != '.') cleaned += ch;
    if (!cleaned.empty() && cleaned[0] == '@') cleaned.erase(0, 1);
    cleaned = ascii_lower(cleaned);
    // DialogManager::search_public_dialog answers an empty name with code 200.
    if (cleaned.empty()) return Reply::error(200, "Username is invalid");
    auto it = fixture_.channels.find(cleaned);
    if (it == fixture_.channels.end()) {
        // TDLib keeps no failed resolve (DialogManager::search_public_dialog):
        // every unknown name is a contacts.resolveUsername, counted against
        // the account's limits like any other.
        const std::string method = "searchPublicChat";
        if (!r.resent) ++unknown_resolves_;
        if (auto seconds = limit_flood_wait(c, method))
            return delay_query(r, method, seconds, "FLOOD_WAIT_" + std::to_string(*seconds), 0);
        return Reply::error(400, valid_username(cleaned) ? "USERNAME_NOT_OCCUPIED" : "USERNAME_INVALID");
    }
    const Channel& channel = it->second;
    std::int64_t delay_ms = 0;
    if (auto failed = reach_telegram(r, channel, "resolve", delay_ms)) return *failed;
    if (channel.fail && channel.fail->meets("resolve", c.account))
        return Reply::error(channel.fail->code, channel.fail->message, delay_ms);
    if (c.known_chats.insert(channel.chat_id).second) {
        // TDLib sends what a chat refers to before the chat; the account's own
        // user came at sign-in.
        if (channel.kind == ChatKind::user || channel.kind == ChatKind::bot) {
            json::object u = typed("updateUser");
            u["user"] = channel.user;
            update(c, u, delay_ms);
        } else if (!channel.is_private()) {
            json::object sg = typed("updateSupergroup");
            sg["supergroup"] = channel.supergroup;
            update(c, sg, delay_ms);
        }
        json::object chat = typed("updateNewChat");
        chat["chat"] = channel.chat;
        update(c, chat, delay_ms);
    }
    return Reply::after(delay_ms, channel.chat);
}

json::object Engine::message_object(Client& c, const FixtureMessage& m) {
    json::value v = m.object;
    decorate_files(c, v);
    return std::move(v.get_object());
}

void Engine::decorate_files(Client& c, json::value& value) {
    if (value.is_array()) {
        for (auto& v : value.get_array())
            decorate_files(c, v);
        return;
    }
    if (!value.is_object()) return;
    auto& o = value.get_object();
    if (o.contains("@type") && o["@type"] == "file") {
        auto id = static_cast<std::int32_t>(get_int(o, "id"));
        if (file_spec(id) != nullptr) value = file_object(c, id);
        return;
    }
    for (auto& kv : o)
        decorate_files(c, kv.value());
}

// The default: the query is a substring of the text; with "search_match":
// "words", Telegram's word search.
bool Engine::search_matches(std::string_view search_text, std::string_view query) const {
    if (fixture_.word_search) return words_match(search_text, query);
    return query.empty() || search_text.find(query) != std::string_view::npos;
}

Reply Engine::search_chat_messages(Request& r) {
    Client& c = *r.client;
    const json::object& o = r.object;
    const Channel* channel = known_channel(c, get_int(o, "chat_id"));
    if (channel == nullptr) return Reply::error(400, "Chat not found");
    std::int64_t limit = get_int(o, "limit");
    std::int64_t offset = get_int(o, "offset");
    std::int64_t from = get_int(o, "from_message_id");
    if (limit <= 0) return Reply::error(400, "Parameter limit must be positive");
    if (limit > 100) limit = 100;
    if (offset > 0) return Reply::error(400, "Parameter offset must be non-positive");
    if (offset <= -limit) return Reply::error(400, "Parameter limit must be greater than -offset");
    if (from > max_message_id) from = max_message_id;
    if (!valid_message_id(from) && from != 0)
        return Reply::error(400, "Parameter from_message_id must be identifier of a chat message or 0");
    // The service searches whole chats: filters, topics and senders are not modelled.
    const json::object* filter = get_object(o, "filter");
    if ((filter != nullptr && get_string(*filter, "@type") != "searchMessagesFilterEmpty") ||
        get_object(o, "topic_id") != nullptr || get_object(o, "sender_id") != nullptr) {
        log(2, c.id, "Unsupported search: a filter, topic or sender");
        return Reply::error(400, "fake: unsupported search with a filter, topic or sender");
    }
    std::int64_t delay_ms = 0;
    if (auto failed = reach_telegram(r, *channel, "search", delay_ms)) return *failed;
    if (channel->fail && channel->fail->meets("search", c.account))
        return Reply::error(channel->fail->code, channel->fail->message, delay_ms);
    std::string query = ascii_lower(get_string(o, "query"));
    std::vector<std::int64_t> matches; // ids: only the page's messages are made
    channel->visit_older(std::numeric_limits<std::int64_t>::max(), [&](const PostView& post) {
        if (search_matches(post.search_text, query)) matches.push_back(post.id);
        return true;
    });
    // Newest first; results older than from_message_id (all when it is 0),
    // moved towards newer ones by a negative offset.
    std::int64_t start = 0;
    if (from != 0) {
        while (start < static_cast<std::int64_t>(matches.size()) && matches[start] >= from)
            ++start;
    }
    start = std::max<std::int64_t>(start + offset, 0);
    std::int64_t count = std::min(limit, search_page_limit);
    json::array messages;
    std::int64_t end = std::min<std::int64_t>(start + count, static_cast<std::int64_t>(matches.size()));
    for (std::int64_t i = start; i < end; ++i)
        messages.push_back(message_object(c, *channel->message(matches[i])));
    json::object found = typed("foundChatMessages");
    // TDLib passes Telegram's count on whatever its inexact flag, less each
    // message it drops.
    found["total_count"] =
        std::max<std::int64_t>(0, static_cast<std::int64_t>(matches.size()) - channel->total_count_short_by);
    found["messages"] = messages;
    // MessagesManager::on_get_dialog_messages_search_result: the id of the last
    // message Telegram returned, also on the last page; 0 only for an empty one.
    found["next_from_message_id"] = end > start ? matches[end - 1] : std::int64_t{0};
    return Reply::after(delay_ms, found);
}

std::variant<const Channel*, Reply> Engine::channel_to_get(Request& r, std::int64_t& delay_ms) {
    const Channel* channel = known_channel(*r.client, get_int(r.object, "chat_id"));
    if (channel == nullptr) return Reply::error(400, "Chat not found");
    if (auto failed = reach_telegram(r, *channel, "get", delay_ms)) return std::move(*failed);
    if (channel->fail && channel->fail->meets("get", r.client->account))
        return Reply::error(channel->fail->code, channel->fail->message, delay_ms);
    return channel;
}

Reply Engine::get_message(Request& r) {
    Client& c = *r.client;
    std::int64_t delay_ms = 0;
    auto fetchable = channel_to_get(r, delay_ms);
    if (auto* refused = std::get_if<Reply>(&fetchable)) return std::move(*refused);
    const Channel* channel = std::get<const Channel*>(fetchable);
    auto m = channel->message(get_int(r.object, "message_id"));
    if (!m) return Reply::error(404, "Not Found", delay_ms);
    return Reply::after(delay_ms, message_object(c, *m));
}

Reply Engine::get_messages(Request& r) {
    Client& c = *r.client;
    if (known_channel(c, get_int(r.object, "chat_id")) == nullptr) return Reply::error(400, "Chat not found");
    const json::array* ids = nullptr;
    if (auto it = r.object.find("message_ids"); it != r.object.end() && it->value().is_array())
        ids = &it->value().get_array();
    // MessagesManager::get_messages fails the whole request, before asking
    // Telegram, on one id that can name no message.
    if (ids != nullptr)
        for (const auto& id : *ids)
            if (!id.is_int64() ||
                (!valid_message_id(id.get_int64()) && !valid_scheduled_message_id(id.get_int64())))
                return Reply::error(400, "Invalid message identifier");
    std::int64_t delay_ms = 0;
    auto fetchable = channel_to_get(r, delay_ms);
    if (auto* refused = std::get_if<Reply>(&fetchable)) return std::move(*refused);
    const Channel* channel = std::get<const Channel*>(fetchable);
    json::array list;
    if (ids != nullptr) {
        for (const auto& id : *ids) {
            auto m = channel->message(id.get_int64());
            if (!m)
                list.push_back(nullptr);
            else
                list.push_back(message_object(c, *m));
        }
    }
    json::object messages = typed("messages");
    messages["total_count"] = static_cast<std::int64_t>(list.size());
    messages["messages"] = list;
    return Reply::after(delay_ms, messages);
}

} // namespace fake_tdjson
