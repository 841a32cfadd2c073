// Small helpers for the JSON objects the stand-in reads and answers with.
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <string>

namespace fake_tdjson {

namespace json = boost::json;

// An object holding only its "@type", the start of the answers built below.
inline json::object typed(const char* type) {
    json::object o;
    o["@type"] = type;
    return o;
}

inline json::object make_error(int code, std::string message) {
    json::object e = typed("error");
    e["code"] = code;
    e["message"] = std::move(message);
    return e;
}

inline json::object make_ok() { return typed("ok"); }

// Returns `fallback` both when the key is absent and when its value is not a signed 64-bit JSON
// integer, such as a string or a double.
inline std::int64_t get_int(const json::object& o, const char* key, std::int64_t fallback = 0) {
    auto it = o.find(key);
    if (it == o.end() || !it->value().is_int64()) return fallback;
    return it->value().get_int64();
}

// Empty both for a missing key and for a non-string value, so callers cannot tell the two apart.
inline std::string get_string(const json::object& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->value().is_string()) return {};
    return std::string(it->value().get_string());
}

// False unless the key holds a JSON true.
inline bool get_bool(const json::object& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->value().is_bool() && it->value().get_bool();
}

// Points into `o` and is valid only while `o` lives and is not modified.
inline const json::object* get_object(const json::object& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->value().is_object()) return nullptr;
    return &it->value().get_object();
}

} // namespace fake_tdjson
