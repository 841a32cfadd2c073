/*
 * Each reader looks the key up with if_contains and checks the value's kind, giving null, an empty
 * view, zero or false when the key is missing or holds another kind, so callers test only the
 * result.
 */
#include "telegram/tdlib/json_fields.hpp"

namespace chanrelay::telegram::tdlib {

namespace json = boost::json;

std::string_view type_of(const json::object& object) { return string_field(object, "@type"); }

const json::object* object_field(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    return value ? value->if_object() : nullptr;
}

const json::array* array_field(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    return value ? value->if_array() : nullptr;
}

std::string_view string_field(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    const json::string* text = value ? value->if_string() : nullptr;
    // The view points into the object's own string, so it is valid only while that object lives
    // unchanged.
    return text ? std::string_view(*text) : std::string_view();
}

std::int64_t integer_field(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    if (!value || !value->is_number()) return 0;
    boost::system::error_code error;
    // A number that does not convert exactly to int64 sets the error and reads as 0.
    auto number = value->to_number<std::int64_t>(error);
    return error ? 0 : number;
}

bool bool_field(const json::object& object, std::string_view key) {
    const json::value* value = object.if_contains(key);
    // A null, a number or a string here reads as false.
    return value && value->is_bool() && value->get_bool();
}

} // namespace chanrelay::telegram::tdlib
