// getChatHistory as TDLib answers it (MessagesManager::get_dialog_history,
// OrderedMessages::get_history, get_history_impl): only messages held in
// memory and linked to each other are returned; only an empty answer makes
// TDLib ask the server (messages.getHistory) and try again; every answer that
// nears the end of a run starts background loads (preload_older_messages,
// preload_newer_messages) that are queries too; and once the last message is
// known, "from the end" starts at it, never at the server's newest post.
#include "engine_state.hpp"

#include <algorithm>
#include <limits>

namespace fake_tdjson {

namespace {

constexpr std::int64_t max_get_history = 100; // MAX_GET_HISTORY, "server-side limit"

} // namespace

bool Engine::in_memory(const ChatView& view, std::int64_t id) {
    auto it = view.ranges.upper_bound(id);
    return it != view.ranges.begin() && std::prev(it)->second >= id;
}

// Messages TDLib received together are linked; runs that touch become one.
void Engine::link_range(ChatView& view, std::int64_t first, std::int64_t last) {
    auto it = view.ranges.upper_bound(last + 1);
    while (it != view.ranges.begin()) {
        auto before = std::prev(it);
        if (before->second + 1 < first) break;
        first = std::min(first, before->first);
        last = std::max(last, before->second);
        it = view.ranges.erase(before);
    }
    view.ranges[first] = last;
}

std::vector<std::int64_t> Engine::history_from_memory(const Channel& channel, const ChatView& view,
                                                      std::int64_t from, std::int64_t offset,
                                                      std::int64_t limit) const {
    std::vector<std::int64_t> ids;
    const bool from_the_end = from == 0 || (view.last_known != 0 && from > view.last_known);
    if (from_the_end) {
        if (view.last_known == 0 || !in_memory(view, view.last_known)) return ids;
        from = view.last_known + 1;
        limit += offset;
        offset = 0;
    }
    // The run holding the newest message in memory not above `from`.
    auto run = view.ranges.upper_bound(from);
    if (run == view.ranges.begin()) return ids;
    --run;
    const std::int64_t first = run->first;
    const std::int64_t last = run->second;
    // A message at the top of a run below `from` is followed by a gap,
    // unless it is the last message.
    if (from > last + 1 && last < view.last_known) return ids;
    // -offset newer messages first: the start moves up within the run.
    std::int64_t start = from; // exclusive
    if (offset < 0) {
        std::vector<std::int64_t> newer;
        channel.visit_older(std::min(last, std::numeric_limits<std::int64_t>::max() - 1) + 1,
                            [&](const PostView& post) {
                                if (post.id < from) return false;
                                newer.push_back(post.id);
                                return true;
                            });
        const std::size_t take = std::min<std::size_t>(newer.size(), static_cast<std::size_t>(-offset));
        if (take > 0) start = newer[newer.size() - take] + 1;
    }
    channel.visit_older(std::min(start, last + 1), [&](const PostView& post) {
        if (post.id < first || static_cast<std::int64_t>(ids.size()) >= limit) return false;
        ids.push_back(post.id);
        return true;
    });
    return ids;
}

void Engine::history_loaded(const Channel& channel, ChatView& view, std::int64_t from, std::int64_t offset,
                            std::int64_t count) {
    ++channel_stats_[ascii_lower(channel.username)].history;
    std::vector<std::int64_t> newer;
    std::int64_t top = from == 0 ? std::numeric_limits<std::int64_t>::max() - 1 : from;
    if (offset < 0) {
        // The server's add_offset: that many messages above `from` come first.
        channel.visit_older(std::numeric_limits<std::int64_t>::max(), [&](const PostView& post) {
            if (post.id <= from) return false;
            newer.push_back(post.id);
            return true;
        });
        const std::size_t take = std::min<std::size_t>(newer.size(), static_cast<std::size_t>(-offset));
        if (take > 0) top = newer[newer.size() - take];
    }
    std::int64_t highest = 0;
    std::int64_t lowest = 0;
    std::int64_t got = 0;
    channel.visit_older(top + 1, [&](const PostView& post) {
        if (got == count) return false;
        if (highest == 0) highest = post.id;
        lowest = post.id;
        ++got;
        return true;
    });
    if (got == 0) {
        if (from != 0) link_range(view, 1, from); // nothing older: the run reaches the first message
        return;
    }
    if (from == 0 && view.last_known == 0) view.last_known = highest;
    // Fewer than asked: the channel's first message is in memory.
    link_range(view, got < count ? 1 : lowest, std::max(highest, from));
}

void Engine::answer_history(Request& r, const Channel& channel, std::vector<std::int64_t> ids) {
    Client& c = *r.client;
    json::array list;
    for (std::int64_t id : ids)
        if (auto m = channel.message(id)) list.push_back(message_object(c, *m));
    json::object messages = typed("messages");
    messages["total_count"] = static_cast<std::int64_t>(list.size());
    messages["messages"] = list;
    answer(r.from, messages);
    if (!ids.empty()) preload(c, channel, ids);
}

// preload_newer_messages: fewer than 30 newer linked messages below the last
// known one load 99 newer; preload_older_messages: fewer than 31 older
// linked ones load 50 older.
void Engine::preload(Client& c, const Channel& channel, const std::vector<std::int64_t>& ids) {
    const ChatView& view = c.chat_views[channel.chat_id];
    auto run = std::prev(view.ranges.upper_bound(ids.back()));
    std::int64_t older = 0;
    std::int64_t oldest = ids.back();
    channel.visit_older(ids.back(), [&](const PostView& post) {
        if (post.id < run->first || older > max_get_history * 3 / 10) return false;
        oldest = post.id;
        ++older;
        return true;
    });
    if (older <= max_get_history * 3 / 10 && run->first > 1)
        background_load(c.id, channel.chat_id, oldest, 0, 0);
    if (view.last_known != 0 && run->second >= view.last_known) return; // the run holds the last message
    std::int64_t newer = 0;
    std::int64_t newest = ids.front();
    channel.visit_older(run->second + 1, [&](const PostView& post) {
        if (post.id <= ids.front()) return false;
        newest = std::max(newest, post.id);
        ++newer;
        return true;
    });
    if (newer < max_get_history * 3 / 10)
        background_load(c.id, channel.chat_id, newest, -(max_get_history - 1), 0);
}

// A load of TDLib's own: the same query to the server, answered after the
// chat's latency; a flood wait is waited out within 60 s like any query's.
void Engine::background_load(int client_id, std::int64_t chat_id, std::int64_t from, std::int64_t offset,
                             std::int64_t total_wait) {
    Client* c = find_client(client_id);
    const Channel* channel = fixture_.channel(chat_id);
    if (c == nullptr || channel == nullptr) return;
    ChatView& view = c->chat_views[chat_id];
    if (total_wait == 0 && !view.loading.insert({from, offset}).second) return; // already on its way
    const std::uint64_t session = c->session;
    if (auto seconds = limit_flood_wait(*c, "getChatHistory")) {
        if (AccountStats* stats = stats_of(*c)) ++stats->flood_waits["getChatHistory"];
        ++channel_stats_[ascii_lower(channel->username)].history;
        if (total_wait + *seconds > flood_wait_limit_s) {
            view.loading.erase({from, offset});
            return;
        }
        schedule_at(Clock::now() + scaled(*seconds), [=, this](std::unique_lock<std::mutex>&) {
            Client* again = find_client(client_id);
            if (again == nullptr || again->session != session) return;
            background_load(client_id, chat_id, from, offset, total_wait + *seconds);
        });
        return;
    }
    schedule(channel->delay_ms, [=, this](std::unique_lock<std::mutex>&) {
        Client* loaded = find_client(client_id);
        if (loaded == nullptr || loaded->session != session) return;
        ChatView& v = loaded->chat_views[chat_id];
        v.loading.erase({from, offset});
        history_loaded(*fixture_.channel(chat_id), v, from, offset,
                       offset < 0 ? max_get_history : max_get_history / 2);
    });
}

Reply Engine::get_chat_history(Request& r) {
    Client& c = *r.client;
    const json::object& o = r.object;
    std::int64_t limit = get_int(o, "limit");
    std::int64_t offset = get_int(o, "offset");
    const std::int64_t from = get_int(o, "from_message_id");
    const bool only_local = get_bool(o, "only_local");
    if (limit <= 0) return Reply::error(400, "Parameter limit must be positive");
    limit = std::min(limit, max_get_history);
    if (offset > 0) return Reply::error(400, "Parameter offset must be non-positive");
    if (offset <= -max_get_history) return Reply::error(400, "Parameter offset must be greater than -100");
    if (offset < -limit) return Reply::error(400, "Parameter offset must be greater than or equal to -limit");
    const Channel* channel = known_channel(c, get_int(o, "chat_id"));
    if (channel == nullptr) return Reply::error(400, "Chat not found");
    if (from < 0) return Reply::error(400, "Invalid value of parameter from_message_id specified");
    ChatView& view = c.chat_views[channel->chat_id];
    if (auto ids = history_from_memory(*channel, view, from, offset, limit); !ids.empty() || only_local) {
        answer_history(r, *channel, std::move(ids));
        return Reply::later();
    }
    // Nothing in memory: one messages.getHistory, then the same request
    // again. "From the end" of a chat whose last message TDLib knows asks
    // nothing; of one it knows nothing of yet, TDLib first learns the chat's
    // last message, and the answer holds that one message.
    const bool from_the_end = from == 0 || (view.last_known != 0 && from > view.last_known);
    if (from_the_end && view.last_known != 0) {
        answer_history(r, *channel, {});
        return Reply::later();
    }
    if (auto seconds = limit_flood_wait(c, "getChatHistory")) {
        ++channel_stats_[ascii_lower(channel->username)].history;
        return delay_query(r, "getChatHistory", seconds, "FLOOD_WAIT_" + std::to_string(*seconds),
                           channel->delay_ms);
    }
    const std::uint64_t session = c.session;
    const std::int64_t chat_id = channel->chat_id;
    schedule(channel->delay_ms, [=, this](std::unique_lock<std::mutex>&) mutable {
        Client* client = find_client(r.from.client_id);
        if (client == nullptr || client->session != session || client->auth != Auth::ready) return;
        const Channel& ch = *fixture_.channel(chat_id);
        ChatView& v = client->chat_views[chat_id];
        if (from_the_end) {
            history_loaded(ch, v, 0, 0, 1);
        } else {
            // get_history_impl: before a message clamp(limit + offset + 1, 50, 100) from it.
            const std::int64_t count =
                offset >= -1 ? std::clamp(limit + offset + 1, max_get_history / 2, max_get_history)
                             : max_get_history;
            history_loaded(ch, v, from, offset >= -1 ? -1 : offset, count);
        }
        r.client = client;
        answer_history(r, ch, history_from_memory(ch, v, from, offset, limit));
    });
    return Reply::later();
}

} // namespace fake_tdjson
