/*
 * Splits a keyword into folded parts and checks a post's searchable text for every part by plain
 * substring search.
 */
#include "index/keyword.hpp"

#include "index/folding.hpp"

#include <algorithm>

namespace chanrelay::index {

std::vector<std::string> keyword_parts(const std::string& keyword) {
    std::vector<std::string> parts;
    const std::string folded = fold(keyword);
    std::size_t at = 0;
    while (at < folded.size()) {
        // The keyword is folded before it is split, on ASCII blanks only: "電影 4K" gives "电影" and
        // "4k"; a blank or empty keyword gives no parts.
        const std::size_t start = folded.find_first_not_of(" \t\n\r\f\v", at);
        if (start == std::string::npos) break;
        const std::size_t end = std::min(folded.find_first_of(" \t\n\r\f\v", start), folded.size());
        parts.push_back(folded.substr(start, end - start));
        at = end;
    }
    return parts;
}

bool holds_all(const std::string& text, const std::vector<std::string>& parts) {
    const std::string searchable = searchable_text(text);
    // With no parts, every text matches.
    for (const std::string& part : parts)
        if (searchable.find(part) == std::string::npos) return false;
    return true;
}

} // namespace chanrelay::index
