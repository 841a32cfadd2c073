/*
 * Feeds an spdlog logger whose only sink is RecentRecords and checks that only warning and above
 * are kept, with their level names, formatted text and a wall-clock time in milliseconds, and that
 * the oldest records fall out past the capacity.
 */
#include "common/recent_records.hpp"

#include <gtest/gtest.h>
#include <spdlog/logger.h>

namespace chanrelay {
namespace {

TEST(RecentRecords, KeepsTheLastHundredAtWarningAndAbove) {
    auto sink = std::make_shared<RecentRecords>();
    spdlog::logger logger("test", sink);
    logger.set_level(spdlog::level::debug);
    logger.info("not kept");
    logger.debug("not kept either");
    logger.warn("first");
    logger.error("second {}", 2);
    ASSERT_EQ(sink->records().size(), 2u);
    EXPECT_EQ(sink->records()[0].level, "WARNING");
    EXPECT_EQ(sink->records()[0].message, "first");
    EXPECT_EQ(sink->records()[1].level, "ERROR");
    EXPECT_EQ(sink->records()[1].message, "second 2");
    EXPECT_GT(sink->records()[1].unix_ms, 1'700'000'000'000);

    // With the two records kept earlier, 152 are logged in all; a capacity of 100 keeps only
    // records 50 to 149 and drops both earlier ones.
    for (int i = 0; i < 150; ++i)
        logger.critical("record {}", i);
    const auto kept = sink->records();
    ASSERT_EQ(kept.size(), RecentRecords::capacity);
    EXPECT_EQ(kept.front().message, "record 50");
    EXPECT_EQ(kept.back().message, "record 149");
    EXPECT_EQ(kept.back().level, "CRITICAL");
}

} // namespace
} // namespace chanrelay
