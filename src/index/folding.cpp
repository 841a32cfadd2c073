#include "index/folding.hpp"

#include <unicode/normalizer2.h>
#include <unicode/translit.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>
#include <stdexcept>
#include <unordered_map>

namespace chanrelay::index {

namespace {

// The Han blocks whose characters have Traditional forms: the unified
// ideographs, extension A, the compatibility ideographs and the
// supplementary planes' extensions.
constexpr std::pair<UChar32, UChar32> han_blocks[] = {
    {0x3400, 0x4DBF}, {0x4E00, 0x9FFF}, {0xF900, 0xFAFF}, {0x20000, 0x2FA1F}};

// Each Han character that ICU's transform changes, with what it becomes.
// Made once (about 80,000 characters put through the transform, a few
// hundred milliseconds) and read by every thread afterwards.
using HanMap = std::unordered_map<UChar32, std::string>;

HanMap make_han_map() {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Transliterator> transform(
        icu::Transliterator::createInstance("Traditional-Simplified", UTRANS_FORWARD, status));
    if (U_FAILURE(status)) throw std::runtime_error("ICU has no Traditional-Simplified transform");
    HanMap map;
    for (auto [first, last] : han_blocks)
        for (UChar32 c = first; c <= last; ++c) {
            icu::UnicodeString one(c);
            icu::UnicodeString mapped(one);
            transform->transliterate(mapped);
            if (mapped != one) {
                std::string utf8;
                mapped.toUTF8String(utf8);
                map.emplace(c, std::move(utf8));
            }
        }
    return map;
}

const HanMap& han_map() {
    static const HanMap map = make_han_map();
    return map;
}

const icu::Normalizer2& nfkc_casefold() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFKCCasefoldInstance(status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU has no NFKC case folding");
    return *normalizer;
}

bool is_url_end(unsigned char c) { return c <= ' ' || c >= 0x80 || c == '"' || c == '<' || c == '>'; }

bool is_scheme_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

} // namespace

std::string fold(std::string_view text) {
    static const icu::Normalizer2& normalizer = nfkc_casefold();
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString normal = normalizer.normalize(
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size())), status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU could not normalize a text");
    std::string utf8;
    normal.toUTF8String(utf8);
    const HanMap& map = han_map();
    std::string folded;
    folded.reserve(utf8.size());
    for (std::int32_t at = 0, length = static_cast<std::int32_t>(utf8.size()); at < length;) {
        const std::int32_t start = at;
        UChar32 c;
        U8_NEXT(utf8.data(), at, length, c);
        auto found = c >= 0x3400 ? map.find(c) : map.end();
        if (found != map.end())
            folded += found->second;
        else
            folded.append(utf8, start, at - start);
    }
    return folded;
}

std::string searchable_text(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    std::size_t copied = 0;
    for (std::size_t mark = text.find("://"); mark != std::string_view::npos; mark = text.find("://", mark)) {
        std::size_t scheme = mark;
        while (scheme > copied && is_scheme_char(text[scheme - 1]))
            --scheme;
        std::size_t host_end = mark + 3;
        while (host_end < text.size() && !is_url_end(text[host_end]) && text[host_end] != '/' &&
               text[host_end] != '?' && text[host_end] != '#')
            ++host_end;
        std::size_t url_end = host_end;
        while (url_end < text.size() && !is_url_end(text[url_end]))
            ++url_end;
        if (scheme == mark) { // no scheme before it: not a URL
            mark += 3;
            continue;
        }
        kept.append(text.substr(copied, host_end - copied));
        // A blank where the path was, so that the host and what follows stay
        // apart as they were.
        if (url_end > host_end) kept += ' ';
        copied = mark = url_end;
    }
    kept.append(text.substr(copied));
    return fold(kept);
}

} // namespace chanrelay::index
