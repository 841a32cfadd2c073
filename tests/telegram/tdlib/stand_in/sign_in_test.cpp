#include "stand_in.hpp"

#include "telegram/tdlib/tdlib_factory.hpp"

#include <gtest/gtest.h>

namespace chanrelay::testing {
namespace {

namespace asio = boost::asio;
using telegram::QrOutcome;

// Awaits the operation and drops its result. It returns the what() of any std::exception thrown,
// or an empty string once the operation completes.
template <typename Awaitable> asio::awaitable<std::string> failure_of(Awaitable operation) {
    try {
        co_await std::move(operation);
    } catch (const std::exception& error) { co_return error.what(); }
    co_return "";
}

class SignIn : public StandInTest {};

TEST_F(SignIn, ConsoleAsksForWhatTelegramWantsAndAsksAgainAfterWrongInput) {
    run_on_loop([&]() -> asio::awaitable<void> {
        // Each step gets one wrong answer before the right one: "+1555" for the phone, 11111 for
        // the code and "wrong" for the password. The right answers match console_answers.
        auto client = co_await new_client(typed("+1555\n+15550000000\n11111\n22222\nwrong\nhunter2\n"));
        co_await client->connect();
        EXPECT_TRUE(client->is_connected());
        auto before = co_await client->get_me();
        // Before any sign-in, get_me gives an empty result.
        EXPECT_FALSE(before);
        co_await client->console_sign_in();
        auto me = co_await client->get_me();
        EXPECT_EQ(me ? me->first_name : "", "Ada");
    }());
    const std::string phone = "Enter your phone number in international format (e.g. +15550000000): ";
    const std::string code = "Enter the login code Telegram sent you: ";
    const std::string password = "Enter your two-step verification password (hint: the usual): ";
    // Only prompts and rejections are written, in order: each rejected step shows its prompt
    // twice, with Telegram's error between them.
    EXPECT_EQ(output_.str(),
              phone + "Telegram did not accept that: PHONE_NUMBER_INVALID. Please try again.\n" + phone +
                  code + "Telegram did not accept that: PHONE_CODE_INVALID. Please try again.\n" + code +
                  password + "Telegram did not accept that: PASSWORD_HASH_INVALID. Please try again.\n" +
                  password);
}

TEST_F(SignIn, ConsoleAsksNothingOnceSignedIn) {
    run_on_loop([&]() -> asio::awaitable<void> {
        auto client = co_await signed_in_client();
        // Takes a copy of the output after sign-in, so that any new prompt would show up as a
        // difference.
        std::string asked = output_.str();
        co_await client->console_sign_in();
        EXPECT_EQ(output_.str(), asked);
    }());
}

TEST_F(SignIn, InputEndingBeforeTheSignInIsDoneFails) {
    run_on_loop([&]() -> asio::awaitable<void> {
        // Only the phone is typed, so the prompt for the login code meets the end of input.
        auto client = co_await new_client(typed("+15550000000\n"));
        std::string failure = co_await failure_of(client->console_sign_in());
        EXPECT_EQ(failure, "standard input ended before the sign-in was complete");
    }());
}

TEST_F(SignIn, QrWaitFailsAtItsLimitAndWhenTheLinkIsRenewedThenTheRenewedLinkIsConfirmed) {
    // The fixture renews the link every 600 ms and confirms the second one
    // 100 ms after it was shown; the account has a 2FA password.
    run_on_loop([&]() -> asio::awaitable<void> {
        // The typed line is the 2FA password, read once the QR code is confirmed.
        auto client = co_await new_client(typed("hunter2\n"));
        co_await client->connect();
        std::string first = co_await client->begin_qr_sign_in();
        EXPECT_EQ(first.rfind("tg://login?token=", 0), 0u) << first;

        // 100 ms ends before the fixture's renewal at 600 ms, so the first wait fails on time. The
        // second wait is ended by the renewal, not by a confirmation.
        std::string timed_out = co_await failure_of(client->wait_qr_sign_in(100ms));
        EXPECT_EQ(timed_out, "the QR code was not confirmed within 0.1 s");
        std::string renewed = co_await failure_of(client->wait_qr_sign_in(5s));
        EXPECT_EQ(renewed, "Telegram renewed the QR code");

        // This second link is the one the fixture confirms, 100 ms after it is shown.
        std::string second = co_await client->begin_qr_sign_in();
        EXPECT_NE(second, first);
        EXPECT_EQ(second.rfind("tg://login?token=", 0), 0u) << second;
        QrOutcome outcome = co_await client->wait_qr_sign_in(5s);
        EXPECT_EQ(outcome, QrOutcome::password_needed);
        // Only the password is still missing, so this reads just "hunter2".
        co_await client->console_sign_in();
        auto me = co_await client->get_me();
        EXPECT_EQ(me ? me->first_name : "", "Ada");
        std::string again = co_await failure_of(client->begin_qr_sign_in());
        EXPECT_EQ(again, "the account is signed in already");
    }());
}

TEST_F(SignIn, AnExportedSessionStartsTheNextClientSignedIn) {
    std::string session;
    run_on_loop([&]() -> asio::awaitable<void> {
        auto client = co_await signed_in_client();
        session = co_await client->export_session();
        // The client goes on working after the export.
        auto me = co_await client->get_me();
        EXPECT_EQ(me ? me->first_name : "", "Ada");
    }());
    // The exported session starts with '1' and holds no whitespace.
    EXPECT_EQ(session.front(), '1');
    EXPECT_EQ(session.find_first_of(" \n\r\t"), std::string::npos);

    run_on_loop([&]() -> asio::awaitable<void> {
        // The console reads nothing, so any prompt would fail: the session alone must sign this
        // client in.
        telegram::tdlib::TdlibFactory factory(5s, telegram::tdlib::Console{&typed(""), &output_});
        const std::optional<std::string> stored = session;
        const std::optional<telegram::Proxy> no_proxy;
        auto client = co_await factory.create(stored, fake_credentials, no_proxy);
        co_await client->connect();
        auto me = co_await client->get_me();
        EXPECT_EQ(me ? me->first_name : "", "Ada");
        std::string asked = output_.str();
        co_await client->console_sign_in();
        EXPECT_EQ(output_.str(), asked) << "signed in already";
    }());
    // With both clients gone, no TDLib directories are left behind.
    EXPECT_TRUE(tdlib_directories().empty());
}

} // namespace
} // namespace chanrelay::testing
