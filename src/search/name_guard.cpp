/*
 * Keeps two expiring sets of channel keys, names Telegram called unknown and names that resolved,
 * plus, for each caller, a list of the new names it brought within the last minute. unknown and
 * resolved move a name between the sets, and admit counts only names in neither set against the
 * caller's minute. Both sets and the per-caller lists share one sweep. unknown, resolved and admit
 * each call it, but it does real work at most once a minute. known_unknown only reads and never
 * sweeps.
 */
#include "search/name_guard.hpp"

#include "telegram/channel_name.hpp"

#include <boost/asio/ip/address.hpp>

#include <unordered_set>

namespace chanrelay::search {

namespace {

// Both the span over which a caller's charges count and the least gap between two sweeps.
constexpr std::chrono::minutes window{1};

// Where a request comes from: an IPv6 host holds a whole /64, so its
// addresses count as one.
std::string caller_of(const std::string& address) {
    boost::system::error_code invalid;
    auto parsed = boost::asio::ip::make_address(address, invalid);
    // Strings that are not addresses, IPv4 addresses and v4-mapped addresses are returned as they
    // are.
    if (invalid || !parsed.is_v6() || parsed.to_v6().is_v4_mapped()) return address;
    auto bytes = parsed.to_v6().to_bytes();
    // Zeroing the last 8 bytes keeps the /64 prefix, so "2001:db8::1" and "2001:db8::2" both
    // become "2001:db8::/64".
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

bool live(const std::unordered_map<std::string, NameGuard::Clock::time_point>& until, const std::string& key,
          NameGuard::Clock::time_point now) {
    auto it = until.find(key);
    // Strictly later than now, so an entry whose time equals now has already lapsed, the same line
    // sweep draws with <=.
    return it != until.end() && it->second > now;
}

} // namespace

bool NameGuard::known_unknown(std::string_view name, Clock::time_point now) const {
    return live(unknown_until_, telegram::channel_key(name), now);
}

void NameGuard::unknown(std::string_view name, Clock::time_point now) {
    sweep(now);
    // Assigning renews the expiry if the name was already marked unknown.
    unknown_until_[telegram::channel_key(name)] = now + settings_.unknown_for;
}

void NameGuard::resolved(std::string_view name, Clock::time_point now) {
    sweep(now);
    const std::string key = telegram::channel_key(name);
    // A name that now resolves must stop failing at once.
    unknown_until_.erase(key);
    seen_until_[key] = now + settings_.seen_for;
}

std::optional<std::chrono::seconds>
NameGuard::admit(const std::string& address, const std::vector<std::string>& names, Clock::time_point now) {
    if (settings_.new_per_minute == 0) return std::nullopt;
    // A set, so a name listed twice in one request is charged once.
    std::unordered_set<std::string> fresh;
    for (const auto& name : names) {
        std::string key = telegram::channel_key(name);
        // TDLib refuses an empty name itself.
        if (key.empty()) continue;
        if (!live(seen_until_, key, now) && !live(unknown_until_, key, now)) fresh.insert(std::move(key));
    }
    // A request that brings only known names returns before any sweep or charge.
    if (fresh.empty()) return std::nullopt;
    sweep(now);
    // operator[] creates an empty list for a first-time caller, and sweep later removes empty
    // lists.
    auto& charged = charged_[caller_of(address)];
    // Charges are appended in order, so the expired ones sit at the front.
    while (!charged.empty() && charged.front().first <= now - window)
        charged.pop_front();
    // A name the caller brought this minute is charged once.
    for (const auto& [_, name] : charged)
        fresh.erase(name);
    if (fresh.empty()) return std::nullopt;
    const std::size_t limit = settings_.new_per_minute;
    if (charged.size() + fresh.size() > limit) {
        // The wait until enough of the minute's names age out; a request
        // bringing more than a minute's names can only wait the whole minute.
        const std::size_t must_go = charged.size() + fresh.size() - limit;
        // With a limit of 30, 28 charged and 5 fresh, must_go is 3, so the wait lasts until the
        // third-oldest charge is a minute old. With a limit of 4, 2 charged and 5 fresh, the fresh
        // names alone exceed the limit, so the wait is the whole minute.
        const Clock::time_point free_at = fresh.size() > limit || must_go > charged.size()
                                              ? now + window
                                              : charged[must_go - 1].first + window;
        const auto wait = std::chrono::ceil<std::chrono::seconds>(free_at - now);
        // Never less than a second, so a caller is not told to retry at once.
        return std::max(wait, std::chrono::seconds(1));
    }
    // Charged only once the whole request fits, so a refused request costs nothing.
    for (auto& name : fresh)
        charged.emplace_back(now, std::move(name));
    return std::nullopt;
}

void NameGuard::sweep(Clock::time_point now) {
    if (now < next_sweep_) return;
    next_sweep_ = now + window;
    std::erase_if(unknown_until_, [now](const auto& entry) { return entry.second <= now; });
    std::erase_if(seen_until_, [now](const auto& entry) { return entry.second <= now; });
    std::erase_if(charged_, [now](const auto& entry) {
        // The back is the newest charge, so once it is a minute old every charge in the list is.
        return entry.second.empty() || entry.second.back().first <= now - window;
    });
}

} // namespace chanrelay::search
