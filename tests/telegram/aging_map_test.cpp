#include "telegram/aging_map.hpp"

#include <gtest/gtest.h>

#include <string>

namespace chanrelay::telegram {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(AgingMap, AnEntryServesForItsAgeFromItsLastNote) {
    AgingMap<std::string, int> map(10s);
    const auto start = Clock::now();
    map.note("a", 1, start);
    EXPECT_EQ(*map.find("a", start + 9s), 1);
    EXPECT_EQ(map.noted("a", start + 9s), start);
    EXPECT_FALSE(map.find("a", start + 10s));
    EXPECT_FALSE(map.contains("a", start + 10s));
    EXPECT_FALSE(map.noted("a", start + 10s));
    map.note("a", 2, start + 5s); // noted again: its age starts over
    EXPECT_EQ(*map.find("a", start + 14s), 2);
    map.erase("a");
    EXPECT_FALSE(map.contains("a", start + 6s));
}

// Callers naming ever new keys: the map holds about twice what is fresh,
// not everything ever named.
TEST(AgingMap, StaleEntriesAreSweptAsTheMapGrows) {
    AgingMap<int, int> map(10s);
    auto now = Clock::now();
    std::size_t most = 0;
    for (int key = 0; key < 100000; ++key) {
        if (key % 100 == 0) now += 1s; // 100 new keys a second, 1000 fresh at a time
        map.note(key, key, now);
        most = std::max(most, map.size());
    }
    EXPECT_LE(most, 2 * 1000u + 100u);
    for (int key = 99000; key < 100000; ++key)
        EXPECT_TRUE(map.contains(key, now)) << key;
}

} // namespace
} // namespace chanrelay::telegram
