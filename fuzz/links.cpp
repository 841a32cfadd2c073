// Differential target: the service's share-link scanner and channel result
// builder against the PCRE2 reference of the same rules. Any difference is
// a finding.
//
// Input: byte 0 holds `pic` (bit 0) and the length of the channel username
// (bits 1 to 7), which follows it; the rest, split at NUL bytes, gives one
// message per field, the field being both its text and its rendering, with
// ids counting from 1.

#include "check.hpp"
#include "reference/share_links.hpp"
#include "search/links/channel_result.hpp"
#include "search/links/pattern.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace chanrelay::fuzz {
namespace {

std::string describe(const std::vector<Span>& spans) {
    std::string out = "[";
    for (const Span& s : spans)
        out += " " + std::to_string(s.begin) + ".." + std::to_string(s.end);
    return out + " ]";
}

void check_links(std::string_view input) {
    // A heap copy of exactly the input's size, so that reading past its end
    // shows under AddressSanitizer.
    const auto buffer = std::make_unique<char[]>(input.size());
    std::copy(input.begin(), input.end(), buffer.get());
    const std::string_view rendering(buffer.get(), input.size());

    const ReferenceLinks reference(rendering);
    const std::vector<Span> expected = reference.all();
    const std::vector<std::string_view> links = search::find_links(rendering);
    std::vector<Span> found;
    for (const std::string_view link : links) {
        const auto begin = static_cast<std::size_t>(link.data() - rendering.data());
        found.push_back({begin, begin + link.size()});
    }
    check(found == expected, [&] {
        return "find_links " + describe(found) + ", reference " + describe(expected) + " in " +
               quoted(rendering);
    });

    std::vector<std::string_view> appended = links;
    search::find_links(rendering, appended);
    check(appended.size() == 2 * links.size() && std::equal(links.begin(), links.end(), appended.begin()) &&
              std::equal(links.begin(), links.end(), appended.begin() + links.size()),
          [&] { return "find_links with a filled vector in " + quoted(rendering); });

    for (std::size_t start = 0; start <= rendering.size() + 1; ++start) {
        const std::size_t end = search::match_link_at(rendering, start);
        const std::size_t expected_end = reference.end_at(start);
        check(end == expected_end, [&] {
            return "match_link_at " + std::to_string(start) + " gives " + std::to_string(end) +
                   ", reference " + std::to_string(expected_end) + " in " + quoted(rendering);
        });
    }
}

} // namespace
} // namespace chanrelay::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace chanrelay;
    if (size == 0) return 0;
    const bool pic = (data[0] & 1) != 0;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string_view channel = rest.substr(0, data[0] >> 1);
    rest.remove_prefix(channel.size());

    std::vector<telegram::MessageRecord> messages;
    for (std::size_t at = 0; at <= rest.size();) {
        const std::size_t nul = std::min(rest.find('\0', at), rest.size());
        telegram::MessageRecord& message = messages.emplace_back();
        message.id = static_cast<std::int64_t>(messages.size());
        message.text = message.rendering = rest.substr(at, nul - at);
        fuzz::check_links(message.rendering);
        at = nul + 1;
    }

    const std::string built = search::get_all_messages_text(pic, channel, messages);
    const std::string expected = fuzz::reference_channel_result(pic, channel, messages);
    fuzz::check(built == expected, [&] {
        return "channel result " + fuzz::quoted(built) + ", reference " + fuzz::quoted(expected);
    });
    return 0;
}
