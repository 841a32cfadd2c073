#include "http/message.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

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

} // namespace chanrelay::http
