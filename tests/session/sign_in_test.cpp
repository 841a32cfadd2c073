/*
 * Tests init_clients for a single account, driven to its end on a private io_context. The session
 * string comes from settings.auth when that is non-empty, otherwise from the 12345_session_0.txt
 * file. The string is checked by creating the client from it, connecting, and asking for the
 * current user. If any of these fails, or there is no string, a fresh client signs in on the
 * console or by QR. Its exported session is then saved with mode 0600 and the client is published
 * as state.clientStatic. A MemoryClientFactory maps known session strings to scripted clients and
 * refuses any other string. After each test, TearDown checks that no session string was ever
 * printed.
 */
#include "session/sign_in.hpp"

#include "session/qr_drawing.hpp"
#include "support/memory_client.hpp"
#include "working_directory.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

namespace chanrelay::session {
namespace {

using namespace std::chrono_literals;
using telegram::QrOutcome;
using testing::entries;
using testing::Failure;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::MemoryClient;
using testing::MemoryClientFactory;
using testing::mode_of;
using ::testing::Not;
using testing::QrWait;
using testing::read_file;
using testing::write_file;

// The name session_file_name gives for API id 12345 and account 0.
const std::string file = "12345_session_0.txt";
const std::string stored_string = "1stored-session-QUJD";
const std::string fresh_string = "1fresh-session-REVG";

class SignInTest : public testing::InWorkingDirectory {
protected:
    void SetUp() override {
        InWorkingDirectory::SetUp();
        settings.credentials = {12345, "0123456789abcdef0123456789abcdef"};
        // The proxy must reach each created client; the first parameterised test checks its
        // fields.
        settings.proxy = telegram::Proxy{telegram::ProxyType::socks5, "127.0.0.1", 1080};
        settings.client_factory = factory;
        fresh->me = telegram::User{"Ada"};
        fresh->session = fresh_string;
        stored->me = telegram::User{"Ada"};
        stored->signed_in = true;
        // Only this exact string yields the stored client; any other string is refused when the
        // client is created.
        factory->sessions[stored_string] = stored;
    }
    void TearDown() override {
        // Neither a registered string nor the fresh one may be printed to the console.
        for (const auto& [session_string, client] : factory->sessions)
            EXPECT_THAT(console.str(), Not(HasSubstr(session_string)));
        EXPECT_THAT(console.str(), Not(HasSubstr(fresh_string)));
        InWorkingDirectory::TearDown();
    }

    // Runs init_clients to its end; its failure is rethrown.
    void run(std::optional<std::chrono::milliseconds> qr_wait_limit = std::nullopt) {
        run_on(console, qr_wait_limit);
    }
    // Takes the stream as a parameter so the death test can print to std::cerr.
    void run_on(std::ostream& out, std::optional<std::chrono::milliseconds> qr_wait_limit) {
        boost::asio::io_context loop;
        std::exception_ptr failure;
        bool ended = false;
        // Passes the limit only when one was given, so the default overload is exercised too.
        boost::asio::co_spawn(loop,
                              qr_wait_limit ? init_clients(settings, state, out, *qr_wait_limit)
                                            : init_clients(settings, state, out),
                              [&](std::exception_ptr e) {
                                  failure = e;
                                  ended = true;
                              });
        loop.run();
        // A task left suspended would also let run() return; this assertion tells that apart from
        // a finished task.
        ASSERT_TRUE(ended);
        if (failure) std::rethrow_exception(failure);
    }

    // The file holds exactly the fresh string, with mode 0600 and no other directory entries, and
    // the fresh client is published.
    void expect_fresh_session_saved_and_published() {
        EXPECT_EQ(read_file(file), fresh_string);
        EXPECT_EQ(mode_of(file), 0600u);
        EXPECT_EQ(entries(), std::set<std::string>{file});
        EXPECT_EQ(state.clientStatic, fresh);
    }

    SignInSettings settings;
    SessionState state;
    std::ostringstream console;
    std::shared_ptr<MemoryClientFactory> factory = std::make_shared<MemoryClientFactory>();
    std::shared_ptr<MemoryClient> fresh = factory->fresh;
    std::shared_ptr<MemoryClient> stored = std::make_shared<MemoryClient>();
};

// --- no stored session: console sign-in ---

struct NoStoredSessionCase {
    const char* name;
    // nullopt means no file at all, or no --auth.
    std::optional<std::string> file_content;
    std::optional<std::string> auth;
};

class NoStoredSession : public SignInTest, public ::testing::WithParamInterface<NoStoredSessionCase> {};

TEST_P(NoStoredSession, SignsInOnTheConsoleTwiceAndSavesTheSession) {
    if (GetParam().file_content) write_file(file, *GetParam().file_content);
    settings.auth = GetParam().auth;
    run();
    // The console path draws no QR code, so this is the whole output.
    EXPECT_EQ(console.str(), "重新授权\n会话信息已保存: 12345_session_0.txt\n");
    ASSERT_EQ(factory->created.size(), 1u);
    const auto& created = factory->created.front();
    // The one client is created with no session string at all.
    EXPECT_EQ(created.session_string, std::nullopt);
    EXPECT_EQ(created.credentials.api_id, 12345);
    EXPECT_EQ(created.credentials.api_hash, "0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(created.proxy);
    EXPECT_EQ(created.proxy->proxy_type, telegram::ProxyType::socks5);
    EXPECT_EQ(created.proxy->proxy_host, "127.0.0.1");
    EXPECT_EQ(created.proxy->proxy_port, 1080);
    EXPECT_TRUE(fresh->connected);
    // The console sign-in is asked twice on this path; the QR path asks once.
    EXPECT_EQ(fresh->console_sign_ins, 2);
    EXPECT_EQ(fresh->qr_begins, 0);
    // No QR link is published on the console path.
    EXPECT_EQ(state.qr_login_global, "");
    expect_fresh_session_saved_and_published();
}

// An empty or white-space-only file counts as no session, and an empty --auth counts as no --auth.
INSTANTIATE_TEST_SUITE_P(Cases, NoStoredSession,
                         ::testing::Values(NoStoredSessionCase{"NoFile", std::nullopt, std::nullopt},
                                           NoStoredSessionCase{"EmptyFile", "", std::nullopt},
                                           NoStoredSessionCase{"WhiteSpaceFile", " \n\t\r\n", std::nullopt},
                                           NoStoredSessionCase{"EmptyAuthNoFile", std::nullopt, ""},
                                           NoStoredSessionCase{"EmptyAuthEmptyFile", "\n", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- a valid stored session ---

struct ValidStoredCase {
    const char* name;
    // A directory at the path would make load_session throw, so these cases show the file is not
    // read.
    std::optional<std::string> file_content; // a directory when nothing
    std::optional<std::string> auth;
    std::string expected_session_string;
    bool qr = false;
};

class ValidStoredSession : public SignInTest, public ::testing::WithParamInterface<ValidStoredCase> {};

TEST_P(ValidStoredSession, IsUsedAsItIsAndNothingIsWritten) {
    const ValidStoredCase& c = GetParam();
    if (c.file_content)
        write_file(file, *c.file_content);
    else
        std::filesystem::create_directory(file); // unreadable: proves it is not read
    // The padded string is registered too, so an --auth accepted with its spaces shows it was used
    // without trimming.
    factory->sessions[" " + stored_string + " "] = stored;
    settings.auth = c.auth;
    settings.qr = c.qr;
    run();
    // The same two lines appear whether the string came from the file or from --auth.
    EXPECT_EQ(console.str(), "会话信息已加载: 12345_session_0.txt\n当前登录用户: Ada\n");
    ASSERT_EQ(factory->created.size(), 1u);
    // File content is trimmed; --auth is passed through exactly as given.
    EXPECT_EQ(factory->created.front().session_string, c.expected_session_string);
    EXPECT_EQ(state.clientStatic, stored);
    EXPECT_TRUE(stored->connected);
    EXPECT_EQ(stored->console_sign_ins, 0);
    EXPECT_EQ(stored->qr_begins, 0);
    EXPECT_EQ(state.qr_login_global, "");
    // A valid session writes nothing; the file or directory is left as it was.
    if (c.file_content)
        EXPECT_EQ(read_file(file), *c.file_content);
    else
        EXPECT_TRUE(std::filesystem::is_directory(file));
    EXPECT_EQ(entries(), std::set<std::string>{file});
}

// An empty --auth falls back to the file, and a non-empty one wins over the file. With qr set, a
// valid session still draws no code.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidStoredSession,
    ::testing::Values(
        ValidStoredCase{"FromFile", stored_string, std::nullopt, stored_string},
        ValidStoredCase{"FromFileTrimmed", "  " + stored_string + "\n", std::nullopt, stored_string},
        ValidStoredCase{"FromFileWithEmptyAuth", stored_string + "\n", "", stored_string},
        ValidStoredCase{"FromAuthFileNotRead", std::nullopt, stored_string, stored_string},
        ValidStoredCase{"FromAuthUntrimmed", "1other", " " + stored_string + " ", " " + stored_string + " "},
        ValidStoredCase{"WithQrDrawsNoCode", stored_string, std::nullopt, stored_string, true}),
    [](const auto& info) { return std::string(info.param.name); });

// connect is called only on a client that is not already connected; a second call would fail this
// test.
TEST_F(SignInTest, StoredClientAlreadyConnectedIsNotConnectedAgain) {
    write_file(file, stored_string);
    stored->connected = true;
    stored->fail_connect = Failure{"connect called on a connected client"};
    run();
    EXPECT_EQ(console.str(), "会话信息已加载: 12345_session_0.txt\n当前登录用户: Ada\n");
    EXPECT_EQ(state.clientStatic, stored);
}

// --- an invalid stored session ---

struct InvalidStoredCase {
    const char* name;
    // spoil breaks the stored client in one way before the run.
    std::function<void(MemoryClient&)> spoil;
    std::string stored_in_file;
    std::optional<std::string> auth;
    std::string lines_before_fresh_sign_in;
};

class InvalidStoredSession : public SignInTest, public ::testing::WithParamInterface<InvalidStoredCase> {};

TEST_P(InvalidStoredSession, PrintsWhyThenSignsInAfreshAndReplacesTheFile) {
    const InvalidStoredCase& c = GetParam();
    c.spoil(*stored);
    write_file(file, c.stored_in_file);
    settings.auth = c.auth;
    run();
    EXPECT_EQ(console.str(),
              c.lines_before_fresh_sign_in + "重新授权\n会话信息已保存: 12345_session_0.txt\n");
    // Two clients are created: one from the stored string, then a fresh one with no string.
    ASSERT_EQ(factory->created.size(), 2u);
    EXPECT_EQ(factory->created[1].session_string, std::nullopt);
    // The discarded client is asked nothing more.
    EXPECT_EQ(stored->console_sign_ins, 0);
    EXPECT_EQ(stored->qr_begins, 0);
    EXPECT_EQ(fresh->console_sign_ins, 2);
    expect_fresh_session_saved_and_published();
}

const auto unspoiled = [](MemoryClient&) {};

// Refusal at create and a failed connect print no loaded line. A failed user query or a signed-out
// client prints the loaded line first, so that line comes after connecting and before the user
// query.
INSTANTIATE_TEST_SUITE_P(
    Cases, InvalidStoredSession,
    ::testing::Values(
        InvalidStoredCase{"RefusedAtCreate", unspoiled, "1unknown-session", std::nullopt,
                          "会话失效或无效: session string not accepted\n"},
        InvalidStoredCase{"ConnectFails",
                          [](MemoryClient& c) { c.fail_connect = Failure{"network is unreachable"}; },
                          stored_string, std::nullopt, "会话失效或无效: network is unreachable\n"},
        InvalidStoredCase{"UserQueryFails",
                          [](MemoryClient& c) { c.fail_get_me = Failure{"AUTH_KEY_UNREGISTERED"}; },
                          stored_string, std::nullopt,
                          "会话信息已加载: 12345_session_0.txt\n会话失效或无效: AUTH_KEY_UNREGISTERED\n"},
        InvalidStoredCase{
            "NoUser", [](MemoryClient& c) { c.signed_in = false; }, stored_string, std::nullopt,
            "会话信息已加载: 12345_session_0.txt\n会话失效或无效: no user is signed in with this "
            "session\n"},
        // The file holds a valid session, but a non-empty --auth wins.
        InvalidStoredCase{"InvalidAuth", unspoiled, stored_string, "1unknown-session",
                          "会话失效或无效: session string not accepted\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- failures that end the task ---

struct UnreadableCase {
    const char* name;
    std::function<void()> make_file;
};

class UnreadableSessionFile : public SignInTest, public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(UnreadableSessionFile, EndsTheTaskBeforeItsFirstLine) {
    GetParam().make_file();
    // The task fails before it prints, creates or publishes anything.
    EXPECT_ANY_THROW(run());
    EXPECT_EQ(console.str(), "");
    EXPECT_THAT(factory->created, IsEmpty());
    EXPECT_EQ(state.clientStatic, nullptr);
}

// A directory throws std::system_error; content that is not UTF-8 throws std::runtime_error, as in
// session_file_test.cpp.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableSessionFile,
    ::testing::Values(UnreadableCase{"Directory", [] { std::filesystem::create_directory(file); }},
                      UnreadableCase{"NotUtf8", [] { write_file(file, "1AQ\xff\xfe"); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignInTest, ExportFailureEndsTheTaskUnsavedAndUnpublished) {
    write_file(file, "1unknown-session");
    // The export after the fresh sign-in fails, so the task ends there.
    fresh->fail_export = Failure{"export failed"};
    EXPECT_ANY_THROW(run());
    EXPECT_EQ(console.str(), "会话失效或无效: session string not accepted\n重新授权\n");
    // The old content stays and no save line is printed.
    EXPECT_EQ(read_file(file), "1unknown-session");
    EXPECT_EQ(state.clientStatic, nullptr);
}

TEST_F(SignInTest, SaveFailureEndsTheTaskWithoutTheSavedLineAndUnpublished) {
    // A directory at the path makes the save fail; the unknown --auth string forces a fresh
    // sign-in that gets that far.
    std::filesystem::create_directory(file);
    settings.auth = "1unknown-session";
    EXPECT_THROW(run(), std::system_error);
    EXPECT_EQ(console.str(), "会话失效或无效: session string not accepted\n重新授权\n");
    // Only the directory remains: a failed save leaves no temporary file.
    EXPECT_EQ(entries(), std::set<std::string>{file});
    EXPECT_EQ(state.clientStatic, nullptr);
}

// --- QR sign-in ---

const std::string link1 = "tg://login?token=AQAAAABn0Lr1xQ3k-_aZb9f2Q8cYvT4s1Wm0uHk7Ej2pN3o";
const std::string link2 = "tg://login?token=AQAAAABn0Lr9renewed-_Q8cYvT4s1Wm0uHk7Ej2pN3o";
const std::string link3 = "tg://login?token=AQAAAABn0Lsthird-_aZb9f2Q8cYvT4s1Wm0uHk7Ej2p";

// The console text of one QR attempt: the drawing, the line with the link, and the scan prompt.
std::string qr_attempt(const std::string& url) {
    return draw_qr_code(url) + "二维码链接为：" + url + "\n请扫描以上二维码进行登录\n";
}

QrWait confirmed(std::chrono::milliseconds after = 0ms) {
    // The wait reports signed_in after `after`. If the limit ends it first, the failure line
    // carries "timed out" instead.
    return QrWait{QrOutcome::signed_in, "timed out", after};
}
// No outcome: the wait fails at once with `why`.
QrWait failed(std::string why) { return QrWait{std::nullopt, std::move(why), 0ms}; }

class QrSignIn : public SignInTest {
protected:
    void SetUp() override {
        SignInTest::SetUp();
        settings.qr = true;
    }
};

TEST_F(QrSignIn, ConfirmedInTheFirstAttempt) {
    fresh->qr_links = {link1};
    fresh->qr_waits = {confirmed()};
    run();
    EXPECT_EQ(console.str(), "重新授权\n" + qr_attempt(link1) + "会话信息已保存: 12345_session_0.txt\n");
    EXPECT_EQ(state.qr_login_global, link1);
    EXPECT_EQ(fresh->qr_begins, 1);
    // The default limit reaches the client as 50 s.
    EXPECT_EQ(fresh->qr_wait_limits, std::vector<std::chrono::milliseconds>{50s});
    // The console sign-in after the QR code asks nothing of a signed-in client.
    EXPECT_EQ(fresh->console_sign_ins, 1);
    expect_fresh_session_saved_and_published();
}

TEST_F(QrSignIn, ConfirmedInTheSecondAttemptDrawsTheRenewedLink) {
    fresh->qr_links = {link1, link2};
    fresh->qr_waits = {failed("the QR link was renewed"), confirmed()};
    run();
    // A failed wait prints its reason and starts a new attempt, which draws the renewed link.
    EXPECT_EQ(console.str(), "重新授权\n" + qr_attempt(link1) +
                                 "扫码等待失败，重新生成二维码: the QR link was renewed\n" +
                                 qr_attempt(link2) + "会话信息已保存: 12345_session_0.txt\n");
    // The last drawn link stays published after sign-in.
    EXPECT_EQ(state.qr_login_global, link2);
    EXPECT_EQ(fresh->qr_begins, 2);
    expect_fresh_session_saved_and_published();
}

// A 2FA account that confirms the code still needs its password, which the
// console sign-in asks for; that is no failed wait.
TEST_F(QrSignIn, PasswordNeededAfterConfirmationGoesToTheConsoleSignIn) {
    fresh->qr_links = {link1, link2};
    // password_needed goes straight to the console sign-in, so link2 is never drawn.
    fresh->qr_waits = {QrWait{QrOutcome::password_needed, "", 0ms}, confirmed()};
    run();
    EXPECT_EQ(console.str(), "重新授权\n" + qr_attempt(link1) + "会话信息已保存: 12345_session_0.txt\n");
    EXPECT_EQ(fresh->qr_begins, 1);
    EXPECT_EQ(fresh->console_sign_ins, 1);
    expect_fresh_session_saved_and_published();
}

TEST_F(QrSignIn, EachWaitIsBoundedByTheGivenLimit) {
    fresh->qr_links = {link1, link2, link3};
    fresh->qr_waits = {confirmed(10s), confirmed(10s), confirmed(0ms)};
    // A 20 ms limit cuts off the two 10 s waits; the third is confirmed at once.
    run(20ms);
    EXPECT_EQ(console.str(), "重新授权\n" + qr_attempt(link1) + "扫码等待失败，重新生成二维码: timed out\n" +
                                 qr_attempt(link2) + "扫码等待失败，重新生成二维码: timed out\n" +
                                 qr_attempt(link3) + "会话信息已保存: 12345_session_0.txt\n");
    // Each attempt's wait gets the same limit.
    EXPECT_EQ(fresh->qr_wait_limits, (std::vector<std::chrono::milliseconds>{20ms, 20ms, 20ms}));
    expect_fresh_session_saved_and_published();
}

TEST_F(QrSignIn, FailureOutsideTheWaitEndsTheTaskAndKeepsTheLastLink) {
    // Only one link is scripted, so the second begin fails; that failure happens outside a wait
    // and ends the task.
    fresh->qr_links = {link1}; // the second begin_qr_sign_in fails
    fresh->qr_waits = {failed("timed out")};
    EXPECT_ANY_THROW(run());
    EXPECT_EQ(console.str(), "重新授权\n" + qr_attempt(link1) + "扫码等待失败，重新生成二维码: timed out\n");
    // The link drawn last stays published even though the task failed.
    EXPECT_EQ(state.qr_login_global, link1);
    EXPECT_EQ(state.clientStatic, nullptr);
    // Nothing was saved.
    EXPECT_THAT(entries(), IsEmpty());
}

using QrSignInDeathTest = QrSignIn;

// The child writes its console to stderr, where the death test can read it.
// A fourth attempt would be confirmed, so only giving up after the third
// failed wait exits.
TEST_F(QrSignInDeathTest, ThreeFailedWaitsEndTheProcessWithStatusZero) {
    // An unknown stored string forces a fresh QR sign-in.
    write_file(file, "1unknown-session");
    fresh->qr_links = {link1, link2, link3, "tg://login?token=fourth"};
    fresh->qr_waits = {failed("first"), failed("second"), failed("third"), confirmed()};
    // The process must exit with status 0 and print the give-up line last, without drawing the
    // fourth code.
    EXPECT_EXIT(
        run_on(std::cerr, 50ms), ::testing::ExitedWithCode(0),
        "重新授权\n.*二维码链接为：tg://login\\?token=AQAAAABn0Lr1.*"
        "扫码等待失败，重新生成二维码: first\n.*二维码链接为：tg://login\\?token=AQAAAABn0Lr9renewed.*"
        "扫码等待失败，重新生成二维码: second\n.*二维码链接为：tg://login\\?token=AQAAAABn0Lsthird.*"
        "扫码等待失败，重新生成二维码: third\n超过最大重试次数，程序退出\n$");
    // The child ran in the same directory, so these checks show it exited without saving.
    EXPECT_EQ(read_file(file), "1unknown-session");
    EXPECT_EQ(entries(), std::set<std::string>{file});
}

} // namespace
} // namespace chanrelay::session
