// The TDLib API schema as the stand-in libtdjson knows it: parsed at load
// time from td_api.tl (embedded into the library at build time, see
// CMakeLists.txt), never hand-typed, so a request field the client misspells
// or gives the wrong JSON type is caught exactly.
//
// TL types map to JSON as TDLib's JSON interface does:
//   int32, int53, double -> number (int32/int53 integral; strict: never a string)
//   int64                -> string of a decimal integer (TDLib sends int64 as strings)
//   string               -> string; bytes -> string holding base64
//   Bool                 -> true / false
//   vector<T>            -> array of T
//   object types         -> object whose "@type" names a constructor of that type
//                           (a class like ChatType, or the one constructor of a
//                           bare type like formattedText); null for "none".
#pragma once

#include <boost/json.hpp>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fake_tdjson {

namespace json = boost::json;

struct TypeRef {
    enum class Kind { int32, int53, int64, dbl, string, bytes, boolean, vector, object };
    Kind kind = Kind::object;
    std::string name;                 // for object: the TL name as written (constructor or class)
    std::shared_ptr<TypeRef> element; // for vector
    bool bare() const;                // an object type named by its one constructor (lower-case)
    std::string text() const;
};

struct Field {
    std::string name;
    TypeRef type;
    bool nullable = false; // its documentation says "may be null"
};

struct Constructor {
    std::string name;
    std::vector<Field> fields;
    std::string result; // the class (or, for a function, the result type)
    bool is_function = false;
    const Field* field(std::string_view name) const;
};

class Schema {
public:
    // The schema of the embedded td_api.tl, parsed once.
    static const Schema& get();
    explicit Schema(std::string_view tl_text);

    const Constructor* find(std::string_view name) const;          // types and functions
    const Constructor* find_type(std::string_view name) const;     // constructors only
    const Constructor* find_function(std::string_view name) const; // functions only
    // The constructors of a class ("ChatType"), in declaration order; empty when unknown.
    const std::vector<const Constructor*>& constructors_of(std::string_view class_name) const;
    std::size_t constructor_count() const { return types_.size(); }
    std::size_t function_count() const { return functions_.size(); }

    // Checks a request object strictly. Gives "" when it is valid, otherwise the
    // text of the error (without the "Failed to parse ..." prefix).
    std::string check_request(const json::object& request) const;
    // Checks a value against a TL type (strictly); "" when valid.
    std::string check_value(const json::value& value, const TypeRef& type, const std::string& path) const;

    // Builds a complete TDLib object of the given type from a terse one: fields
    // in declaration order, every absent field given its default (0, "", false,
    // [], a complete default object, or left out when documented as nullable),
    // "@type" filled in for bare types, a plain string accepted for a
    // formattedText. Errors (unknown fields, wrong types, unknown classes) are
    // appended to `errors` with their path.
    json::value complete(const json::value& value, const TypeRef& type, const std::string& path,
                         std::vector<std::string>& errors) const;
    json::object complete_object(const json::object& object, const std::string& constructor,
                                 const std::string& path, std::vector<std::string>& errors) const;
    // The default value of a type (what TDLib sends for an unset field).
    json::value default_value(const TypeRef& type, bool nullable, int depth) const;

    static TypeRef parse_type(std::string_view text);

private:
    std::map<std::string, Constructor, std::less<>> types_;
    std::map<std::string, Constructor, std::less<>> functions_;
    std::map<std::string, std::vector<const Constructor*>, std::less<>> classes_;
    std::vector<std::string> class_order_;

    std::string check_object(const json::object& object, const Constructor& constructor,
                             const std::string& path, bool top_level) const;
    json::value complete_impl(const json::value& value, const TypeRef& type, const std::string& path,
                              std::vector<std::string>& errors, int depth) const;
    json::object complete_object_impl(const json::object& object, const Constructor& constructor,
                                      const std::string& path, std::vector<std::string>& errors,
                                      int depth) const;
};

// The JSON kind of a value as TDLib's errors name it ("Number", "String", ...).
const char* json_kind(const json::value& value);

} // namespace fake_tdjson
