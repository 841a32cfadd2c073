/*
 * Builds the service's responses: JSON and plain-text bodies with their Content-Type, the JSON
 * error object, and a plain-text answer for each kind of refused request. It also reads the media
 * type out of a request's Content-Type header.
 */
#include "http/message.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cctype>

namespace chanrelay::http {

Response json_response(beast_http::status status, std::string body) {
    Response response;
    response.status = status;
    response.headers.emplace_back("Content-Type", "application/json");
    response.body = std::move(body);
    return response;
}

Response error_response(beast_http::status status, std::string_view message) {
    boost::json::object object;
    // boost::json escapes the message, so quotes or control characters in it still give valid
    // JSON.
    object["error"] = message;
    return json_response(status, boost::json::serialize(object));
}

Response text_response(beast_http::status status, std::string body) {
    Response response;
    response.status = status;
    response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    response.body = std::move(body);
    return response;
}

beast_http::status refusal_status(Refusal refusal) {
    // Refusal kinds without a status of their own fall through to 400.
    switch (refusal) {
    case Refusal::method: return beast_http::status::method_not_allowed;
    case Refusal::body_too_large: return beast_http::status::payload_too_large;
    case Refusal::headers_too_large: return beast_http::status::request_header_fields_too_large;
    case Refusal::malformed:
    case Refusal::control_character:
    case Refusal::host: break;
    }
    return beast_http::status::bad_request;
}

Response plain_refusal(Refusal refusal) {
    const auto status = refusal_status(refusal);
    // The body is the standard reason phrase of the status: method gives "Method Not Allowed".
    return text_response(status, std::string(beast_http::obsolete_reason(status)));
}

std::optional<std::string> Request::media_type() const {
    auto value = header("Content-Type");
    if (!value) return std::nullopt;
    // Parameters after the first ";" are dropped: "Text/HTML ; charset=x" gives "text/html".
    std::string type = value->substr(0, value->find(';'));
    // Trims trailing then leading blanks; for an all-blank value, find_last_not_of gives npos, and
    // npos + 1 wraps to 0, which empties the string.
    type.erase(type.find_last_not_of(" \t") + 1);
    type.erase(0, type.find_first_not_of(" \t"));
    // Lowercased because media type names are compared without regard to case.
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
    return type;
}

} // namespace chanrelay::http
