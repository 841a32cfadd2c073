/*
 * Tests SearchStore directly, passing the time to store and find instead of reading a clock, so
 * expiry is checked at exact instants after t0. A key is channel username, keyword and count, all
 * compared exactly; values are shared, immutable record lists. The store tracks an entry count and
 * a byte total from entry_bytes, and stays within a byte bound by dropping the oldest entries
 * first.
 */
#include "search/search_store.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace chanrelay::search {
namespace {

using namespace std::chrono_literals;
using Clock = SearchStore::Clock;

const Clock::time_point t0 = Clock::now();

// rendering is assigned before text takes the string by move, so both fields hold the same text.
Records records_of(std::string text, std::int64_t id = 1) {
    telegram::MessageRecord record;
    record.id = id;
    record.rendering = text;
    record.text = std::move(text);
    return std::make_shared<const std::vector<telegram::MessageRecord>>(std::vector{record});
}

// A change of case, a leading space, an "@" prefix, a trailing space or a different count each
// miss.
TEST(SearchStore, FindsOnlyTheExactKey) {
    SearchStore store(60s, 1 << 20);
    const SearchKey stored{"demo", "Film", 4};
    store.store(stored, records_of("x"), t0);
    struct Case {
        SearchKey key;
        bool found;
    };
    for (const auto& c : std::vector<Case>{{{"demo", "Film", 4}, true},
                                           {{"Demo", "Film", 4}, false},
                                           {{" demo", "Film", 4}, false},
                                           {{"@demo", "Film", 4}, false},
                                           {{"demo", "Film ", 4}, false},
                                           {{"demo", " Film", 4}, false},
                                           {{"demo", "film", 4}, false},
                                           {{"demo", "Film", 5}, false},
                                           {{"demo", "Film", -4}, false},
                                           // The parts do not run into each other.
                                           {{"demoF", "ilm", 4}, false},
                                           {{"", "demoFilm", 4}, false}})
        EXPECT_EQ(store.find(c.key, t0 + 1s) != nullptr, c.found)
            << "'" << c.key.channelUsername << "' '" << c.key.keyword << "' " << c.key.count;
    EXPECT_EQ(store.find(stored, t0)->front().text, "x");
}

// At 10s minus 1ns "a" is found, but at exactly 10s it is gone, so an entry lives from its store
// time up to, but not including, store time plus ttl.
TEST(SearchStore, EntriesExpireAfterTheTtl) {
    SearchStore store(10s, 1 << 20);
    store.store({"a", "k", 4}, records_of("first"), t0);
    store.store({"b", "k", 4}, records_of("second"), t0 + 5s);
    EXPECT_TRUE(store.find({"a", "k", 4}, t0 + 10s - 1ns));
    EXPECT_FALSE(store.find({"a", "k", 4}, t0 + 10s));
    EXPECT_TRUE(store.find({"b", "k", 4}, t0 + 10s));
    // The find that missed "a" also removed it, dropping size to 1; at 15s "b" goes the same way,
    // leaving size and bytes at zero.
    EXPECT_EQ(store.size(), 1u);
    EXPECT_FALSE(store.find({"b", "k", 4}, t0 + 15s));
    EXPECT_EQ(store.size(), 0u);
    EXPECT_EQ(store.bytes(), 0u);
    // Stored anew after expiring, it lives for a full ttl again.
    store.store({"a", "k", 4}, records_of("third"), t0 + 20s);
    EXPECT_EQ(store.find({"a", "k", 4}, t0 + 29s)->front().text, "third");
}

TEST(SearchStore, ATtlBeyondTheClockNeverExpires) {
    // Store time plus this ttl lies past the clock's range, yet the entry is still found 1ns
    // before the clock's maximum.
    SearchStore store(std::chrono::seconds(std::numeric_limits<std::int64_t>::max()), 1 << 20);
    store.store({"a", "k", 4}, records_of("x"), t0);
    EXPECT_TRUE(store.find({"a", "k", 4}, Clock::time_point::max() - 1ns));
}

TEST(SearchStore, StaysWithinItsBoundDroppingTheOldestFirst) {
    const SearchKey probe{"c0", "k", 4};
    // one is the byte cost of a single 1000-character entry; the bound holds exactly three of
    // them.
    const std::size_t one = entry_bytes(probe, *records_of(std::string(1000, 'x')));
    SearchStore store(60s, 3 * one);
    for (int i = 0; i < 5; ++i) {
        store.store({"c" + std::to_string(i), "k", 4}, records_of(std::string(1000, 'x')), t0 + i * 1s);
        EXPECT_LE(store.bytes(), 3 * one);
    }
    EXPECT_EQ(store.size(), 3u);
    EXPECT_EQ(store.bytes(), 3 * one);
    // Storing c3 dropped c0, and storing c4 dropped c1, so c2 to c4 remain.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(store.find({"c" + std::to_string(i), "k", 4}, t0 + 6s) != nullptr, i >= 2) << i;
    // One big entry makes room by dropping as many of the oldest as it needs.
    store.store({"big", "k", 4}, records_of(std::string(1500, 'x')), t0 + 7s);
    EXPECT_FALSE(store.find({"c2", "k", 4}, t0 + 7s));
    EXPECT_FALSE(store.find({"c3", "k", 4}, t0 + 7s));
    EXPECT_TRUE(store.find({"c4", "k", 4}, t0 + 7s));
    EXPECT_TRUE(store.find({"big", "k", 4}, t0 + 7s));
    // Records bigger than the whole bound are not kept, and evict nothing.
    store.store({"huge", "k", 4}, records_of(std::string(4 * one, 'x')), t0 + 8s);
    EXPECT_FALSE(store.find({"huge", "k", 4}, t0 + 8s));
    EXPECT_EQ(store.size(), 2u);
}

TEST(SearchStore, CountsWhatTheRecordsHold) {
    const SearchKey key{"demo", "k", 4};
    auto small = entry_bytes(key, *records_of("x"));
    // A 10000-character text counts at least about twice, once for text and once for rendering; a
    // 5000-character keyword adds at least about its length.
    EXPECT_GE(entry_bytes(key, *records_of(std::string(10000, 'x'))), small + 2 * 10000 - 64);
    EXPECT_GE(entry_bytes({"demo", std::string(5000, 'k'), 4}, *records_of("x")), small + 5000 - 32);
    SearchStore store(60s, 1 << 20);
    store.store(key, records_of("x"), t0);
    EXPECT_EQ(store.bytes(), small);
    // Storing a key again replaces its entry.
    store.store(key, records_of(std::string(100, 'y')), t0 + 1s);
    EXPECT_EQ(store.size(), 1u);
    EXPECT_EQ(store.bytes(), entry_bytes(key, *records_of(std::string(100, 'y'))));
}

} // namespace
} // namespace chanrelay::search
