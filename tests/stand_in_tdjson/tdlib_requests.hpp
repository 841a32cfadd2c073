// Facts about TDLib's request classes that decide how a request is treated
// before any handler sees it.
#pragma once

#include "json_util.hpp"

#include <string_view>
#include <vector>

namespace fake_tdjson {

// Td::is_authentication_request and Td::is_preauthentication_request (Td.cpp):
// the requests that work before the account is signed in.
bool is_authentication_request(std::string_view type);
bool is_preauthentication_request(std::string_view type);
// SynchronousRequests::is_synchronous_request: answered at once, also through td_execute.
bool is_synchronous_request(std::string_view type, const json::object& request);
// Requests TDLib can answer only after a round trip to Telegram (as the
// stand-in models them): while the connection is down they stay unanswered.
// (A synchronous downloadFile waits as well: downloads make no progress then.)
bool needs_telegram(std::string_view type);
// The string fields Requests::on_request passes through CLEAN_INPUT_STRING
// (Requests.cpp; Td::get_parameters for setTdlibParameters): invalid UTF-8 in
// them gets 400 "Strings must be encoded in UTF-8".
const std::vector<const char*>& cleaned_string_fields(std::string_view type);

} // namespace fake_tdjson
