// The kinds of call that Telegram limits apart. Its flood waits are per
// method (and input), never for the whole account: a wait on one kind of
// call leaves the others open.
#pragma once

#include <array>
#include <string_view>

namespace chanrelay::telegram {

enum class Method {
    resolve,  // a channel by its username
    search,   // a channel's messages for a text
    message,  // messages by id
    download, // the bytes of a file
    history,  // pages of a channel's history (background work)
};

inline constexpr std::array<Method, 5> all_methods = {Method::resolve, Method::search, Method::message,
                                                      Method::download, Method::history};

// "resolve", "search", "message", "download" or "history": the method's name
// in the logs and in /health.
constexpr std::string_view name_of(Method method) {
    switch (method) {
    case Method::resolve: return "resolve";
    case Method::search: return "search";
    case Method::message: return "message";
    case Method::download: return "download";
    case Method::history: return "history";
    }
    return "unknown";
}

} // namespace chanrelay::telegram
