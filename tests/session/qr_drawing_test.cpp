/*
 * Checks draw_qr_code's console drawing by reading its half-block characters back into a grid of
 * modules. The grid is written as a PBM image and decoded with zbarimg, as a phone would scan it;
 * that test is skipped when zbarimg is absent. Other tests check the grid's shape and quiet zone,
 * and that empty text throws.
 */
#include "session/qr_drawing.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace chanrelay::session {
namespace {

// The drawing read back as modules: true where a module is light. Each text
// line holds two rows; a character's upper and lower half are one module each.
using Modules = std::vector<std::vector<bool>>;

Modules modules_of(const std::string& drawing) {
    Modules rows;
    std::istringstream lines(drawing);
    for (std::string line; std::getline(lines, line);) {
        std::vector<bool> top, bottom;
        for (std::size_t i = 0; i < line.size();) {
            // A space is one byte and stands for two dark modules; the drawing marks only light
            // modules with a glyph.
            if (line[i] == ' ') {
                top.push_back(false), bottom.push_back(false);
                ++i;
                continue;
            }
            // Each block glyph is a three-byte UTF-8 sequence, so it is compared three bytes at a
            // time.
            std::string glyph = line.substr(i, 3);
            if (glyph == "█")
                top.push_back(true), bottom.push_back(true);
            else if (glyph == "▀")
                top.push_back(true), bottom.push_back(false);
            else if (glyph == "▄")
                top.push_back(false), bottom.push_back(true);
            else
                throw std::runtime_error("unexpected character in the drawing: " + line.substr(i));
            // Skips the whole three-byte glyph.
            i += 3;
        }
        // Each text line yields two module rows, its upper halves and then its lower halves.
        rows.push_back(top);
        rows.push_back(bottom);
    }
    return rows;
}

// A plain PBM image of the modules, `scale` pixels per module, dark as black.
void write_pbm(const Modules& modules, int scale, const std::string& path) {
    std::ofstream out(path);
    // PBM header: "P1", then width and height in pixels. front() needs at least one row, which
    // every drawing parsed here has.
    out << "P1\n" << modules.front().size() * scale << ' ' << modules.size() * scale << '\n';
    for (const auto& row : modules)
        for (int repeat = 0; repeat < scale; ++repeat) {
            for (bool light : row)
                for (int k = 0; k < scale; ++k)
                    out << (light ? "0 " : "1 ");
            out << '\n';
        }
}

std::string run_zbarimg(const std::string& image) {
    // --raw prints only the decoded text. The path is single-quoted for the shell, and stderr is
    // discarded.
    std::string command = "zbarimg --quiet --raw '" + image + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    // If popen fails, an empty result makes the comparison with the text fail.
    if (!pipe) return {};
    std::string output;
    std::array<char, 4096> buffer;
    for (std::size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;)
        output.append(buffer.data(), got);
    ::pclose(pipe);
    // Drops the one newline zbarimg ends its output with, so the result compares equal to the
    // text.
    if (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

// `command -v` exits 0 only when zbarimg is on PATH.
bool have_zbarimg() { return std::system("command -v zbarimg >/dev/null 2>&1") == 0; }

class QrDrawingDecodes : public ::testing::TestWithParam<std::string> {};

// What a phone would do: take a picture of the drawing and decode it.
TEST_P(QrDrawingDecodes, BackToExactlyTheText) {
    if (!have_zbarimg()) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
    const std::string& text = GetParam();
    // The pid in the name keeps runs in separate processes from sharing one image file.
    std::string image =
        (std::filesystem::temp_directory_path() / ("chanrelay-qr-" + std::to_string(::getpid()) + ".pbm"))
            .string();
    // Four pixels per module give the decoder more than one pixel per module.
    write_pbm(modules_of(draw_qr_code(text)), 4, image);
    std::string decoded = run_zbarimg(image);
    // Removed before the check, so a failing expectation leaves no file behind.
    std::filesystem::remove(image);
    EXPECT_EQ(decoded, text);
}

// Short, typical, URL-escaped and 400-character links, so the last one needs a larger QR version.
INSTANTIATE_TEST_SUITE_P(Links, QrDrawingDecodes,
                         ::testing::Values("tg://login?token=AQID",
                                           "tg://login?token=AQAAAABn0Lr1xQ3k-_aZb9f2Q8cYvT4s1Wm0uHk7Ej2pN3o",
                                           "https://example.org/a?b=1&c=%20x#frag",
                                           "tg://login?token=" + std::string(400, 'x') + "-_end"));

TEST(QrDrawing, HasAQuietZoneOfFourLightModulesAroundTheCode) {
    Modules modules = modules_of(draw_qr_code("tg://login?token=AQID"));
    // Every row must be as wide as the first, so the grid is rectangular.
    const std::size_t width = modules.front().size();
    for (const auto& row : modules)
        ASSERT_EQ(row.size(), width);
    // An odd number of rows: the last line's lower half lies outside, blank.
    ASSERT_EQ(width % 2, 1u);
    // A QR side plus eight quiet modules is odd, so the drawing needs one extra padding row.
    // Example: 21 modules plus 8 give 29, drawn as 15 lines, which is 30 rows, 29 + 1.
    ASSERT_EQ(modules.size(), width + 1);
    // The padding row is drawn as spaces, so it reads as dark, not as part of the light quiet
    // zone.
    for (bool light : modules.back())
        EXPECT_FALSE(light);
    // Without the padding row the grid is square, width by width.
    modules.pop_back();

    // The cast turns vector<bool>'s element proxy into a plain bool.
    auto light_at = [&](std::size_t x, std::size_t y) { return static_cast<bool>(modules[y][x]); };
    // Checks the four outermost modules on every side of the square.
    for (std::size_t i = 0; i < width; ++i)
        for (std::size_t edge = 0; edge < 4; ++edge) {
            EXPECT_TRUE(light_at(i, edge)) << "top, column " << i;
            EXPECT_TRUE(light_at(i, width - 1 - edge)) << "bottom, column " << i;
            EXPECT_TRUE(light_at(edge, i)) << "left, row " << i;
            EXPECT_TRUE(light_at(width - 1 - edge, i)) << "right, row " << i;
        }
    // The finder patterns' dark corners sit right inside the quiet zone.
    EXPECT_FALSE(light_at(4, 4));
    EXPECT_FALSE(light_at(width - 5, 4));
    EXPECT_FALSE(light_at(4, width - 5));
}

// An empty string is refused with std::system_error.
TEST(QrDrawing, EmptyTextCannotBeEncoded) { EXPECT_THROW(draw_qr_code(""), std::system_error); }

} // namespace
} // namespace chanrelay::session
