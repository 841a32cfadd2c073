// Opened and joined chats, and what happens to channels on Telegram later
// ("later"). td_api.tl, openChat: "in supergroups and channels all updates
// are received only for opened chats"; MessagesManager::open_dialog starts
// get_channel_difference and repeats it while the chat is open (here every
// "difference_interval_ms"); close_dialog stops it. The first difference of a
// chat is "too long": TDLib learns only its last message, and the gap is left
// to getChatHistory. A joined channel's updates are pushed at once. New posts
// come as updateNewMessage, edits as updateMessageContent and
// updateMessageEdited, deletions as updateDeleteMessages, each only for a
// message TDLib holds (an edit or deletion of one it never loaded says
// nothing).
#include "engine_state.hpp"

#include "schema.hpp"

namespace fake_tdjson {

namespace {

// A channel difference brings at most this many changes; past it, "too long".
constexpr std::size_t difference_limit = 100;

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

// The answer depends only on the client's account, so every session of one account sees the same
// joins; an account with no joins yet has no entry and gives false.
bool Engine::joined(const Client& c, std::int64_t chat_id) const {
    auto it = joined_.find(c.account);
    return it != joined_.end() && it->second.count(chat_id) != 0;
}

// A chat id the client does not know fails with 400 before any view is created. Private chats are
// marked neither opened nor polled. Opening a chat that is already open schedules nothing, so one
// poll chain runs per opened chat, and its first poll runs after 0 ms.
Reply Engine::open_chat(Request& r) {
    Client& c = *r.client;
    const Channel* channel = known_channel(c, get_int(r.object, "chat_id"));
    if (channel == nullptr) return Reply::error(400, "Chat not found");
    ChatView& view = c.chat_views[channel->chat_id];
    if (!view.opened && !channel->is_private()) {
        view.opened = true;
        schedule_poll(c, channel->chat_id, 0);
    }
    return Reply::now(typed("ok"));
}

// Bumping poll_generation makes every poll already scheduled for this chat see a different
// generation and stop, and a later open_chat starts a fresh chain. Closing a chat that was never
// opened also succeeds.
Reply Engine::close_chat(Request& r) {
    Client& c = *r.client;
    const Channel* channel = known_channel(c, get_int(r.object, "chat_id"));
    if (channel == nullptr) return Reply::error(400, "Chat not found");
    ChatView& view = c.chat_views[channel->chat_id];
    view.opened = false;
    ++view.poll_generation;
    return Reply::now(typed("ok"));
}

// channels.joinChannel: an account joins at most channels_limit channels
// (the server's channels_limit_default), then CHANNELS_TOO_MUCH.
Reply Engine::join_chat(Request& r) {
    // The joinChat query is counted even when it then fails on the limit, and also when the
    // account is already a member. Joining again changes nothing and still answers
    // chatJoinResultSuccess after delay_ms.
    Client& c = *r.client;
    const Channel* channel = known_channel(c, get_int(r.object, "chat_id"));
    if (channel == nullptr) return Reply::error(400, "Chat not found");
    if (channel->is_private()) return Reply::error(400, "Can't join private chats");
    if (AccountStats* stats = stats_of(c)) ++stats->queries["joinChat"];
    std::set<std::int64_t>& chats = joined_[c.account];
    if (chats.count(channel->chat_id) == 0) {
        // Example: with channels_limit 2 and two chats already joined, a third join fails here and
        // the error carries the channel's delay_ms, while re-joining one of the two skips this
        // branch.
        if (static_cast<std::int64_t>(chats.size()) >= fixture_.channels_limit)
            return Reply::error(400, "CHANNELS_TOO_MUCH", channel->delay_ms);
        chats.insert(channel->chat_id);
        for (auto& [id, client] : clients_) {
            (void)id;
            if (client->account != c.account || client->known_chats.count(channel->chat_id) == 0) continue;
            ChatView& view = client->chat_views[channel->chat_id];
            // A view that was never synced jumps to the newest message first, so the changes
            // pushed from now on start at the moment of joining rather than replaying older
            // events.
            if (!view.synced) sync_top(*channel, view);
            json::object sg = typed("updateSupergroup");
            json::object supergroup = channel->supergroup;
            std::vector<std::string> ignored;
            // The fixture's supergroup object keeps a left status; this copy gets a member status
            // completed from the schema, and the fixture object itself is not changed.
            supergroup["status"] = Schema::get().complete_object(typed("chatMemberStatusMember"),
                                                                 "chatMemberStatusMember", "status", ignored);
            sg["supergroup"] = supergroup;
            update(*client, sg, channel->delay_ms);
        }
    }
    json::object result = typed("chatJoinResultSuccess");
    result["chat_id"] = channel->chat_id;
    return Reply::after(channel->delay_ms, result);
}

Reply Engine::leave_chat(Request& r) {
    Client& c = *r.client;
    const Channel* channel = known_channel(c, get_int(r.object, "chat_id"));
    if (channel == nullptr) return Reply::error(400, "Chat not found");
    // erase returns 0 when the account had not joined, which is what gives USER_NOT_PARTICIPANT;
    // the chat must still be known to the client.
    if (joined_[c.account].erase(channel->chat_id) == 0) return Reply::error(400, "USER_NOT_PARTICIPANT");
    for (auto& [id, client] : clients_) {
        (void)id;
        if (client->account != c.account || client->known_chats.count(channel->chat_id) == 0) continue;
        json::object sg = typed("updateSupergroup");
        // The fixture's supergroup object is sent as it is, and it carries the left status that
        // the fixture loader builds.
        sg["supergroup"] = channel->supergroup;
        update(*client, sg, channel->delay_ms);
    }
    return Reply::after(channel->delay_ms, typed("ok"));
}

void Engine::schedule_poll(Client& c, std::int64_t chat_id, std::int64_t delay_ms) {
    const int client_id = c.id;
    // The generation is read when the poll is scheduled, not when it runs, so a close_chat in
    // between leaves this poll stale.
    const std::uint64_t generation = c.chat_views[chat_id].poll_generation;
    schedule(delay_ms, [this, client_id, chat_id, generation](std::unique_lock<std::mutex>&) {
        poll_difference(client_id, chat_id, generation);
    });
}

void Engine::poll_difference(int client_id, std::int64_t chat_id, std::uint64_t generation) {
    Client* c = find_client(client_id);
    // A client that is gone or no longer Ready ends the chain silently, with no further poll
    // scheduled.
    if (c == nullptr || c->auth != Auth::ready) return;
    ChatView& view = c->chat_views[chat_id];
    if (!view.opened || view.poll_generation != generation) return;
    const Channel& channel = *fixture_.channel(chat_id);
    // The count is kept per channel under its lowercased username and is taken before the flood
    // check, so a difference refused by a flood wait still counts.
    ++channel_stats_[ascii_lower(channel.username)].difference;
    if (auto seconds = limit_flood_wait(*c, "getChannelDifference")) {
        // TDLib tries the difference again once the wait is over.
        if (AccountStats* stats = stats_of(*c)) ++stats->flood_waits["getChannelDifference"];
        // The retry keeps the same generation and replaces the regular poll for this round, so
        // only one chain goes on for the chat.
        schedule_at(Clock::now() + scaled(*seconds), [this, client_id, chat_id, generation](auto&) {
            poll_difference(client_id, chat_id, generation);
        });
        return;
    }
    // std::min keeps the subtraction from wrapping when events_seen exceeds the list size.
    // Example: 130 events with 20 seen gives 110 pending, which is over 100, so sync_top skips all
    // 110 instead of delivering them.
    const std::size_t pending =
        channel_events_[chat_id].size() - std::min(view.events_seen, channel_events_[chat_id].size());
    if (!view.synced || pending > difference_limit)
        sync_top(channel, view);
    else
        deliver_changes(*c, channel, view);
    // The next poll is scheduled after either branch, with the generation this chat has at that
    // moment.
    schedule_poll(*c, chat_id, fixture_.difference_interval_ms);
}

void Engine::sync_top(const Channel& channel, ChatView& view) {
    // Every event so far is counted as seen without being delivered, and only the newest message
    // becomes known, as a range of one.
    view.synced = true;
    view.events_seen = channel_events_[channel.chat_id].size();
    const std::int64_t newest = channel.newest_id();
    // An empty channel, whose newest_id is 0, leaves last_known and the held ranges untouched.
    if (newest == 0) return;
    view.last_known = std::max(view.last_known, newest);
    link_range(view, newest, newest);
}

void Engine::deliver_changes(Client& c, const Channel& channel, ChatView& view) {
    const std::vector<ChannelEvent>& events = channel_events_[channel.chat_id];
    // events_seen advances for every event, including those that send nothing, so each event is
    // looked at at most once per view.
    for (; view.events_seen < events.size(); ++view.events_seen) {
        const ChannelEvent& event = events[view.events_seen];
        switch (event.kind) {
        case LaterEvent::Kind::add: {
            auto m = channel.message(event.ids.front());
            if (!m) break;
            // A new message is linked to the last one TDLib holds.
            if (view.last_known != 0 && in_memory(view, view.last_known))
                link_range(view, view.last_known, m->id);
            else
                link_range(view, m->id, m->id);
            view.last_known = std::max(view.last_known, m->id);
            json::object u = typed("updateNewMessage");
            u["message"] = message_object(c, *m);
            update(c, u);
            break;
        }
        case LaterEvent::Kind::edit: {
            auto m = channel.message(event.ids.front());
            if (!m || !in_memory(view, m->id)) break;
            json::object content = typed("updateMessageContent");
            content["chat_id"] = channel.chat_id;
            content["message_id"] = m->id;
            // The content is taken from the full message object, so it has the same shape as the
            // content updateNewMessage would carry.
            content["new_content"] = message_object(c, *m)["content"];
            update(c, content);
            json::object edited = typed("updateMessageEdited");
            edited["chat_id"] = channel.chat_id;
            edited["message_id"] = m->id;
            // A message with no edit_date reports 0.
            edited["edit_date"] =
                m->object.contains("edit_date") ? m->object.at("edit_date") : json::value(0);
            update(c, edited);
            break;
        }
        // Only ids that the view holds are reported; if none of them is held, no update is sent at
        // all.
        case LaterEvent::Kind::remove: {
            json::array ids;
            for (std::int64_t id : event.ids)
                if (in_memory(view, id)) ids.push_back(id);
            if (ids.empty()) break;
            json::object u = typed("updateDeleteMessages");
            u["chat_id"] = channel.chat_id;
            u["message_ids"] = ids;
            u["is_permanent"] = true;
            u["from_cache"] = false;
            update(c, u);
            break;
        }
        }
    }
}

// "later" counts from the first client that became Ready: the channels'
// changes then happen on Telegram whoever watches.
void Engine::start_later_events() {
    // Runs once per engine, and later calls return at once. Each event is scheduled by its channel
    // id and index k rather than by reference, and the channel is looked up again when the event
    // fires.
    if (later_started_) return;
    later_started_ = true;
    for (const auto& [key, channel] : fixture_.channels) {
        (void)key;
        for (std::size_t k = 0; k < channel.later.size(); ++k) {
            const std::int64_t chat_id = channel.chat_id;
            schedule(channel.later[k].after_ms, [this, chat_id, k](std::unique_lock<std::mutex>&) {
                Channel& ch = fixture_.channels.at(fixture_.channel_by_chat_id.at(chat_id));
                apply_later(chat_id, ch.later[k]);
            });
        }
    }
}

void Engine::apply_later(std::int64_t chat_id, const LaterEvent& event) {
    // The fixture channel is changed first, and the change is then recorded in channel_events_,
    // which polling clients read through events_seen.
    Channel& channel = fixture_.channels.at(fixture_.channel_by_chat_id.at(chat_id));
    ChannelEvent change{event.kind, {}};
    switch (event.kind) {
    case LaterEvent::Kind::add:
        channel.add(event.message);
        change.ids.push_back(event.message.id);
        break;
    case LaterEvent::Kind::edit:
        // An edit that the channel refuses records nothing and tells no client.
        if (!channel.edit(event.id, event.text, unix_now())) return;
        change.ids.push_back(event.id);
        break;
    case LaterEvent::Kind::remove:
        // Only ids that were actually removed are recorded; if none was removed, nothing is
        // recorded.
        for (std::int64_t id : event.ids)
            if (channel.remove(id)) change.ids.push_back(id);
        if (change.ids.empty()) return;
        break;
    }
    channel_events_[chat_id].push_back(std::move(change));
    // Joined channels: Telegram pushes the change to every session of the account.
    for (auto& [id, client] : clients_) {
        (void)id;
        // Only Ready clients that know the chat and whose account has joined it are told at once;
        // other clients learn of the change from their next difference, if the chat is open.
        if (client->auth != Auth::ready || client->known_chats.count(chat_id) == 0 ||
            !joined(*client, chat_id))
            continue;
        ChatView& view = client->chat_views[chat_id];
        // An unsynced view jumps to the top, which already takes in this change, instead of having
        // it delivered.
        if (!view.synced)
            sync_top(channel, view);
        else
            deliver_changes(*client, channel, view);
    }
}

} // namespace fake_tdjson
