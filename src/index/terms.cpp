#include "index/terms.hpp"

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

namespace chanrelay::index {

namespace {

enum class CharClass { separator, cjk, word };

CharClass class_of(UChar32 c) {
    if (c < 0x80) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            return CharClass::word;
        return CharClass::separator;
    }
    UErrorCode status = U_ZERO_ERROR;
    switch (uscript_getScript(c, &status)) {
    case USCRIPT_HAN:
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA:
    case USCRIPT_HANGUL:
    case USCRIPT_BOPOMOFO: return CharClass::cjk;
    default: break;
    }
    if (u_isalnum(c) || u_charType(c) == U_NON_SPACING_MARK || u_charType(c) == U_COMBINING_SPACING_MARK)
        return CharClass::word;
    return CharClass::separator;
}

// A folded text cut into runs of one class; each character's byte offset.
struct Run {
    CharClass kind;
    std::vector<std::size_t> starts; // each character's first byte, then the run's end
};

std::vector<Run> runs_of(std::string_view text) {
    std::vector<Run> runs;
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t at = 0; at < length;) {
        const auto start = static_cast<std::size_t>(at);
        UChar32 c;
        U8_NEXT(text.data(), at, length, c);
        const CharClass kind = c < 0 ? CharClass::separator : class_of(c);
        if (runs.empty() || runs.back().kind != kind) {
            if (!runs.empty()) runs.back().starts.push_back(start);
            runs.push_back(Run{kind, {}});
        }
        runs.back().starts.push_back(start);
    }
    if (!runs.empty()) runs.back().starts.push_back(text.size());
    return runs;
}

// The longest term a run of `kind` is indexed by, in characters.
std::size_t longest_term(CharClass kind) { return kind == CharClass::cjk ? 2 : 3; }

} // namespace

void for_each_text_term(std::string_view folded, const std::function<void(const TextTerm&)>& emit) {
    for (const Run& run : runs_of(folded)) {
        if (run.kind == CharClass::separator) continue;
        const std::size_t chars = run.starts.size() - 1;
        for (std::size_t i = 0; i < chars; ++i)
            for (std::size_t n = 1; n <= longest_term(run.kind) && i + n <= chars; ++n) {
                const std::size_t start = run.starts[i], end = run.starts[i + n];
                emit({folded.substr(start, end - start), start, end, n > 1});
            }
    }
}

std::vector<std::string> query_terms(std::string_view folded_part) {
    std::vector<std::string> terms;
    for (const Run& run : runs_of(folded_part)) {
        if (run.kind == CharClass::separator) continue;
        const std::size_t chars = run.starts.size() - 1;
        const std::size_t n = std::min(chars, longest_term(run.kind));
        const auto add = [&](std::size_t i) {
            terms.emplace_back(folded_part.substr(run.starts[i], run.starts[i + n] - run.starts[i]));
        };
        // In a word of letters and digits, triples side by side and the last
        // one narrow the candidates down about as well as every triple, and
        // each term costs a posting list read. A CJK run keeps every pair: its
        // rare pairs are those straddling two words, which a stride drops.
        const std::size_t step = run.kind == CharClass::cjk ? 1 : n;
        for (std::size_t i = 0; i + n <= chars; i += step)
            add(i);
        if ((chars - n) % step != 0) add(chars - n);
    }
    return terms;
}

} // namespace chanrelay::index
