/*
 * Checks qr_svg against the console drawing of the same text. Both are read back into a grid of
 * dark modules: the SVG from its square viewBox and a path made of one-module-high rectangles, and
 * the drawing from its half blocks, inverted because it draws light modules. The tests also check
 * the white background square, the pixel width as modules times the module size, the four-module
 * quiet zone, scaling, and that empty text throws.
 */
#include "session/qr_svg.hpp"

#include "session/qr_drawing.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace chanrelay::session {
namespace {

using Modules = std::vector<std::vector<bool>>; // true where dark

// The SVG read back as modules: its square's side from the viewBox, and each
// "M x y h run v1 h -run z" rectangle of its path as dark modules.
Modules modules_of_svg(const std::string& svg) {
    std::smatch view;
    // The viewBox is in modules and must be square; its side sizes the grid.
    if (!std::regex_search(svg, view, std::regex(R"re(viewBox="0 0 (\d+) (\d+)")re")) || view[1] != view[2])
        throw std::runtime_error("no square viewBox in " + svg);
    const int size = std::stoi(view[1]);
    Modules modules(size, std::vector<bool>(size, false));
    std::smatch path;
    // All dark modules must sit in one black path.
    if (!std::regex_search(svg, path, std::regex(R"re(<path fill="#000" d="([^"]*)")re")))
        throw std::runtime_error("no path in " + svg);
    const std::string d = path[1];
    // Each rectangle moves to x y, runs right, goes down one and runs back. Example: "M4
    // 4h7v1h-7z" marks row 4, columns 4 to 10.
    const std::regex rectangle(R"(M(\d+) (\d+)h(\d+)v1h-(\d+)z)");
    std::size_t covered = 0;
    for (auto it = std::sregex_iterator(d.begin(), d.end(), rectangle); it != std::sregex_iterator(); ++it) {
        const auto& m = *it;
        int x = std::stoi(m[1]), y = std::stoi(m[2]), run = std::stoi(m[3]);
        // The run back must equal the run out, or the shape is not a closed rectangle.
        EXPECT_EQ(m[3], m[4]);
        for (int i = 0; i < run; ++i)
            modules.at(y).at(x + i) = true;
        // The matches do not overlap, so their lengths add up to the path's length only if nothing
        // else sits between rectangles.
        covered += m.length();
    }
    EXPECT_EQ(covered, d.size()) << "the path holds something other than rectangles: " << d;
    return modules;
}

// The console drawing read back as modules (half blocks, light drawn).
Modules modules_of_drawing(const std::string& drawing) {
    Modules rows;
    std::istringstream lines(drawing);
    for (std::string line; std::getline(lines, line);) {
        std::vector<bool> top, bottom;
        for (std::size_t i = 0; i < line.size();) {
            // A space is one byte, a glyph three. A glyph's absent half is a dark module, so a
            // space gives two dark modules.
            bool blank = line[i] == ' ';
            std::string glyph = blank ? " " : line.substr(i, 3);
            top.push_back(!(glyph == "█" || glyph == "▀"));
            bottom.push_back(!(glyph == "█" || glyph == "▄"));
            i += blank ? 1 : 3;
        }
        rows.push_back(top);
        rows.push_back(bottom);
    }
    // The module count per side is odd, so the last line's lower half is padding.
    rows.pop_back(); // the lower half of the last line lies outside the code
    return rows;
}

class QrSvgMatchesTheConsole : public ::testing::TestWithParam<std::string> {};

TEST_P(QrSvgMatchesTheConsole, ModuleForModule) {
    const std::string svg = qr_svg(GetParam());
    Modules from_svg = modules_of_svg(svg);
    // Both renderings must agree module for module.
    EXPECT_EQ(from_svg, modules_of_drawing(draw_qr_code(GetParam())));
    // A white square under the modules, so the code reads on any page colour.
    const int size = static_cast<int>(from_svg.size());
    // The background square has the grid's side in viewBox units.
    EXPECT_NE(svg.find(R"(<rect width=")" + std::to_string(size) + R"(" height=")" + std::to_string(size) +
                       R"(" fill="#fff"/>)"),
              std::string::npos);
    // With no module size given, each module is 8 pixels wide.
    EXPECT_NE(svg.find(R"(width=")" + std::to_string(size * 8) + '"'), std::string::npos);
    for (int i = 0; i < size; ++i)
        for (int edge = 0; edge < 4; ++edge) {
            // No dark module lies in the four outermost rows or columns.
            EXPECT_FALSE(from_svg[edge][i] || from_svg[size - 1 - edge][i] || from_svg[i][edge] ||
                         from_svg[i][size - 1 - edge])
                << "quiet zone at " << i << ", " << edge;
        }
}

INSTANTIATE_TEST_SUITE_P(Links, QrSvgMatchesTheConsole,
                         ::testing::Values("tg://login?token=AQID",
                                           "tg://login?token=AQAAAABn0Lr1xQ3k-_aZb9f2Q8cYvT4s1Wm0uHk7Ej2pN3o",
                                           "https://example.org/a?b=1&c=<x>\"#frag",
                                           "tg://login?token=" + std::string(400, 'x') + "-_end"));

// The module size changes only the pixel width, never the modules: side × 2 pixels for one image,
// side × 10 for the other.
TEST(QrSvg, ScalesByTheModuleSize) {
    std::string small = qr_svg("tg://login?token=AQID", 2);
    std::string large = qr_svg("tg://login?token=AQID", 10);
    Modules modules = modules_of_svg(small);
    EXPECT_EQ(modules, modules_of_svg(large));
    const auto side = modules.size();
    EXPECT_NE(small.find("width=\"" + std::to_string(side * 2) + '"'), std::string::npos) << small;
    EXPECT_NE(large.find("width=\"" + std::to_string(side * 10) + '"'), std::string::npos) << large;
}

// Empty text is refused with std::system_error, as with draw_qr_code.
TEST(QrSvg, EmptyTextCannotBeEncoded) { EXPECT_THROW(qr_svg(""), std::system_error); }

} // namespace
} // namespace chanrelay::session
