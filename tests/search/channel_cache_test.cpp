// The search's cache of resolved channels: an entry serves for its age, a new
// store starts its age anew, and entries past their age leave the cache.
#include "search/channel_cache.hpp"

#include <gtest/gtest.h>

namespace chanrelay::search {
namespace {

using namespace std::chrono_literals;

class ChannelCacheTest : public ::testing::Test {
protected:
    ChannelCache::Clock::time_point now_ = ChannelCache::Clock::now();
    ChannelCache cache_{channel_cache_age, [this] { return now_; }};

    std::optional<std::int64_t> chat_of(const std::string& username) {
        auto channel = cache_.find(username);
        if (!channel) return std::nullopt;
        return channel->chat_id;
    }
};

TEST_F(ChannelCacheTest, AnEntryServesADayFromItsLastStore) {
    cache_.store("demo", {-100});
    now_ += 12h;
    cache_.store("other", {-200});
    cache_.store("demo", {-101}); // resolved anew: a day from now
    now_ += 24h - 1ms;
    EXPECT_EQ(chat_of("demo"), -101);
    EXPECT_EQ(chat_of("other"), -200);
    now_ += 1ms;
    EXPECT_EQ(chat_of("demo"), std::nullopt);
    EXPECT_EQ(chat_of("other"), std::nullopt);
}

TEST_F(ChannelCacheTest, ForgetsAChannelOnlyWhileItIsTheOneStored) {
    cache_.store("demo", {-100});
    cache_.store("other", {-200});
    cache_.forget("demo", {-100});
    EXPECT_EQ(chat_of("demo"), std::nullopt);
    // A search of the old chat failing after the username was resolved anew
    // leaves the new one alone.
    cache_.store("demo", {-101});
    cache_.forget("demo", {-100});
    EXPECT_EQ(chat_of("demo"), -101);
    EXPECT_EQ(chat_of("other"), -200);
    cache_.forget("nowhere", {-1});
    EXPECT_EQ(cache_.size(), 2u);
    // What is left still leaves at its age.
    now_ += channel_cache_age;
    EXPECT_EQ(chat_of("demo"), std::nullopt);
    EXPECT_EQ(cache_.size(), 0u);
}

TEST_F(ChannelCacheTest, UsernamesAreKeptApartExactlyAsGiven) {
    cache_.store("demo", {-100});
    cache_.store("@demo", {-300});
    EXPECT_EQ(chat_of("demo"), -100);
    EXPECT_EQ(chat_of("@demo"), -300);
    EXPECT_EQ(chat_of("Demo"), std::nullopt);
}

TEST_F(ChannelCacheTest, HoldsOnlyTheChannelsOfTheLastDay) {
    for (int i = 0; i < 1000; ++i) {
        cache_.store("c" + std::to_string(i), {-1000 - i});
        now_ += 1min;
    }
    // 1000 minutes in: everything is young.
    EXPECT_EQ(cache_.size(), 1000u);
    now_ += 24h - 500min;
    EXPECT_EQ(chat_of("c0"), std::nullopt);
    EXPECT_EQ(chat_of("c999"), -1999);
    // The first 501 stores are a day old now, and gone.
    EXPECT_EQ(cache_.size(), 499u);
    EXPECT_FALSE(cache_.contains("c500"));
    EXPECT_TRUE(cache_.contains("c501"));
}

} // namespace
} // namespace chanrelay::search
