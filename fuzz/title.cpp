// Differential target: the service's title rule against the PCRE2
// reference. The input is the message text.

#include "search/links/title.hpp"
#include "check.hpp"
#include "reference/title_rule.hpp"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace chanrelay;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string title = search::extract_movie_description(text);
    const auto span = fuzz::reference_title(text);
    const std::string expected = span ? std::string(text.substr(span->begin, span->end - span->begin)) : " ";
    fuzz::check(title == expected, [&] {
        return "title " + fuzz::quoted(title) + ", reference " + fuzz::quoted(expected) + " of " +
               fuzz::quoted(text);
    });
    return 0;
}
