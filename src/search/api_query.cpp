/*
 * Reads an /api/search request into an ApiQuery. Source supplies a parameter's raw values: for
 * POST, the member of the parsed JSON object body; for any other method, every query pair with
 * that name. Helpers then give those values meaning: single takes one text or JSON scalar,
 * single_text insists on a JSON string, list flattens comma-separated texts and JSON arrays,
 * whole_number reads counts, and read_filter reads the include/exclude object. A malformed value
 * throws ApiQueryError naming the parameter, and read_api_query reads the parameters in a fixed
 * order, so the first bad one it meets is the one reported.
 */
#include "search/api_query.hpp"

#include "common/decimal.hpp"
#include "common/split.hpp"
#include "common/utf8.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>

namespace chanrelay::search {

namespace json = boost::json;

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char keeps bytes above 0x7F, as in UTF-8 text, out of the negative
    // range that std::tolower does not accept.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Strips only spaces and tabs at both ends; an empty or all-blank text gives "". For " a b\t",
// first is 1 and the last non-blank index is 3, so substr(1, 3) gives "a b".
std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

// Appends the comma-separated items of `text`, trimmed, empty ones skipped.
void add_items(std::string_view text, std::vector<std::string>& out) {
    for (std::string_view item : split_at(text, ','))
        if (auto value = trimmed(item); !value.empty()) out.push_back(std::move(value));
}

// The raw values of one parameter, before their meaning is read: texts from
// the query, or JSON values of the body.
struct Values {
    std::vector<std::string> texts;    // GET: every value given, in order
    const json::value* json = nullptr; // POST: the member, if present
    // A JSON null reads as absent, because get never points json at a null member; a GET parameter
    // given as empty text still counts as present.
    bool present() const { return json || !texts.empty(); }
};

// Holds either a pointer to the request's query pairs or the parsed body. For non-POST requests
// only a pointer is kept, so the request must outlive the Source.
class Source {
public:
    explicit Source(const http::Request& request) {
        if (request.method != "POST") {
            query_ = &request.all_params;
            return;
        }
        // A byte order mark, as some editors and Windows tools write one,
        // is not part of the JSON text.
        std::string_view body = request.body;
        if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
        boost::system::error_code ec;
        // Parsing with an error code turns a parse failure into an ApiQueryError carrying the
        // parser's message, instead of a library exception.
        body_ = json::parse(body, ec);
        // A valid JSON array or number is refused too, since get calls as_object on the body.
        if (ec || !body_.is_object())
            throw ApiQueryError("请求体不是 JSON 对象 (JSON body is not a JSON object): " +
                                (ec ? ec.message() : std::string("not an object")));
    }

    // For a query, every value of the name is collected in request order, so repeated parameters
    // reach list. For a body, Values only points at the member, so it must not outlive this
    // Source.
    Values get(std::string_view name) const {
        Values values;
        if (query_) {
            for (const auto& [key, value] : *query_)
                if (key == name) values.texts.push_back(value);
        } else if (const auto* member = body_.as_object().if_contains(name); member && !member->is_null()) {
            values.json = member;
        }
        return values;
    }

private:
    const std::vector<std::pair<std::string, std::string>>* query_ = nullptr;
    json::value body_;
};

// Lets numbers and booleans stand for text where one value is read, as with refresh: true becomes
// "true" and 5 becomes "5". Doubles, arrays and objects are refused.
std::string scalar_text(std::string_view name, const json::value& value) {
    if (value.is_string()) return std::string(value.as_string());
    if (value.is_int64()) return std::to_string(value.as_int64());
    if (value.is_uint64()) return std::to_string(value.as_uint64());
    if (value.is_bool()) return value.as_bool() ? "true" : "false";
    throw ApiQueryError(std::string(name) + " 必须是字符串 (must be a string)");
}

// A JSON string; a query's texts are checked by the server already.
std::string json_text(std::string_view name, const json::value& value,
                      std::string_view must_be = "必须是字符串 (must be a string)") {
    // Unlike scalar_text, numbers are refused here, and control characters are checked as the
    // server checks query texts.
    if (!value.is_string()) throw ApiQueryError(std::string(name) + " " + std::string(must_be));
    if (has_control_character(value.as_string()))
        throw ApiQueryError(std::string(name) + " 不能含控制字符 (must not hold control characters)");
    return std::string(value.as_string());
}

std::optional<std::string> single(std::string_view name, const Values& values) {
    if (values.json) return scalar_text(name, *values.json);
    if (values.texts.empty()) return std::nullopt;
    // When a GET parameter is repeated, only the first value counts: refresh=1&refresh=0 reads as
    // "1".
    return values.texts.front();
}

// A whole number given as decimal text or as a JSON number (5.0 and 1e2
// too); one beyond 64 bits is read as the nearest 64-bit value. Nothing for
// anything else.
std::optional<std::int64_t> whole_number(std::string_view name, const Values& values) {
    // Only JSON doubles are read here. 1e2 gives 100, 2.5 gives nothing, and 1e30 gives INT64_MAX.
    if (values.json && values.json->is_double()) {
        const double number = values.json->as_double();
        if (!std::isfinite(number) || number != std::floor(number)) return std::nullopt;
        // 2^63 is just above INT64_MAX and cannot be cast. -2^63 equals INT64_MIN and casts
        // exactly, so only values below it are clamped.
        if (number >= 0x1p63) return INT64_MAX;
        if (number < -0x1p63) return INT64_MIN;
        return static_cast<std::int64_t>(number);
    }
    // Everything else goes through its text: a JSON integer 7 becomes "7", a query text " 7 " is
    // trimmed first, and an absent value becomes "".
    return parse_decimal_saturating(trimmed(single(name, values).value_or("")));
}

// A parameter that is text alone.
std::optional<std::string> single_text(std::string_view name, const Values& values) {
    if (values.json) return json_text(name, *values.json);
    return single(name, values);
}

// A list: comma-separated texts, repeated or not, or a JSON array of them.
std::vector<std::string> list(std::string_view name, const Values& values) {
    // Each item of a JSON array is split at commas as well, so ["a,b","c"] gives a, b, c, and one
    // non-string item refuses the whole request. Source fills either json or texts, never both, so
    // only one of the two loops adds anything.
    std::vector<std::string> out;
    constexpr std::string_view must_be = "必须是字符串或字符串数组 (must be a string or an array of strings)";
    if (values.json && values.json->is_array()) {
        for (const auto& item : values.json->as_array())
            add_items(json_text(name, item, must_be), out);
    } else if (values.json) {
        add_items(json_text(name, *values.json, must_be), out);
    }
    for (const auto& text : values.texts)
        add_items(text, out);
    return out;
}

// A null or missing member gives no words, and empty strings are dropped, so [""] filters nothing.
std::vector<std::string> words(const json::object& filter, std::string_view name) {
    std::vector<std::string> out;
    const auto* member = filter.if_contains(name);
    if (!member || member->is_null()) return out;
    if (!member->is_array())
        throw ApiQueryError("filter." + std::string(name) + " 必须是数组 (must be an array)");
    for (const auto& item : member->as_array()) {
        if (!item.is_string())
            throw ApiQueryError("filter." + std::string(name) + " 只能含字符串 (must hold strings)");
        if (!item.as_string().empty()) out.emplace_back(item.as_string());
    }
    return out;
}

// In a body the filter is the JSON member itself; in a query it is JSON text inside the parameter,
// parsed here, so both forms take the same object shape.
void read_filter(const Values& values, ApiQuery& query) {
    const json::value* filter = values.json;
    // parsed must live as long as filter, which may point at it.
    json::value parsed;
    if (!filter) {
        auto text = single("filter", values);
        // A blank filter text means no filter, not invalid JSON.
        if (!text || trimmed(*text).empty()) return;
        boost::system::error_code ec;
        parsed = json::parse(*text, ec);
        if (ec) throw ApiQueryError("filter 不是有效的 JSON (filter is not valid JSON): " + ec.message());
        filter = &parsed;
    }
    if (!filter->is_object())
        throw ApiQueryError(
            "filter 必须是 {\"include\": [...], \"exclude\": [...]} (filter must be an object)");
    // A misspelt key would leave the filter out without a word.
    for (const auto& member : filter->as_object())
        if (member.key() != "include" && member.key() != "exclude")
            throw ApiQueryError(
                "filter." + std::string(member.key()) +
                " 不是已知的键，只能是 include 或 exclude (unknown key: filter takes include and "
                "exclude)");
    query.include = words(filter->as_object(), "include");
    query.exclude = words(filter->as_object(), "exclude");
}

} // namespace

ApiQuery read_api_query(const http::Request& request) {
    const Source source(request);
    ApiQuery query;
    query.kw = trimmed(single_text("kw", source.get("kw")).value_or(""));
    query.channels = list("channels", source.get("channels"));
    // Types are lowercased into a set, so "A,a" gives a single entry.
    for (auto& type : list("cloud_types", source.get("cloud_types")))
        query.cloud_types.insert(lower(type));
    if (auto res = single_text("res", source.get("res"))) {
        const auto value = lower(trimmed(*res));
        // An empty value, as in res=, keeps the default merge.
        if (value == "merge" || value.empty())
            query.res = ResultShape::merge;
        else if (value == "results")
            query.res = ResultShape::results;
        else if (value == "all")
            query.res = ResultShape::all;
        else
            throw ApiQueryError("res 只能是 merge、results 或 all (res must be merge, results or all)");
    }
    if (auto refresh = single("refresh", source.get("refresh"))) {
        const auto value = lower(trimmed(*refresh));
        // Any other value, "yes" included, reads as false rather than as an error.
        query.refresh = value == "true" || value == "1";
    }
    if (const auto count = source.get("count"); count.present()) {
        const auto parsed = whole_number("count", count);
        // Zero, negative numbers and values that are not whole are refused; a count above
        // max_api_count is cut down to it rather than refused.
        if (!parsed || *parsed < 1)
            throw ApiQueryError("count 必须是正整数 (count must be a whole number, 1 or more)");
        query.count = std::min(*parsed, max_api_count);
    }
    read_filter(source.get("filter"), query);
    return query;
}

} // namespace chanrelay::search
