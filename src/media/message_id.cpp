/*
 * Reads the request's id parameter as a decimal integer, treating an absent parameter as empty
 * text.
 */
#include "media/message_id.hpp"

#include "common/decimal.hpp"

namespace chanrelay::media {

std::optional<std::int64_t> message_id(const http::Request& request) {
    return parse_decimal(request.param("id").value_or(""));
}

} // namespace chanrelay::media
