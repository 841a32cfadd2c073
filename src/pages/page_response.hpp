// Answers with one of the embedded page files, under the headers that keep
// what the pages show from strangers' texts inert: a Content-Security-Policy
// allowing this origin only and no inline script, no type sniffing, and no
// referrer (a share link carries its code).
#pragma once

#include "http/message.hpp"

#include <string_view>

namespace chanrelay::pages {

// The file named `name` of src/pages/assets; 404 when there is none.
http::Response page_file(std::string_view name);

} // namespace chanrelay::pages
