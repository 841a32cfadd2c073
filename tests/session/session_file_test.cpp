/*
 * Tests session_file.hpp: the file name built from the API id and account index, load_session, and
 * save_session. load_session trims white space and yields nullopt for a missing file. It throws
 * for a directory, an unreadable file or content that is not UTF-8. save_session writes with mode
 * 0600 by renaming a new file over the old one. The fixtures run inside InWorkingDirectory, so
 * entries() lists exactly what these calls leave in the directory.
 */
#include "session/session_file.hpp"

#include "working_directory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace chanrelay::session {
namespace {

using testing::entries;
using ::testing::HasSubstr;
using testing::InWorkingDirectory;
using testing::mode_of;
using testing::read_file;
using testing::write_file;

const std::string file = "12345_session_0.txt";

TEST(SessionFileName, IsTheApiIdInDecimalThenTheFixedSuffix) {
    // The index defaults to 0; for example, 12345 with index 15 gives "12345_session_15.txt".
    EXPECT_EQ(session_file_name(12345), "12345_session_0.txt");
    EXPECT_EQ(session_file_name(7), "7_session_0.txt");
    EXPECT_EQ(session_file_name(7, 0), "7_session_0.txt");
    EXPECT_EQ(session_file_name(12345, 15), "12345_session_15.txt");
}

class LoadSession : public InWorkingDirectory {};

// A missing file is nullopt, unlike an empty file, which loads as "".
TEST_F(LoadSession, MissingFileIsNoSession) { EXPECT_EQ(load_session(file), std::nullopt); }

struct TrimCase {
    const char* name;
    std::string content;
    std::string loaded;
};

class LoadSessionTrims : public LoadSession, public ::testing::WithParamInterface<TrimCase> {};

TEST_P(LoadSessionTrims, GivesTheContentWithoutSurroundingWhiteSpace) {
    write_file(file, GetParam().content);
    EXPECT_EQ(load_session(file), GetParam().loaded);
}

// Every ASCII white-space character is trimmed from both ends, inner spaces stay, and multi-byte
// UTF-8 text is kept as it is.
INSTANTIATE_TEST_SUITE_P(
    Contents, LoadSessionTrims,
    ::testing::Values(TrimCase{"Empty", "", ""}, TrimCase{"WhiteSpaceOnly", " \n\t\r\n\v\f ", ""},
                      TrimCase{"TrailingLineEnd", "1AQID-_x\n", "1AQID-_x"},
                      TrimCase{"TrailingCrLf", "1AQID-_x\r\n", "1AQID-_x"},
                      TrimCase{"SurroundedBySpaces", "  \t1AQID-_x  ", "1AQID-_x"},
                      TrimCase{"InnerSpacesKept", " 1AQ ID \n", "1AQ ID"},
                      TrimCase{"Exact", "1AQID-_x==", "1AQID-_x=="},
                      TrimCase{"Utf8Text", "\xe4\xbc\x9a\xe8\xaf\x9d\n", "\xe4\xbc\x9a\xe8\xaf\x9d"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoadSession, DirectoryOfThatNameThrows) {
    std::filesystem::create_directory(file);
    // A directory at the path makes the read fail with std::system_error.
    EXPECT_THROW(load_session(file), std::system_error);
}

TEST_F(LoadSession, UnreadableFileThrows) {
    // Root ignores file mode bits, so the test could not fail the read.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads a file whatever its mode";
    write_file(file, "1AQID");
    ::chmod(file.c_str(), 0);
    EXPECT_THROW(load_session(file), std::system_error);
}

TEST_F(LoadSession, ContentThatIsNotUtf8Throws) {
    // A stray 0xff, a truncated lead byte, an overlong encoding, an encoded surrogate, and a code
    // point above U+10FFFF.
    for (std::string bad : {"1AQ\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
        write_file(file, bad);
        // std::system_error derives from std::runtime_error, so either kind satisfies this check.
        EXPECT_THROW(load_session(file), std::runtime_error) << ::testing::PrintToString(bad);
    }
}

class SaveSession : public InWorkingDirectory {};

TEST_F(SaveSession, WritesExactlyTheStringOwnerOnlyAndNothingElse) {
    save_session(file, "1AQID-_x");
    EXPECT_EQ(read_file(file), "1AQID-_x");
    EXPECT_EQ(mode_of(file), 0600u);
    // Only the file itself remains, so no temporary file is left next to it.
    EXPECT_EQ(entries(), std::set<std::string>{file});
    EXPECT_EQ(load_session(file), "1AQID-_x");
}

TEST_F(SaveSession, ModeIsOwnerReadWriteWhateverTheUmask) {
    // A umask of 0277 would strip the owner's write bit, so an exact 0600 shows the mode is set
    // explicitly.
    mode_t previous = ::umask(0277);
    save_session(file, "1AQID");
    ::umask(previous);
    EXPECT_EQ(mode_of(file), 0600u);
}

TEST_F(SaveSession, ReplacesAnOlderLongerFileWhole) {
    write_file(file, "1an-older-and-much-longer-session-string\n");
    ::chmod(file.c_str(), 0644);
    save_session(file, "1new");
    EXPECT_EQ(read_file(file), "1new");
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(entries(), std::set<std::string>{file});
}

// A link to the old file keeps the old content: the new content went into a
// new file renamed over the name, not into the old file, so no moment had a
// half-written session file.
TEST_F(SaveSession, ReplacesByRenamingANewFileOverTheOldOne) {
    write_file(file, "1old");
    // The hard link shares the old file's inode, so it shows whether that inode was written in
    // place.
    std::filesystem::create_hard_link(file, "old-link");
    save_session(file, "1new");
    // The link still reads the old content, so the new content went into a different inode.
    EXPECT_EQ(read_file("old-link"), "1old");
    EXPECT_EQ(read_file(file), "1new");
    EXPECT_EQ(entries(), (std::set<std::string>{file, "old-link"}));
}

TEST_F(SaveSession, FailureThrowsAndLeavesNoNewFileBehind) {
    // A directory at the target makes the save fail.
    std::filesystem::create_directory(file);
    try {
        save_session(file, "1AQID");
        FAIL() << "saving over a directory succeeded";
    } catch (const std::system_error& error) { EXPECT_THAT(error.what(), HasSubstr(file)); }
    // Only the directory remains: no temporary file was left, and the directory was not replaced.
    EXPECT_EQ(entries(), std::set<std::string>{file});
    EXPECT_TRUE(std::filesystem::is_directory(file));
}

} // namespace
} // namespace chanrelay::session
