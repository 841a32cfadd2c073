// The FTS5 tokenizer of the post index, registered on each connection under
// the name `cjk_tokenizer_name`. Documents are given to it folded
// (searchable_text) and cut into the terms of index/terms; a query is made of
// terms already cut (query_terms), so each quoted string of a MATCH
// expression is one term as it stands.
#pragma once

#include <sqlite3.h>

namespace chanrelay::index {

inline constexpr const char* cjk_tokenizer_name = "chanrelay_cjk";

// Registers the tokenizer on `db`; an SQLite error code, SQLITE_OK when done.
int register_cjk_tokenizer(sqlite3* db);

} // namespace chanrelay::index
