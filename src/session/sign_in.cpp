#include "session/sign_in.hpp"

#include "session/console_line.hpp"
#include "session/qr_drawing.hpp"
#include "session/session_file.hpp"

#include "telegram/account_pool.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>

namespace chanrelay::session {

namespace {

using telegram::Client;
using telegram::Task;

constexpr int max_failed_qr_waits = 3;

// Which account a sign-in is for. Account 0's lines keep their plain texts;
// a further account's are prefixed with its name.
struct Account {
    int index = 0;
    std::string session_file;
    std::shared_ptr<telegram::ClientFactory> factory;

    std::string line(const std::string& text) const {
        return index == 0 ? text : fmt::format("account {}: {}", index, text);
    }
};

Task<void> connect_if_needed(Client& client) {
    if (!client.is_connected()) co_await client.connect();
}

// The client of the stored session once it proves to be signed in, or
// nothing (after a line saying why) when it does not.
Task<std::shared_ptr<Client>> check_stored_session(const SignInSettings& settings, const Account& account,
                                                   SessionState& state, const std::string& session_string,
                                                   std::ostream& console) {
    try {
        auto client = co_await account.factory->create(session_string, settings.credentials, settings.proxy);
        state.signing_in[account.index] = client;
        co_await connect_if_needed(*client);
        print_line(console, account.line("会话信息已加载: " + account.session_file));
        auto me = co_await client->get_me();
        if (!me) throw std::runtime_error("no user is signed in with this session");
        print_line(console, account.line("当前登录用户: " + me->first_name));
        co_return client;
    } catch (const std::exception& e) {
        // The client goes with this frame; nothing more is asked of it.
        print_line(console, account.line(std::string("会话失效或无效: ") + e.what()));
    }
    co_return nullptr;
}

// Up to three QR codes, each waited on for `wait_limit`. TDLib refuses a new
// QR sign-in while one is pending and renews the link itself when its token
// expires, so the first begin_qr_sign_in starts the sign-in and each later
// one gives the renewed link; a wait fails when its time runs out or when the
// link is renewed meanwhile. A wait that ends with the 2FA password still
// needed has a result too: the console sign-in that follows asks for it.
// Account 0 ends the process when no code was scanned; a further account
// fails, and the service goes on without it.
Task<void> sign_in_by_qr_code(SessionState& state, const Account& account, Client& client,
                              std::ostream& console, std::chrono::milliseconds wait_limit) {
    int failed_waits = 0;
    std::optional<telegram::QrOutcome> result;
    if (account.index != 0) state.qr_account = account.index;
    while (!result && failed_waits < max_failed_qr_waits) {
        std::string url = co_await client.begin_qr_sign_in();
        console << draw_qr_code(url) << std::flush;
        state.qr_login_global = url;
        print_line(console, account.line("二维码链接为：" + url));
        print_line(console, account.line("请扫描以上二维码进行登录"));
        try {
            result = co_await client.wait_qr_sign_in(wait_limit);
        } catch (const std::exception& e) {
            print_line(console, account.line(std::string("扫码等待失败，重新生成二维码: ") + e.what()));
            ++failed_waits;
        }
    }
    state.qr_account.reset();
    if (!result && account.index != 0)
        throw std::runtime_error(fmt::format("no QR code was scanned in {} tries", max_failed_qr_waits));
    if (!result) {
        print_line(console, "超过最大重试次数，程序退出");
        // At once: nothing left to run on the loop and TDLib's threads left
        // alone; only the at_quick_exit clean-up of private directories runs.
        std::cout.flush();
        std::quick_exit(0);
    }
}

// A new session signed in on the console or by QR code, saved to the session
// file.
Task<std::shared_ptr<Client>> fresh_sign_in(const SignInSettings& settings, const Account& account,
                                            SessionState& state, std::ostream& console,
                                            std::chrono::milliseconds qr_wait_limit) {
    print_line(console, account.line("重新授权"));
    auto client = co_await account.factory->create(std::nullopt, settings.credentials, settings.proxy);
    state.signing_in[account.index] = client;
    co_await connect_if_needed(*client);
    if (settings.qr)
        co_await sign_in_by_qr_code(state, account, *client, console, qr_wait_limit);
    else
        co_await client->console_sign_in();
    // Signed in by now on the console path; after a QR code it asks for the
    // 2FA password when the account has one.
    co_await client->console_sign_in();
    save_session(account.session_file, co_await client->export_session());
    print_line(console, account.line("会话信息已保存: " + account.session_file));
    co_return client;
}

// A further account, from its session file or signed in anew; its failure is
// logged and leaves it out.
Task<std::shared_ptr<Client>> sign_in_further(const SignInSettings& settings, const Account& account,
                                              SessionState& state, std::ostream& console,
                                              std::chrono::milliseconds qr_wait_limit) {
    try {
        std::shared_ptr<Client> client;
        std::optional<std::string> session_string = load_session(account.session_file);
        if (session_string && !session_string->empty())
            client = co_await check_stored_session(settings, account, state, *session_string, console);
        if (!client) client = co_await fresh_sign_in(settings, account, state, console, qr_wait_limit);
        co_return client;
    } catch (const std::exception& e) {
        spdlog::error("account {}: the sign-in failed: {}; the service goes on without this account",
                      account.index, e.what());
    }
    co_return nullptr;
}

} // namespace

boost::asio::awaitable<void> init_clients(SignInSettings settings, SessionState& state, std::ostream& console,
                                          std::chrono::milliseconds qr_wait_limit) {
    auto account_of = [&settings](int index) {
        auto factory = settings.account_factory ? settings.account_factory(index) : settings.client_factory;
        return Account{index, session_file_name(settings.credentials.api_id, index), std::move(factory)};
    };
    const Account first = account_of(0);
    // A non-empty --auth is used as given, and the file is then not read.
    std::optional<std::string> session_string =
        settings.auth && !settings.auth->empty() ? settings.auth : load_session(first.session_file);

    std::shared_ptr<Client> client;
    if (session_string && !session_string->empty())
        client = co_await check_stored_session(settings, first, state, *session_string, console);
    if (!client) client = co_await fresh_sign_in(settings, first, state, console, qr_wait_limit);
    if (settings.accounts <= 1) {
        state.clientStatic = std::move(client);
        co_return;
    }
    // Account 0 serves at once; each further account joins once signed in.
    auto pool = std::make_shared<telegram::AccountPool>(settings.pool);
    pool->add(0, std::move(client));
    state.pool = pool;
    state.clientStatic = pool;
    for (int index = 1; index < settings.accounts; ++index) {
        const Account further = account_of(index);
        if (auto joined = co_await sign_in_further(settings, further, state, console, qr_wait_limit))
            pool->add(index, std::move(joined));
    }
}

} // namespace chanrelay::session
