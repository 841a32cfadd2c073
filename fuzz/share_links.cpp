// Property target: the typed link table of /api/search. Every link found lies
// in the input, in order and apart; it starts with its scheme; its code is
// inside the input and made of ASCII letters and digits (or "_"); a code
// written after its link is an access code in brackets or, after a label, a
// whole run of 4 to 8 letters or digits; and a link scanned again on its own
// is found whole, with the same type and, when its URL held it, the same
// code.
//
// Input: the rendering, as it is.

#include "search/links/share_links.hpp"
#include "check.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace chanrelay::fuzz {
namespace {

bool starts_ci(std::string_view text, std::string_view lower) {
    if (text.size() < lower.size()) return false;
    for (std::size_t i = 0; i < lower.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c >= 'A' && c <= 'Z' ? c | 0x20 : c) != static_cast<unsigned char>(lower[i])) return false;
    }
    return true;
}

bool within(std::string_view part, std::string_view whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void check_links(std::string_view input) {
    // A heap copy of exactly the input's size, so that reading past its end
    // shows under AddressSanitizer.
    const auto buffer = std::make_unique<char[]>(input.size());
    std::copy(input.begin(), input.end(), buffer.get());
    const std::string_view rendering(buffer.get(), input.size());

    const std::vector<search::ShareLink> links = search::find_share_links(rendering);
    const char* last_end = rendering.data();
    for (const search::ShareLink& link : links) {
        const auto where = [&] {
            return std::string(link.type) + " " + quoted(link.url) + " in " + quoted(rendering);
        };
        check(!link.url.empty() && within(link.url, rendering) && link.url.data() >= last_end, where);
        last_end = link.url.data() + link.url.size();
        check(std::find(search::share_types.begin(), search::share_types.end(), link.type) !=
                  search::share_types.end(),
              where);
        const bool scheme = link.type == "magnet" ? starts_ci(link.url, "magnet:?xt=urn:btih:")
                            : link.type == "ed2k"
                                ? starts_ci(link.url, "ed2k://|file|") && link.url.ends_with("|/")
                                : starts_ci(link.url, "http://") || starts_ci(link.url, "https://");
        check(scheme, where);
        if (!link.password.empty()) {
            check(within(link.password, rendering) && link.password.data() >= link.url.data(), where);
            check(std::all_of(link.password.begin(), link.password.end(),
                              [](unsigned char c) { return (c < 0x80 && std::isalnum(c)) || c == '_'; }),
                  where);
        }
        const bool code_in_url = within(link.password, link.url) && !link.password.empty();
        if (!link.password.empty() && !code_in_url) {
            // Written after the link: an access code in brackets, or after a
            // label 4 to 8 letters or digits that are a whole run.
            const std::string_view after = rendering.substr(
                static_cast<std::size_t>(link.password.data() + link.password.size() - rendering.data()));
            const auto code_character = [](unsigned char c) {
                return (c < 0x80 && std::isalnum(c)) || c == '_';
            };
            const bool bracketed = after.starts_with("）");
            const bool labelled =
                link.password.size() >= 4 && link.password.size() <= 8 &&
                std::all_of(link.password.begin(), link.password.end(),
                            [](unsigned char c) { return c < 0x80 && std::isalnum(c); }) &&
                (after.empty() || !code_character(static_cast<unsigned char>(after.front())));
            check(bracketed || labelled, [&] { return "the code after " + where(); });
        }
        const std::vector<search::ShareLink> alone = search::find_share_links(link.url);
        check(!alone.empty() && alone.front().url == link.url && alone.front().type == link.type &&
                  (!code_in_url || alone.front().password == link.password),
              [&] { return "scanned alone, " + where() + " is not found whole"; });
    }

    std::vector<search::ShareLink> appended = links;
    search::find_share_links(rendering, appended);
    check(appended.size() == 2 * links.size(),
          [&] { return "find_share_links with a filled vector in " + quoted(rendering); });
}

} // namespace
} // namespace chanrelay::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    chanrelay::fuzz::check_links(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
