// The session string: "1" followed by the URL-safe base64 of the
// zlib-compressed td.binlog of a TDLib directory. The string is a secret: it
// signs the account in, so it is never printed or logged, nor put in an
// error message.
#pragma once

#include <string>
#include <string_view>

namespace chanrelay::telegram::tdlib {

std::string encode_session(std::string_view binlog);

// The td.binlog a session string holds. Fails with a message that says what
// is wrong with the string (never what it holds) when it does not decode.
// zlib's checksum of the binlog catches a damaged string, so that TDLib,
// which ends the process on some damaged binlogs, never sees one.
std::string decode_session(std::string_view session_string);

} // namespace chanrelay::telegram::tdlib
