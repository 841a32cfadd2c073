#include "reference/title_rule.hpp"

#include "reference/character_classes.hpp"

#include <algorithm>
#include <string>

namespace chanrelay::fuzz {

std::optional<Span> reference_title(std::string_view text) {
    static const std::string space = "[" + std::string(whitespace_characters()) + "]";
    // After the first name marker (the atomic group keeps the match from
    // moving on to a later one), the shortest stretch that whitespace and a
    // description marker follow: it ends where that whitespace begins. The
    // lookbehind only spares trying every position inside a long run of
    // whitespace.
    static const Regex rule("(?s)\\A(?>.*?名称：)\\K.*?(?<!" + space + ")(?=" + space + "++描述：)");
    static const Regex leading_space(space + "*+");
    const std::string masked = mask_invalid_utf8(text);
    const auto stretch = rule.find(masked, 0);
    if (!stretch) return std::nullopt;
    // The leading whitespace of an empty stretch is the stretch before the
    // marker, past its end.
    const std::size_t begin = leading_space.find(masked, stretch->begin, true)->end;
    return Span{std::min(begin, stretch->end), stretch->end};
}

} // namespace chanrelay::fuzz
