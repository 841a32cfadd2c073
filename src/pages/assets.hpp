// The files of the pages (HTML, CSS, JS from src/pages/assets), embedded in
// the binary when it is built.
#pragma once

#include <string_view>
#include <vector>

namespace chanrelay::pages {

struct Asset {
    std::string_view name; // the file name, "search.html"
    std::string_view body;
};

extern const std::vector<Asset> embedded_assets;

} // namespace chanrelay::pages
