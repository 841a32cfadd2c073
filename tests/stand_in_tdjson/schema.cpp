/*
 * Reads the TDLib schema text embedded in the build into tables of types and functions, then
 * checks requests against it and fills terse fixture JSON out to complete objects. The constructor
 * reads the text line by line, collecting comment lines so that a field whose own documentation
 * says "may be null" is marked nullable. A second pass records each class's constructors in
 * declaration order. check_request and check_value refuse malformed requests and any unknown
 * field. complete and complete_object convert fixture JSON, turning plain numbers into int64
 * strings and strings into formattedText, filling each absent field with a default and collecting
 * every problem found.
 */
#include "schema.hpp"

#include "utf8.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <stdexcept>

// The text of td_api.tl, embedded by the build (see embed_schema.cmake).
extern "C" const char fake_tdjson_td_api_tl[];
// The text is read as a string_view of exactly this many bytes (see Schema::get).
extern "C" const unsigned long fake_tdjson_td_api_tl_size;

namespace fake_tdjson {

namespace {

// 2^53 - 1, the largest integer a double holds exactly; int53 values must lie within plus or minus
// this.
constexpr std::int64_t max_int53 = (std::int64_t{1} << 53) - 1;

// Built-in types that the schema text declares; they are skipped and never become constructors.
bool is_builtin_declaration(std::string_view name) {
    static const char* const names[] = {"double", "string",    "int32",    "int53", "int64",
                                        "bytes",  "boolFalse", "boolTrue", "vector"};
    for (const char* n : names)
        if (name == n) return true;
    return false;
}

// Strips spaces, tabs and carriage returns from both ends, so text with CRLF line ends parses like
// text with LF.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

bool is_ident_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The documentation of one field within the comment block of its constructor:
// the text after "@name " up to the next "@tag " that names a field or the
// description.
std::string field_doc(const std::string& comment, const std::string& field,
                      const std::vector<std::string>& tags) {
    // The key must open the comment or follow a space, so text such as "x@id " inside other prose
    // is passed over when looking for the field "id".
    const std::string key = "@" + field + " ";
    std::size_t at = 0;
    while (true) {
        at = comment.find(key, at);
        if (at == std::string::npos) return {};
        if (at == 0 || comment[at - 1] == ' ') break;
        ++at;
    }
    std::size_t begin = at + key.size();
    std::size_t end = comment.size();
    // The field's text ends at the first " @tag" that is followed by a space or by the comment's
    // end and whose tag is a field of this constructor or "description". Other @-words stay part
    // of the text.
    for (std::size_t p = comment.find(" @", begin); p != std::string::npos; p = comment.find(" @", p + 1)) {
        std::size_t q = p + 2;
        while (q < comment.size() && is_ident_char(comment[q]))
            ++q;
        if (q < comment.size() && comment[q] != ' ') continue;
        std::string tag = comment.substr(p + 2, q - p - 2);
        bool known = tag == "description";
        for (const auto& t : tags)
            known = known || t == tag;
        if (known) {
            end = p;
            break;
        }
    }
    return comment.substr(begin, end - begin);
}

// Accepts standard base64: at most two '=' signs, nothing but '=' after the first one, and a
// length that is a multiple of 4 when padded. Unpadded text may not be one more than a multiple of
// 4, so "QQ" passes while "Q" and "QQ=" fail. The empty string passes.
bool valid_base64(std::string_view s) {
    std::size_t padding = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                     c == '/';
        if (c == '=') {
            ++padding;
            if (padding > 2) return false;
        } else if (!alpha || padding > 0) {
            return false;
        }
    }
    if (padding > 0 && s.size() % 4 != 0) return false;
    return s.size() % 4 != 1;
}

// The whole string must be a decimal integer within int64 range. from_chars reports overflow and
// stops at the first non-digit, so "12x" fails on p != e. from_chars also refuses a leading '+' or
// a space.
bool parse_int64_string(std::string_view s, std::int64_t& out) {
    if (s.empty()) return false;
    const char* b = s.data();
    const char* e = s.data() + s.size();
    auto [p, ec] = std::from_chars(b, e, out);
    return ec == std::errc() && p == e;
}

// Builds error paths: "" and "text" give "text"; "message" and "content" give "message.content".
std::string join_path(const std::string& path, std::string_view field) {
    return path.empty() ? std::string(field) : path + "." + std::string(field);
}

} // namespace

// The JSON kind names used in error texts; all three numeric kinds are called "Number".
const char* json_kind(const json::value& value) {
    switch (value.kind()) {
    case json::kind::null: return "Null";
    case json::kind::bool_: return "Boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "Number";
    case json::kind::string: return "String";
    case json::kind::array: return "Array";
    case json::kind::object: return "Object";
    }
    return "Unknown";
}

// A lower-case object name is a single constructor used as a type, while an upper-case one is a
// class with several constructors. Only object types can be bare.
bool TypeRef::bare() const {
    return kind == Kind::object && !name.empty() && name[0] >= 'a' && name[0] <= 'z';
}

std::string TypeRef::text() const {
    switch (kind) {
    case Kind::int32: return "int32";
    case Kind::int53: return "int53";
    case Kind::int64: return "int64";
    case Kind::dbl: return "double";
    case Kind::string: return "string";
    case Kind::bytes: return "bytes";
    case Kind::boolean: return "Bool";
    // Nested vectors print recursively, such as vector<vector<int53>>.
    case Kind::vector: return "vector<" + element->text() + ">";
    case Kind::object: return name;
    }
    return name;
}

const Field* Constructor::field(std::string_view field_name) const {
    for (const auto& f : fields)
        if (f.name == field_name) return &f;
    return nullptr;
}

TypeRef Schema::parse_type(std::string_view text) {
    TypeRef t;
    text = trim(text);
    // Only the outer vector<...> is peeled here. The inner text is parsed again, so
    // vector<vector<string>> gives a vector whose element is itself a vector.
    if (text.substr(0, 7) == "vector<" && !text.empty() && text.back() == '>') {
        t.kind = TypeRef::Kind::vector;
        t.element = std::make_shared<TypeRef>(parse_type(text.substr(7, text.size() - 8)));
        t.name = "vector";
        return t;
    }
    // Any other name, including one the schema lacks, becomes an object type; it is only looked up
    // when a value is checked or completed.
    t.name = std::string(text);
    if (text == "int32")
        t.kind = TypeRef::Kind::int32;
    else if (text == "int53")
        t.kind = TypeRef::Kind::int53;
    else if (text == "int64")
        t.kind = TypeRef::Kind::int64;
    else if (text == "double")
        t.kind = TypeRef::Kind::dbl;
    else if (text == "string")
        t.kind = TypeRef::Kind::string;
    else if (text == "bytes")
        t.kind = TypeRef::Kind::bytes;
    else if (text == "Bool")
        t.kind = TypeRef::Kind::boolean;
    else
        t.kind = TypeRef::Kind::object;
    return t;
}

// `comment` gathers the comment lines above a declaration. A blank line, a separator, a //@class
// line or a declaration empties it, so documentation never carries over to a later declaration.
Schema::Schema(std::string_view tl_text) {
    bool functions = false;
    std::string comment;
    std::size_t pos = 0;
    // pos <= size lets a last line without a trailing newline be read; pos then moves to size + 1
    // and the loop ends.
    while (pos <= tl_text.size()) {
        std::size_t eol = tl_text.find('\n', pos);
        if (eol == std::string_view::npos) eol = tl_text.size();
        std::string_view line = trim(tl_text.substr(pos, eol - pos));
        pos = eol + 1;
        if (line.empty()) {
            comment.clear();
            continue;
        }
        if (line.substr(0, 2) == "//") {
            // A //@class line is not kept and clears what was gathered, so class documentation is
            // never read as a constructor's field documentation.
            if (line.substr(0, 8) == "//@class") {
                comment.clear();
            } else if (line.substr(0, 3) == "//-") {
                // A "//-" continuation line is appended without that prefix; every kept line is
                // joined with one space.
                comment += " ";
                comment += line.substr(3);
            } else {
                comment += " ";
                comment += line.substr(2);
            }
            continue;
        }
        if (line == "---functions---") {
            functions = true;
            comment.clear();
            continue;
        }
        // Any other "---" line only resets the comment and does not switch sections.
        if (line.substr(0, 3) == "---") {
            comment.clear();
            continue;
        }
        // A declaration: name field:type ... = Result;
        std::size_t eq = line.rfind(" = ");
        // The last " = " splits the head from the result type; a line without one is not a
        // declaration and is skipped.
        if (eq == std::string_view::npos) {
            comment.clear();
            continue;
        }
        std::string_view head = trim(line.substr(0, eq));
        std::string_view result = trim(line.substr(eq + 3));
        if (!result.empty() && result.back() == ';') result.remove_suffix(1);
        std::size_t sp = head.find(' ');
        std::string name(head.substr(0, sp));
        if (is_builtin_declaration(name)) {
            comment.clear();
            continue;
        }
        Constructor c;
        c.name = name;
        c.result = std::string(trim(result));
        c.is_function = functions;
        std::string_view rest = sp == std::string_view::npos ? std::string_view{} : head.substr(sp + 1);
        std::vector<std::string> tags;
        // Each name:type token becomes a field, in order, and its name also becomes a tag that
        // ends another field's documentation. Tokens without ':' are skipped.
        while (!rest.empty()) {
            rest = trim(rest);
            std::size_t next = rest.find(' ');
            std::string_view token = rest.substr(0, next);
            rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
            std::size_t colon = token.find(':');
            if (colon == std::string_view::npos) continue;
            Field f;
            f.name = std::string(token.substr(0, colon));
            f.type = parse_type(token.substr(colon + 1));
            tags.push_back(f.name);
            c.fields.push_back(std::move(f));
        }
        // A field is nullable only when its own documentation says "may be null"; default_value
        // then gives null for it instead of building an object.
        for (auto& f : c.fields) {
            std::string doc = field_doc(comment, f.name, tags);
            f.nullable = doc.find("may be null") != std::string::npos;
        }
        comment.clear();
        auto& table = functions ? functions_ : types_;
        auto [it, inserted] = table.emplace(name, std::move(c));
        // Names must be unique within their own section. A type and a function may share a name,
        // and find() then returns the type.
        if (!inserted) throw std::runtime_error("td_api.tl declares " + name + " twice");
    }
    // The constructors of each class in declaration order (the map above is
    // sorted by name): a second pass over the types section.
    pos = 0;
    // Looks at the first word of each line before the functions separator; words not recorded as
    // types in the first pass are passed over.
    while (pos <= tl_text.size()) {
        std::size_t eol = tl_text.find('\n', pos);
        if (eol == std::string_view::npos) eol = tl_text.size();
        std::string_view line = trim(tl_text.substr(pos, eol - pos));
        pos = eol + 1;
        if (line == "---functions---") break;
        if (line.empty() || line.substr(0, 2) == "//" || line.substr(0, 3) == "---") continue;
        std::size_t sp = line.find(' ');
        std::string_view name = line.substr(0, sp);
        auto it = types_.find(name);
        if (it == types_.end()) continue;
        auto& list = classes_[it->second.result];
        // class_order_ gets each result class once, at its first constructor.
        if (list.empty()) class_order_.push_back(it->second.result);
        list.push_back(&it->second);
    }
}

const Schema& Schema::get() {
    // Built on first use and never deleted, so the reference stays usable during static
    // destruction; the language runs a local static's initialisation once even with several
    // threads.
    static const Schema* schema =
        new Schema(std::string_view(fake_tdjson_td_api_tl, fake_tdjson_td_api_tl_size));
    return *schema;
}

const Constructor* Schema::find(std::string_view name) const {
    if (auto c = find_type(name)) return c;
    return find_function(name);
}

const Constructor* Schema::find_type(std::string_view name) const {
    auto it = types_.find(name);
    return it == types_.end() ? nullptr : &it->second;
}

const Constructor* Schema::find_function(std::string_view name) const {
    auto it = functions_.find(name);
    return it == functions_.end() ? nullptr : &it->second;
}

// An unknown class yields a shared empty list, so callers can iterate without a check.
const std::vector<const Constructor*>& Schema::constructors_of(std::string_view class_name) const {
    static const std::vector<const Constructor*> none;
    auto it = classes_.find(class_name);
    return it == classes_.end() ? none : it->second;
}

// Refuses a missing or non-string "@type", an unknown name, and a name that is a type rather than
// a function, before checking the fields.
std::string Schema::check_request(const json::object& request) const {
    auto type = request.find("@type");
    if (type == request.end()) return "Can't find field \"@type\"";
    if (!type->value().is_string())
        return std::string("Field \"@type\" must be a String, but receive ") + json_kind(type->value());
    std::string name(type->value().as_string());
    const Constructor* c = find(name);
    if (c == nullptr) return "Unknown class \"" + name + "\"";
    if (!c->is_function) return "Unknown class \"" + name + "\" (it is a type, not a function)";
    // The request's own "@type" is the root path, so errors read like "getChat.chat_id: ...".
    return check_object(request, *c, name, true);
}

std::string Schema::check_object(const json::object& object, const Constructor& constructor,
                                 const std::string& path, bool top_level) const {
    for (const auto& kv : object) {
        std::string_view key = kv.key();
        if (key == "@type") continue;
        // "@extra" is allowed only at the top level, where a client attaches its request tag; in a
        // nested object it counts as an unexpected field.
        if (top_level && key == "@extra") continue;
        const Field* f = constructor.field(key);
        // A name that is not UTF-8 is not echoed: TDLib ignores such a field,
        // while an answer holding it would abort the process.
        if (f == nullptr)
            return "unexpected field \"" + (valid_utf8(key) ? std::string(key) : "<not UTF-8>") + "\" in " +
                   constructor.name + (path == constructor.name ? std::string() : " at " + path) +
                   " (fake_tdjson strict check; TDLib would ignore it)";
        // Fields are checked in the object's own order and the first error ends the check. The
        // unknown-field message leaves out " at path" when the object is the request itself.
        std::string error = check_value(kv.value(), f->type, join_path(path, key));
        if (!error.empty()) return error;
    }
    return {};
}

std::string Schema::check_value(const json::value& value, const TypeRef& type,
                                const std::string& path) const {
    auto expected = [&](const char* what) {
        return path + ": expected " + type.text() + " as " + what + ", but receive " + json_kind(value) +
               " (fake_tdjson strict check)";
    };
    switch (type.kind) {
    // A JSON integer beyond int64 range parses as uint64 and is reported as not fitting. A double
    // such as 1.0 is refused even when it is integral.
    case TypeRef::Kind::int32:
        if (value.is_int64()) {
            auto v = value.get_int64();
            if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
                return path + ": " + std::to_string(v) + " does not fit into int32";
            return {};
        }
        if (value.is_uint64())
            return path + ": " + std::to_string(value.get_uint64()) + " does not fit into int32";
        return expected("an integral JSON number");
    case TypeRef::Kind::int53:
        if (value.is_int64()) {
            auto v = value.get_int64();
            // The range is symmetric: -(2^53 - 1) through 2^53 - 1.
            if (v < -max_int53 || v > max_int53)
                return path + ": " + std::to_string(v) + " does not fit into int53";
            return {};
        }
        if (value.is_uint64())
            return path + ": " + std::to_string(value.get_uint64()) + " does not fit into int53";
        return expected("an integral JSON number");
    case TypeRef::Kind::int64: {
        // An int64 travels as a decimal string such as "-42". A plain number is refused here,
        // though complete() converts one.
        if (!value.is_string()) return expected("a JSON string of a decimal integer");
        std::int64_t v = 0;
        if (!parse_int64_string(value.get_string(), v))
            return path + ": \"" + std::string(value.get_string()) + "\" is not a decimal int64";
        return {};
    }
    case TypeRef::Kind::dbl:
        if (value.is_number()) return {};
        return expected("a JSON number");
    case TypeRef::Kind::string:
        if (value.is_string()) return {};
        return expected("a JSON string");
    case TypeRef::Kind::bytes:
        if (!value.is_string()) return expected("a JSON string of base64");
        if (!valid_base64(value.get_string())) return path + ": not valid base64";
        return {};
    case TypeRef::Kind::boolean:
        if (value.is_bool()) return {};
        return expected("true or false");
    case TypeRef::Kind::vector: {
        if (!value.is_array()) return expected("a JSON array");
        const auto& array = value.get_array();
        for (std::size_t i = 0; i < array.size(); ++i) {
            // A null element is accepted only in a vector of objects; for other elements it is
            // reported with its index, as in "ids[2]: null is not a int53".
            if (array[i].is_null() && type.element->kind != TypeRef::Kind::object)
                return path + "[" + std::to_string(i) + "]: null is not a " + type.element->text();
            std::string error = check_value(array[i], *type.element, path + "[" + std::to_string(i) + "]");
            if (!error.empty()) return error;
        }
        return {};
    }
    case TypeRef::Kind::object: {
        // null is accepted for every object field, whether or not its documentation marks it
        // nullable.
        if (value.is_null()) return {};
        if (!value.is_object()) return expected("a JSON object");
        const auto& object = value.get_object();
        auto t = object.find("@type");
        if (t == object.end())
            return path + ": the object has no \"@type\" (fake_tdjson strict check: give \"@type\":\"" +
                   (type.bare() ? type.name : std::string("<a constructor of ") + type.name + ">") + "\")";
        if (!t->value().is_string()) return path + ".@type: expected a JSON string";
        std::string name(t->value().get_string());
        const Constructor* c = find_type(name);
        if (c == nullptr) return "Unknown class \"" + name + "\" at " + path;
        // A bare type must be that very constructor, while a class accepts any constructor whose
        // result is the class.
        if (type.bare() ? c->name != type.name : c->result != type.name)
            return "Unknown class \"" + name + "\" for " + type.name + " at " + path +
                   " (it is a constructor of " + c->result + ")";
        return check_object(object, *c, path, false);
    }
    }
    return {};
}

// The value an absent field gets: zero, "0" for int64, empty strings and arrays, or false. For a
// non-nullable object it is the named constructor, or the class's first constructor in declaration
// order, filled with its own defaults. Past depth 12 the result is null, which stops objects that
// contain their own type.
json::value Schema::default_value(const TypeRef& type, bool nullable, int depth) const {
    switch (type.kind) {
    case TypeRef::Kind::int32:
    case TypeRef::Kind::int53: return json::value(std::int64_t{0});
    case TypeRef::Kind::int64: return json::value("0");
    case TypeRef::Kind::dbl: return json::value(0.0);
    case TypeRef::Kind::string:
    case TypeRef::Kind::bytes: return json::value("");
    case TypeRef::Kind::boolean: return json::value(false);
    case TypeRef::Kind::vector: return json::value(json::array());
    case TypeRef::Kind::object: {
        if (nullable || depth > 12) return nullptr;
        const Constructor* c = nullptr;
        if (type.bare()) {
            c = find_type(type.name);
        } else {
            const auto& list = constructors_of(type.name);
            if (!list.empty()) c = list.front();
        }
        if (c == nullptr) return nullptr;
        std::vector<std::string> ignored;
        // `ignored` stays empty: with no input fields, complete_object_impl only calls
        // default_value, which records nothing.
        return complete_object_impl(json::object(), *c, type.name, ignored, depth + 1);
    }
    }
    return nullptr;
}

// The entry points start at depth 0. Errors are appended and never cleared, so one list can gather
// the problems of a whole fixture.
json::value Schema::complete(const json::value& value, const TypeRef& type, const std::string& path,
                             std::vector<std::string>& errors) const {
    return complete_impl(value, type, path, errors, 0);
}

json::object Schema::complete_object(const json::object& object, const std::string& constructor,
                                     const std::string& path, std::vector<std::string>& errors) const {
    // Only types, not functions, can be completed; an unknown name records an error and yields an
    // empty object.
    const Constructor* c = find_type(constructor);
    if (c == nullptr) {
        errors.push_back(path + ": unknown constructor " + constructor);
        return {};
    }
    return complete_object_impl(object, *c, path, errors, 0);
}

// depth counts nested objects only; vector elements keep their parent's depth.
json::value Schema::complete_impl(const json::value& value, const TypeRef& type, const std::string& path,
                                  std::vector<std::string>& errors, int depth) const {
    switch (type.kind) {
    case TypeRef::Kind::vector: {
        if (!value.is_array()) {
            errors.push_back(path + ": expected an array for " + type.text());
            return json::array();
        }
        json::array out;
        const auto& in = value.get_array();
        for (std::size_t i = 0; i < in.size(); ++i)
            out.push_back(
                complete_impl(in[i], *type.element, path + "[" + std::to_string(i) + "]", errors, depth));
        return out;
    }
    case TypeRef::Kind::int64:
        // Terse fixtures may write an int64 as a plain number.
        if (value.is_int64()) return json::value(std::to_string(value.get_int64()));
        // A number above int64 range becomes its decimal text too. A string falls through to the
        // int64 check after the switch, and any other value is reported there.
        if (value.is_uint64()) return json::value(std::to_string(value.get_uint64()));
        break;
    case TypeRef::Kind::object: {
        if (value.is_null()) return nullptr;
        // A plain string stands for formattedText with no entities: "hi" becomes
        // {"@type":"formattedText","text":"hi","entities":[]}.
        if (type.name == "formattedText" && value.is_string()) {
            json::object o;
            o["@type"] = "formattedText";
            o["text"] = value.get_string();
            o["entities"] = json::array();
            return o;
        }
        if (!value.is_object()) {
            errors.push_back(path + ": expected an object of " + type.name + ", got " + json_kind(value));
            return nullptr;
        }
        const auto& o = value.get_object();
        std::string name;
        // An object may leave out "@type" only when the field's type is bare, since that names the
        // constructor; an object of a class must say which constructor it is.
        if (auto t = o.find("@type"); t != o.end() && t->value().is_string()) {
            name = std::string(t->value().get_string());
        } else if (type.bare()) {
            name = type.name;
        } else {
            errors.push_back(path + ": an object of class " + type.name + " needs \"@type\"");
            return nullptr;
        }
        const Constructor* c = find_type(name);
        if (c == nullptr) {
            errors.push_back(path + ": unknown class \"" + name + "\"");
            return nullptr;
        }
        if (type.bare() ? c->name != type.name : c->result != type.name) {
            errors.push_back(path + ": \"" + name + "\" is not a " + type.name);
            return nullptr;
        }
        return complete_object_impl(o, *c, path, errors, depth + 1);
    }
    default: break;
    }
    // Scalars are checked as they stand. A wrong one is reported and replaced by its default, so
    // the result keeps the schema's types.
    std::string error = check_value(value, type, path);
    if (!error.empty()) {
        errors.push_back(error);
        return default_value(type, false, depth);
    }
    return value;
}

json::object Schema::complete_object_impl(const json::object& object, const Constructor& constructor,
                                          const std::string& path, std::vector<std::string>& errors,
                                          int depth) const {
    json::object out;
    // The output holds "@type" and then the fields in schema order, whatever order the input had;
    // unknown input fields are reported and dropped.
    out["@type"] = constructor.name;
    for (const auto& kv : object) {
        if (kv.key() == "@type") continue;
        if (constructor.field(kv.key()) == nullptr)
            errors.push_back(path + ": " + constructor.name + " has no field \"" + std::string(kv.key()) +
                             "\"");
    }
    for (const auto& f : constructor.fields) {
        json::value v;
        if (auto it = object.find(f.name); it != object.end()) {
            v = complete_impl(it->value(), f.type, join_path(path, f.name), errors, depth);
        } else {
            // A nullable object's default is null and so is left out below, like every other null.
            v = default_value(f.type, f.nullable, depth);
        }
        // TDLib leaves absent (null) objects out of its JSON.
        if (!v.is_null()) out[f.name] = std::move(v);
    }
    return out;
}

} // namespace fake_tdjson
