// The console the interactive sign-in talks on: our prompts go to `out`,
// typed lines come from `in`, read on a thread of their own so that the loop
// goes on serving while nobody types.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <iosfwd>
#include <optional>
#include <string>

namespace chanrelay::telegram::tdlib {

struct Console {
    std::istream* in;
    std::ostream* out;
    int terminal = -1; // the terminal `in` reads from, whose echo hides typing; -1 for none
    // Put before each line and prompt: names the account of a further
    // account's sign-in ("account 2: "); empty for account 0.
    std::string prefix;

    // Standard input and output.
    static Console standard();

    void say(const std::string& line) const;
    // Shows `prompt` and gives the next line typed, without its line end;
    // nothing once the input has ended. A hidden line is not echoed by the
    // terminal.
    boost::asio::awaitable<std::optional<std::string>> ask(const std::string& prompt,
                                                           bool hidden = false) const;
};

} // namespace chanrelay::telegram::tdlib
