#include "http/query.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace chanrelay::http {

std::optional<Target> parse_target(std::string_view target) {
    auto parsed = boost::urls::parse_origin_form(target);
    if (!parsed) return std::nullopt;
    const boost::urls::url_view& url = *parsed;
    Target result;
    result.path = url.path();
    boost::urls::encoding_opts options;
    options.space_as_plus = true;
    for (const auto& param : url.encoded_params()) {
        if (param.key.empty() && !param.has_value) continue; // "/?" or "a=1&&b=2"
        std::string name = param.key.decode(options);
        std::string value = param.has_value ? param.value.decode(options) : std::string();
        result.params.try_emplace(std::move(name), std::move(value));
    }
    return result;
}

} // namespace chanrelay::http
