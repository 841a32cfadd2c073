/*
 * Registers a stateless FTS5 tokenizer on an SQLite connection. fts5_of finds the connection's
 * fts5_api, and tokenize cuts documents with for_each_text_term but passes query text through as
 * one token.
 */
#include "index/cjk_tokenizer.hpp"

#include "index/terms.hpp"

#include <string_view>

namespace chanrelay::index {

namespace {

// The tokenizer keeps no state: the one instance FTS5 asks for is a token.
int create(void*, const char**, int, Fts5Tokenizer** out) {
    // Static, so the handle stays valid for every table that uses the tokenizer, and destroy has
    // nothing to free.
    static int instance;
    *out = reinterpret_cast<Fts5Tokenizer*>(&instance);
    return SQLITE_OK;
}

void destroy(Fts5Tokenizer*) {}

using TokenCallback = int (*)(void*, int, const char*, int, int, int);

int tokenize(Fts5Tokenizer*, void* context, int flags, const char* text, int length, TokenCallback token) {
    const std::string_view input(text, static_cast<std::size_t>(length));
    // A query string arrives as one term already cut, so it is passed whole; an empty one yields
    // no token.
    if (flags & FTS5_TOKENIZE_QUERY)
        return input.empty() ? SQLITE_OK : token(context, 0, text, length, 0, length);
    int status = SQLITE_OK;
    for_each_text_term(input, [&](const TextTerm& term) {
        // The first error FTS5 returns is kept, and the remaining terms are skipped rather than
        // handed over.
        if (status != SQLITE_OK) return;
        status = token(context, term.colocated ? FTS5_TOKEN_COLOCATED : 0, term.term.data(),
                       static_cast<int>(term.term.size()), static_cast<int>(term.start),
                       static_cast<int>(term.end));
    });
    return status;
}

fts5_api* fts5_of(sqlite3* db) {
    fts5_api* api = nullptr;
    sqlite3_stmt* statement = nullptr;
    // If the prepare fails, for example because fts5() does not exist, api stays null and
    // registration returns SQLITE_ERROR.
    if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &statement, nullptr) != SQLITE_OK) return nullptr;
    sqlite3_bind_pointer(statement, 1, &api, "fts5_api_ptr", nullptr);
    sqlite3_step(statement);
    sqlite3_finalize(statement);
    return api;
}

} // namespace

int register_cjk_tokenizer(sqlite3* db) {
    fts5_api* api = fts5_of(db);
    if (!api) return SQLITE_ERROR;
    // Static, so the callback table outlives this call.
    static fts5_tokenizer tokenizer{create, destroy, tokenize};
    return api->xCreateTokenizer(api, cjk_tokenizer_name, nullptr, &tokenizer, nullptr);
}

} // namespace chanrelay::index
