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

std::size_t cut(const Run& run, std::size_t from) {
    const std::size_t chars = run.starts.size() - 1;
    return run.starts[std::min(chars, from + max_term_chars)];
}

} // namespace

void for_each_text_term(std::string_view folded, const std::function<void(const TextTerm&)>& emit) {
    for (const Run& run : runs_of(folded)) {
        const std::size_t chars = run.starts.size() - 1;
        if (run.kind == CharClass::cjk) {
            for (std::size_t i = 0; i < chars; ++i) {
                const std::size_t start = run.starts[i];
                emit({folded.substr(start, run.starts[i + 1] - start), start, run.starts[i + 1], false});
                if (i + 1 < chars)
                    emit({folded.substr(start, run.starts[i + 2] - start), start, run.starts[i + 2], true});
            }
        } else if (run.kind == CharClass::word) {
            for (std::size_t i = 0; i < chars; ++i) {
                const std::size_t start = run.starts[i];
                const std::size_t end = cut(run, i);
                emit({folded.substr(start, end - start), start, end, i > 0});
            }
        }
    }
}

std::vector<QueryTerm> query_terms(std::string_view folded_part) {
    std::vector<QueryTerm> terms;
    for (const Run& run : runs_of(folded_part)) {
        const std::size_t chars = run.starts.size() - 1;
        if (run.kind == CharClass::cjk) {
            if (chars == 1)
                terms.push_back(
                    {std::string(folded_part.substr(run.starts[0], run.starts[1] - run.starts[0])), false});
            for (std::size_t i = 0; i + 1 < chars; ++i)
                terms.push_back(
                    {std::string(folded_part.substr(run.starts[i], run.starts[i + 2] - run.starts[i])),
                     false});
        } else if (run.kind == CharClass::word) {
            terms.push_back(
                {std::string(folded_part.substr(run.starts[0], cut(run, 0) - run.starts[0])), true});
        }
    }
    return terms;
}

} // namespace chanrelay::index
