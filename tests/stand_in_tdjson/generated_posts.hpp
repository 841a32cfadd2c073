// Share-link posts made up from a seed, so that a benchmark's channels of
// thousands of posts need no fixture of that size: post `n` of a channel is
// a function of (seed, n), made when it is searched or sent and never kept.
#pragma once

#include <cstdint>
#include <string>

namespace fake_tdjson {

// The text of post `post` (from 1): a title of Chinese words with a quality
// tag, often a Latin title word and a year, a description, hashtags, and one
// or two share links of the kinds the service knows (Baidu with pwd, Quark,
// Alipan, 115 with password, 189 with access code, 123pan with extraction
// code, 139).
std::string generated_post_text(std::uint64_t seed, std::int64_t post);
// When it was posted: one a minute from 2023-11-14.
std::int64_t generated_post_date(std::int64_t post);

} // namespace fake_tdjson
