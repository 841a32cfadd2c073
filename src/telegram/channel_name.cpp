/*
 * Turns the ways a channel is written (@name, t.me links with or without a scheme, the s/ preview
 * path) into its username and a lower-cased key, and keeps each key once. username_of strips those
 * prefixes and checks what is left with is_username, giving the text back unchanged when the check
 * fails; channel_key and distinct_channels build on it.
 */
#include "telegram/channel_name.hpp"

#include <unordered_set>

namespace chanrelay::telegram {

namespace {

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `text` starts with `prefix`, ASCII case aside (hosts and schemes
// are written in any case).
bool starts_with_folded(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    // Only `text` is folded, so `prefix` must be lower-case: "T.ME/x" matches "t.me/".
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (ascii_lower(text[i]) != prefix[i]) return false;
    return true;
}

} // namespace

std::string_view username_of(std::string_view reference) {
    // What follows "@" is not checked by is_username.
    if (reference.starts_with('@')) return reference.substr(1);
    std::string_view rest = reference;
    for (std::string_view scheme : {"https://", "http://"})
        if (starts_with_folded(rest, scheme)) {
            rest.remove_prefix(scheme.size());
            break;
        }
    if (!starts_with_folded(rest, "t.me/")) return reference;
    rest.remove_prefix(5);
    if (rest.starts_with("s/")) rest.remove_prefix(2);
    if (rest.ends_with('/')) rest.remove_suffix(1);
    // "t.me/joinchat/abc" leaves "joinchat/abc", whose slash fails is_username, so the whole
    // reference comes back.
    return is_username(rest) ? rest : reference;
}

bool is_username(std::string_view name) {
    if (name.size() < 4 || name.size() > 32 || !is_letter(name.front()) || name.back() == '_') return false;
    for (char c : name)
        if (!is_letter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
    return true;
}

std::string channel_key(std::string_view reference) {
    std::string key(username_of(reference));
    for (char& c : key)
        c = ascii_lower(c);
    return key;
}

std::vector<std::string> distinct_channels(const std::vector<std::string>& references) {
    std::vector<std::string> out;
    std::unordered_set<std::string_view> seen;
    // `seen` holds views into the strings in `out`, so `out` must never reallocate.
    out.reserve(references.size());
    for (const auto& reference : references) {
        std::string key = channel_key(reference);
        if (seen.contains(key)) continue;
        out.push_back(std::move(key));
        seen.insert(out.back());
    }
    return out;
}

} // namespace chanrelay::telegram
