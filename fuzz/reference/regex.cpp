/*
 * Wraps PCRE2 for the reference matchers. A Regex compiles its pattern once, in UTF mode with
 * Unicode properties. It owns one match-data block that each find and invalid_utf8_at call
 * overwrites, so results are copied out as a Span or offset. mask_invalid_utf8 uses a pattern that
 * never matches only for PCRE2's UTF check. It masks each bad byte reported and checks again after
 * it.
 */
#include "reference/regex.hpp"

#include "check.hpp"

namespace chanrelay::fuzz {

namespace {

std::string error_text(int code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(code, message, sizeof message);
    return reinterpret_cast<const char*>(message);
}

const PCRE2_UCHAR* units(std::string_view text) { return reinterpret_cast<const PCRE2_UCHAR*>(text.data()); }

// PCRE2's UTF-8 error codes are a contiguous run of negative numbers, descending from ERR1 to
// ERR21.
bool is_utf8_error(int code) { return code <= PCRE2_ERROR_UTF8_ERR1 && code >= PCRE2_ERROR_UTF8_ERR21; }

} // namespace

Regex::Regex(std::string_view pattern) {
    int error = 0;
    PCRE2_SIZE at = 0;
    // A failed compile aborts through fail, so every constructed Regex holds compiled code.
    code_.reset(pcre2_compile(units(pattern), pattern.size(), PCRE2_UTF | PCRE2_UCP, &error, &at, nullptr));
    if (!code_)
        fail("reference pattern does not compile at " + std::to_string(at) + ": " + error_text(error));
    match_.reset(pcre2_match_data_create_from_pattern(code_.get(), nullptr));
}

int Regex::match(std::string_view subject, std::size_t offset, std::uint32_t options) const {
    return pcre2_match(code_.get(), units(subject), subject.size(), offset, options, match_.get(), nullptr);
}

std::optional<Span> Regex::find(std::string_view subject, std::size_t offset, bool anchored) const {
    // The UTF check is skipped, which is why subjects must already be valid UTF-8 at character
    // boundaries.
    const int rc = match(subject, offset, PCRE2_NO_UTF_CHECK | (anchored ? PCRE2_ANCHORED : 0));
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (rc < 0) fail("reference match failed: " + error_text(rc));
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match_.get());
    return Span{ovector[0], ovector[1]};
}

std::optional<std::size_t> Regex::invalid_utf8_at(std::string_view subject, std::size_t offset) const {
    // Without PCRE2_NO_UTF_CHECK, matching first checks the subject from
    // `offset` to its end and reports where an invalid character starts.
    const int rc = match(subject, offset, 0);
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (!is_utf8_error(rc)) fail("UTF-8 check failed: " + error_text(rc));
    // After a UTF error, the start-character field holds the offset of the invalid character.
    return pcre2_get_startchar(match_.get());
}

std::string mask_invalid_utf8(std::string_view text) {
    static const Regex checker("(*FAIL)"); // never matches, so only the check answers
    std::string out(text);
    // The loop ends once the check finds no bad byte from `at` onward. Each pass resumes past the
    // bytes just masked.
    for (std::size_t at = 0; const auto bad = checker.invalid_utf8_at(out, at);) {
        out[*bad] = '\x01';
        // Continuation bytes after a masked byte begin no character either.
        for (at = *bad + 1; at < out.size() && (static_cast<unsigned char>(out[at]) & 0xC0) == 0x80; ++at)
            out[at] = '\x01';
    }
    return out;
}

} // namespace chanrelay::fuzz
