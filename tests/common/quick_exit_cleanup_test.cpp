/*
 * Uses death tests to check that a QuickExitCleanup still in scope runs its undo when the process
 * ends through std::quick_exit, and that one already destroyed, or whose factory threw, runs
 * nothing. Each test writes a file named after itself, the child exits with code 3, and the parent
 * then checks whether the file is still there.
 */
#include "common/quick_exit_cleanup.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace chanrelay {
namespace {

namespace fs = std::filesystem;

class QuickExitCleanupTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = fs::temp_directory_path() /
               ("quick-exit-cleanup-" +
                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::ofstream(path) << "kept";
    }
    void TearDown() override { fs::remove(path); }

    // Ends the process (a death test's child) with the file's undo kept,
    // forgotten, or failed to make, as `how` says.
    [[noreturn]] void quick_exit_with(const std::string& how) const {
        // remove is a factory that returns the undo; the undo captures the path by value, so it
        // does not depend on the fixture object once the child is exiting.
        const auto remove = [this] { return [file = path] { fs::remove(file); }; };
        if (how == "kept") {
            const QuickExitCleanup kept(remove);
            std::quick_exit(3);
        }
        if (how == "forgotten") {
            { const QuickExitCleanup forgotten(remove); }
            std::quick_exit(3);
        }
        // The factory throws, so no cleanup is registered and the file must stay.
        try {
            const QuickExitCleanup failed([]() -> QuickExitCleanup::Undo { throw std::runtime_error("no"); });
        } catch (const std::runtime_error&) {}
        std::quick_exit(3);
    }

    fs::path path;
};

TEST_F(QuickExitCleanupTest, AQuickExitUndoesWhatIsStillKept) {
    EXPECT_EXIT(quick_exit_with("kept"), ::testing::ExitedWithCode(3), "");
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(QuickExitCleanupTest, WhatTheScopeForgotOrFailedToMakeIsLeftAlone) {
    EXPECT_EXIT(quick_exit_with("forgotten"), ::testing::ExitedWithCode(3), "");
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EXIT(quick_exit_with("failed"), ::testing::ExitedWithCode(3), "");
    EXPECT_TRUE(fs::exists(path));
}

} // namespace
} // namespace chanrelay
