#include "session/sign_in.hpp"

#include "session/console_line.hpp"
#include "session/qr_drawing.hpp"
#include "session/session_file.hpp"

#include <cstdlib>
#include <optional>
#include <stdexcept>

namespace chanrelay::session {

namespace {

using telegram::Client;
using telegram::Task;

constexpr int max_failed_qr_waits = 3;

Task<void> connect_if_needed(Client& client) {
    if (!client.is_connected()) co_await client.connect();
}

// The client of the stored session once it proves to be signed in, or
// nothing (after a line saying why) when it does not.
Task<std::shared_ptr<Client>> check_stored_session(const SignInSettings& settings,
                                                   const std::string& session_string,
                                                   const std::string& session_file, std::ostream& console) {
    try {
        auto client =
            co_await settings.client_factory->create(session_string, settings.credentials, settings.proxy);
        co_await connect_if_needed(*client);
        print_line(console, "会话信息已加载: " + session_file);
        auto me = co_await client->get_me();
        if (!me) throw std::runtime_error("no user is signed in with this session");
        print_line(console, "当前登录用户: " + me->first_name);
        co_return client;
    } catch (const std::exception& e) {
        // The client goes with this frame; nothing more is asked of it.
        print_line(console, std::string("会话失效或无效: ") + e.what());
    }
    co_return nullptr;
}

// Up to three QR codes, each waited on for `wait_limit`. TDLib refuses a new
// QR sign-in while one is pending and renews the link itself when its token
// expires, so the first begin_qr_sign_in starts the sign-in and each later
// one gives the renewed link; a wait fails when its time runs out or when the
// link is renewed meanwhile. A wait that ends with the 2FA password still
// needed has a result too: the console sign-in that follows asks for it.
Task<void> sign_in_by_qr_code(SessionState& state, Client& client, std::ostream& console,
                              std::chrono::milliseconds wait_limit) {
    int failed_waits = 0;
    std::optional<telegram::QrOutcome> result;
    while (!result && failed_waits < max_failed_qr_waits) {
        std::string url = co_await client.begin_qr_sign_in();
        console << draw_qr_code(url) << std::flush;
        state.qr_login_global = url;
        print_line(console, "二维码链接为：" + url);
        print_line(console, "请扫描以上二维码进行登录");
        try {
            result = co_await client.wait_qr_sign_in(wait_limit);
        } catch (const std::exception& e) {
            print_line(console, std::string("扫码等待失败，重新生成二维码: ") + e.what());
            ++failed_waits;
        }
    }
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
Task<std::shared_ptr<Client>> fresh_sign_in(const SignInSettings& settings, SessionState& state,
                                            const std::string& session_file, std::ostream& console,
                                            std::chrono::milliseconds qr_wait_limit) {
    print_line(console, "重新授权");
    auto client =
        co_await settings.client_factory->create(std::nullopt, settings.credentials, settings.proxy);
    co_await connect_if_needed(*client);
    if (settings.qr)
        co_await sign_in_by_qr_code(state, *client, console, qr_wait_limit);
    else
        co_await client->console_sign_in();
    // Signed in by now on the console path; after a QR code it asks for the
    // 2FA password when the account has one.
    co_await client->console_sign_in();
    save_session(session_file, co_await client->export_session());
    print_line(console, "会话信息已保存: " + session_file);
    co_return client;
}

} // namespace

boost::asio::awaitable<void> init_clients(SignInSettings settings, SessionState& state, std::ostream& console,
                                          std::chrono::milliseconds qr_wait_limit) {
    const std::string session_file = session_file_name(settings.credentials.api_id);
    // A non-empty --auth is used as given, and the file is then not read.
    std::optional<std::string> session_string =
        settings.auth && !settings.auth->empty() ? settings.auth : load_session(session_file);

    std::shared_ptr<Client> client;
    if (session_string && !session_string->empty())
        client = co_await check_stored_session(settings, *session_string, session_file, console);
    if (!client) client = co_await fresh_sign_in(settings, state, session_file, console, qr_wait_limit);
    state.clientStatic = std::move(client);
}

} // namespace chanrelay::session
