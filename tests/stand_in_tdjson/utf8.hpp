// UTF-8 validity as TDLib's check_utf8 (tdutils/td/utils/utf8.cpp) sees it:
// shortest forms only, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string_view>

namespace fake_tdjson {

inline bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t tail = 0; // continuation bytes after c
        if (c < 0x80)
            tail = 0;
        else if (c >= 0xc2 && c <= 0xdf)
            tail = 1;
        else if ((c & 0xf0) == 0xe0)
            tail = 2;
        else if (c >= 0xf0 && c <= 0xf4)
            tail = 3;
        else
            return false;
        if (s.size() - i <= tail) return false;
        auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
        for (std::size_t k = 1; k <= tail; ++k)
            if ((at(k) & 0xc0) != 0x80) return false;
        if (tail == 2 && ((c == 0xe0 && at(1) < 0xa0) || (c == 0xed && at(1) >= 0xa0))) return false;
        if (tail == 3 && ((c == 0xf0 && at(1) < 0x90) || (c == 0xf4 && at(1) >= 0x90))) return false;
        i += tail + 1;
    }
    return true;
}

} // namespace fake_tdjson
