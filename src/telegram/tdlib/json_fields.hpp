// Reading fields of TDLib's JSON objects, where a field may be missing, null
// or of another type than expected; such a field reads as empty.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <string_view>

namespace chanrelay::telegram::tdlib {

std::string_view type_of(const boost::json::object& object);
const boost::json::object* object_field(const boost::json::object& object, std::string_view key);
const boost::json::array* array_field(const boost::json::object& object, std::string_view key);
std::string_view string_field(const boost::json::object& object, std::string_view key);
// TDLib writes 53-bit integers as JSON numbers.
std::int64_t integer_field(const boost::json::object& object, std::string_view key);
bool bool_field(const boost::json::object& object, std::string_view key);

} // namespace chanrelay::telegram::tdlib
