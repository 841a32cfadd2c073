// A channel's messages as they stand now: the stored ones (the fixture's and
// those added later), merged with its generated posts, less the deleted ones.
#include "fixture.hpp"
#include "generated_posts.hpp"

#include <algorithm>

namespace fake_tdjson {

namespace {

// Generated posts sit on ids that are multiples of 2^20: post 3 has id 3 * 1048576 = 3145728. An
// id not divisible by this step can only belong to a stored message.
constexpr std::int64_t message_id_step = std::int64_t{1} << 20;

// The text or caption of a message content object, for searches and edits.
json::object* text_field(json::object& message) {
    // Returns null when the message has no content object, or when the content lacks the chosen
    // field. A messageText content keeps its words under "text"; every other content type keeps
    // them under "caption".
    auto* content = message["content"].if_object();
    if (content == nullptr) return nullptr;
    const char* key = content->at("@type") == "messageText" ? "text" : "caption";
    auto* field = content->contains(key) ? (*content)[key].if_object() : nullptr;
    return field;
}

// messages stays sorted by id, newest first, so lower_bound with this comparator lands on the
// first message whose id is not greater than the one sought.
auto by_id_descending = [](const FixtureMessage& m, std::int64_t id) { return m.id > id; };

} // namespace

// Stored messages are checked first, so an added or edited copy of a generated id shadows the
// generated post. A generated post must be a step multiple in 1..posts and must not be in
// generated_gone.
std::optional<FixtureMessage> Channel::message(std::int64_t id) const {
    auto it = std::lower_bound(messages.begin(), messages.end(), id, by_id_descending);
    if (it != messages.end() && it->id == id) return *it;
    if (!generated || id % message_id_step != 0) return std::nullopt;
    const std::int64_t post = id / message_id_step;
    if (post < 1 || post > generated->posts || generated_gone.count(id) != 0) return std::nullopt;
    const std::string text = ascii_lower(generated_post_text(generated->seed, post));
    return materialize(PostView{id, text, nullptr});
}

// The stored front is the newest stored id because of the descending order. The loop walks down
// from the last generated post and stops at the first one not gone. An empty channel gives 0.
std::int64_t Channel::newest_id() const {
    std::int64_t newest = messages.empty() ? 0 : messages.front().id;
    if (generated) {
        for (std::int64_t post = generated->posts; post >= 1; --post) {
            if (generated_gone.count(post * message_id_step) != 0) continue;
            newest = std::max(newest, post * message_id_step);
            break;
        }
    }
    return newest;
}

// Merges two newest-first sequences, stored ids below before and generated posts below before, and
// stops when visit returns false. With before = 3 * 2^20, (before - 1) / step gives 2, so post 3
// itself is correctly left out.
void Channel::visit_older(std::int64_t before, const std::function<bool(const PostView&)>& visit) const {
    auto stored = std::partition_point(messages.begin(), messages.end(),
                                       [&](const FixtureMessage& m) { return m.id >= before; });
    std::int64_t post = 0;
    if (generated) post = std::min(generated->posts, (before - 1) / message_id_step);
    std::string text;
    while (true) {
        while (post >= 1 && generated_gone.count(post * message_id_step) != 0)
            --post;
        const std::int64_t generated_id = post >= 1 ? post * message_id_step : 0;
        // add marks a stored id in generated_gone, so the two sequences never share an id and the
        // strict comparison is enough.
        const bool take_stored = stored != messages.end() && stored->id > generated_id;
        // Both sequences are exhausted.
        if (!take_stored && generated_id == 0) return;
        if (take_stored) {
            if (!visit(PostView{stored->id, stored->search_text, &*stored})) return;
            ++stored;
        } else {
            text = ascii_lower(generated_post_text(generated->seed, post));
            if (!visit(PostView{generated_id, text, nullptr})) return;
            --post;
        }
    }
}

// A generated post is built from the channel's template message. The object keeps the text's
// original case, while search_text holds the lowercased form.
FixtureMessage Channel::materialize(const PostView& post) const {
    if (post.stored != nullptr) return *post.stored;
    FixtureMessage m;
    m.id = post.id;
    m.content_type = "messageText";
    m.object = generated->message;
    const std::int64_t number = post.id / message_id_step;
    m.object["id"] = post.id;
    m.object["date"] = generated_post_date(number);
    std::string text = generated_post_text(generated->seed, number);
    m.search_text = ascii_lower(text);
    if (json::object* field = text_field(m.object)) (*field)["text"] = text;
    return m;
}

// Marking the id gone hides any generated post with that id, so the stored copy is the only one
// seen. An existing stored id is replaced in place; otherwise the insert keeps the descending
// order.
void Channel::add(FixtureMessage message) {
    if (generated) generated_gone.insert(message.id);
    auto it = std::lower_bound(messages.begin(), messages.end(), message.id, by_id_descending);
    if (it != messages.end() && it->id == message.id)
        *it = std::move(message);
    else
        messages.insert(it, std::move(message));
}

// Works the same for stored and generated posts: it materializes the message, rewrites the text,
// drops the old entities and re-adds the result as a stored message. Returns false for an unknown
// id or content without a text or caption object.
bool Channel::edit(std::int64_t id, const std::string& text, std::int64_t edit_date) {
    std::optional<FixtureMessage> m = message(id);
    if (!m) return false;
    json::object* field = text_field(m->object);
    if (field == nullptr) return false;
    (*field)["text"] = text;
    (*field)["entities"] = json::array();
    m->object["edit_date"] = edit_date;
    m->search_text = ascii_lower(text);
    add(std::move(*m));
    return true;
}

// Reports true if a stored message was erased or a generated post newly marked gone. Removing the
// same generated id a second time returns false unless a stored copy was also there.
bool Channel::remove(std::int64_t id) {
    auto it = std::lower_bound(messages.begin(), messages.end(), id, by_id_descending);
    bool found = it != messages.end() && it->id == id;
    if (found) messages.erase(it);
    const std::int64_t post = id / message_id_step;
    if (generated && id % message_id_step == 0 && post >= 1 && post <= generated->posts &&
        generated_gone.insert(id).second)
        found = true;
    return found;
}

} // namespace fake_tdjson
