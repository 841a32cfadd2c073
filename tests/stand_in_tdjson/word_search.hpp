// Telegram's word search, as its users meet it: the text is split into words
// at blanks and punctuation, a run of CJK characters is one word, and a query
// matches when each of its words begins a word of the text ("中文" does not
// find "测试中文搜索"; "测试" does).
#pragma once

#include <string_view>

namespace fake_tdjson {

// `text` and `query` ASCII lower-cased already (as FixtureMessage::search_text).
bool words_match(std::string_view text, std::string_view query);

} // namespace fake_tdjson
