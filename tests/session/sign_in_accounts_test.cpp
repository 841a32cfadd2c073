/*
 * Tests init_clients with settings.accounts above one. Account 0 signs in as a single account
 * would, through client_factory. Each further account k gets its client from account_factory(k),
 * and its console lines are prefixed "account k: ". Every account has its own MemoryClientFactory
 * and its own session file, 12345_session_k.txt. The accounts that sign in end up in state.pool,
 * which is published as clientStatic; an account whose sign-in fails is left out and the next one
 * is tried.
 */
#include "session/sign_in.hpp"

#include "support/memory_client.hpp"
#include "working_directory.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace chanrelay::session {
namespace {

using ::testing::HasSubstr;
using testing::MemoryClient;
using testing::MemoryClientFactory;
using testing::QrWait;
using testing::read_file;
using testing::write_file;

// Three accounts, each with a factory of its own: account 1 has a stored
// session, account 2 signs in anew.
class SignInAccountsTest : public testing::InWorkingDirectory {
protected:
    void SetUp() override {
        InWorkingDirectory::SetUp();
        settings.credentials = {12345, "0123456789abcdef0123456789abcdef"};
        settings.accounts = 3;
        for (int k = 0; k < 3; ++k) {
            factories.push_back(std::make_shared<MemoryClientFactory>());
            // Each factory's fresh client has its own name and session string, so the saved files
            // show which account saved what.
            factories[k]->fresh->me = telegram::User{"fresh " + std::to_string(k)};
            factories[k]->fresh->session = "1fresh-" + std::to_string(k);
        }
        auto stored = std::make_shared<MemoryClient>();
        stored->signed_in = true;
        stored->me = telegram::User{"Bob"};
        // Only the string written to account 1's file maps to a signed-in client, so only account
        // 1 loads a stored session.
        factories[1]->sessions["1stored-1"] = stored;
        write_file("12345_session_1.txt", "1stored-1");
        // Account 0 uses client_factory; account_factory(0) would give the same factory.
        settings.client_factory = factories[0];
        settings.account_factory = [this](int k) { return factories[k]; };
    }

    void run() {
        boost::asio::io_context loop;
        std::exception_ptr failure;
        // A 50 ms QR wait limit keeps the QR case short.
        boost::asio::co_spawn(loop, init_clients(settings, state, console, std::chrono::milliseconds(50)),
                              [&](std::exception_ptr e) { failure = e; });
        // run() returns once the loop has no more work, which here means the task has ended.
        loop.run();
        if (failure) std::rethrow_exception(failure);
    }

    SignInSettings settings;
    SessionState state;
    std::ostringstream console;
    std::vector<std::shared_ptr<MemoryClientFactory>> factories;
};

TEST_F(SignInAccountsTest, AccountZeroAsAloneThenEachFurtherAccountNamedJoinsThePool) {
    run();
    EXPECT_EQ(console.str(), "重新授权\n会话信息已保存: 12345_session_0.txt\n"
                             "account 1: 会话信息已加载: 12345_session_1.txt\naccount 1: 当前登录用户: Bob\n"
                             "account 2: 重新授权\naccount 2: 会话信息已保存: 12345_session_2.txt\n");
    // Each account's session lands in its own indexed file; account 1's stored file is left as it
    // was.
    EXPECT_EQ(read_file("12345_session_0.txt"), "1fresh-0");
    EXPECT_EQ(read_file("12345_session_1.txt"), "1stored-1");
    EXPECT_EQ(read_file("12345_session_2.txt"), "1fresh-2");
    ASSERT_TRUE(state.pool);
    // The pool itself is what gets published.
    EXPECT_EQ(state.clientStatic, state.pool);
    std::vector<int> indexes;
    for (const auto& account : state.pool->accounts())
        indexes.push_back(account.index);
    // Accounts join the pool in index order.
    EXPECT_EQ(indexes, (std::vector<int>{0, 1, 2}));
    // Each account's client came from its own factory.
    for (const auto& factory : factories)
        EXPECT_EQ(factory->created.size(), 1u);
}

TEST_F(SignInAccountsTest, AFurtherAccountThatFailsIsLeftOutAndTheNextStillSignsIn) {
    // With no mapping, account 1's stored string is refused at create, and its fresh sign-in then
    // fails when exporting.
    factories[1]->sessions.clear(); // its stored session is refused: a fresh sign-in, which fails
    factories[1]->fresh->fail_export = testing::Failure{"disk full"};
    run();
    // Account 2 starts right after account 1's failed attempt, with no save line for account 1 in
    // between.
    EXPECT_THAT(console.str(), HasSubstr("account 1: 会话失效或无效: session string not accepted\n"
                                         "account 1: 重新授权\naccount 2: 重新授权\n"));
    std::vector<int> indexes;
    for (const auto& account : state.pool->accounts())
        indexes.push_back(account.index);
    // Account 1 is missing from the pool.
    EXPECT_EQ(indexes, (std::vector<int>{0, 2}));
}

TEST_F(SignInAccountsTest, AFurtherAccountsUnscannedQrCodesLeaveItOutWithoutEndingTheProcess) {
    settings.qr = true;
    settings.accounts = 2;
    // An empty file counts as no session, so account 0 signs in fresh by QR and is confirmed on
    // its first code.
    write_file("12345_session_0.txt", "");
    factories[0]->fresh->qr_links = {"tg://login?token=zero"};
    factories[0]->fresh->qr_waits = {QrWait{telegram::QrOutcome::signed_in}};
    factories[1]->sessions.clear();
    factories[1]->fresh->qr_links = {"tg://login?token=a", "tg://login?token=b", "tg://login?token=c"};
    // Three unconfirmed waits for account 1's three codes.
    factories[1]->fresh->qr_waits = {QrWait{}, QrWait{}, QrWait{}};
    // For a single account, three failed waits end the process (see sign_in_test.cpp); for a
    // further account, run() simply returns.
    run(); // returns: the process goes on
    EXPECT_EQ(console.str().find("超过最大重试次数"), std::string::npos);
    // All three codes were drawn, the last one being c.
    EXPECT_THAT(console.str(), HasSubstr("account 1: 二维码链接为：tg://login?token=c\n"));
    EXPECT_EQ(factories[1]->fresh->qr_begins, 3);
    // Once account 1 is given up, no account's code is shown as pending.
    EXPECT_FALSE(state.qr_account); // no code is pending any more
    // Only account 0 signed in.
    EXPECT_EQ(state.pool->accounts().size(), 1u);
}

} // namespace
} // namespace chanrelay::session
