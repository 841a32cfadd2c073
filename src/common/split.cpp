/*
 * Splits by finding each separator in turn and cutting the consumed prefix off the view.
 */
#include "common/split.hpp"

namespace chanrelay {

std::vector<std::string_view> split_at(std::string_view text, char separator) {
    std::vector<std::string_view> fields;
    for (auto at = text.find(separator); at != std::string_view::npos; at = text.find(separator)) {
        fields.push_back(text.substr(0, at));
        text.remove_prefix(at + 1);
    }
    // The text after the last separator, possibly empty: "a," gives "a" and "".
    fields.push_back(text);
    return fields;
}

} // namespace chanrelay
