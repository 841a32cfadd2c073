// Logging: every record one line on stderr, "YYYY-MM-DD HH:MM:SS,mmm - LEVEL -
// message", levels INFO, WARNING and ERROR (and DEBUG when SPDLOG_LEVEL asks
// for it). Call spdlog::info/warn/error.
#pragma once

#include <string>
#include <string_view>

namespace chanrelay {

// Points spdlog's default logger at stderr with the service's record form.
void setup_logging();

// A value from outside (a keyword, a channel name) made safe for one log
// line: control characters become \n, \r, \t or \xNN.
std::string escape_for_log(std::string_view value);

} // namespace chanrelay
