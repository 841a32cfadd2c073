/*
 * Finds an embedded page file by exact name and answers with its bytes under a fixed set of
 * security and caching headers. The content type comes from the file extension alone.
 */
#include "pages/page_response.hpp"

#include "pages/assets.hpp"

#include <algorithm>

namespace chanrelay::pages {

namespace {

std::string_view media_type(std::string_view name) {
    // Any name that ends neither in .html nor in .css is served as JavaScript.
    if (name.ends_with(".html")) return "text/html; charset=utf-8";
    if (name.ends_with(".css")) return "text/css; charset=utf-8";
    return "text/javascript; charset=utf-8";
}

} // namespace

// A linear search over the embedded list; a name must match exactly, with no path handling.
http::Response page_file(std::string_view name) {
    const auto asset = std::find_if(embedded_assets.begin(), embedded_assets.end(),
                                    [&](const Asset& candidate) { return candidate.name == name; });
    if (asset == embedded_assets.end())
        return http::error_response(http::beast_http::status::not_found, "no such page file");
    http::Response response;
    response.headers = {
        {"Content-Type", std::string(media_type(name))},
        // Served again with each release of the binary; revalidated rather than guessed.
        {"Cache-Control", "no-cache"},
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; media-src 'self'; "
         "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
    };
    // The bytes are copied out of the embedded view into the response's own string.
    response.body = std::string(asset->body);
    return response;
}

} // namespace chanrelay::pages
