// Authorization: TDLib's states from WaitTdlibParameters to Closed, the
// sign-in steps with Telegram's errors, close, and a session revoked from
// outside.
#include "engine_state.hpp"

#include "schema.hpp"

#include <filesystem>

namespace fake_tdjson {

namespace fs = std::filesystem;

namespace {

// How long destroying the auth keys takes after LoggingOut is shown.
constexpr std::int64_t logging_out_ms = 50;

std::string base64url(std::string_view data) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        unsigned v =
            (unsigned char)data[i] << 16 | (unsigned char)data[i + 1] << 8 | (unsigned char)data[i + 2];
        out += table[v >> 18 & 63];
        out += table[v >> 12 & 63];
        out += table[v >> 6 & 63];
        out += table[v & 63];
    }
    if (i + 1 == data.size()) {
        unsigned v = (unsigned char)data[i] << 16;
        out += table[v >> 18 & 63];
        out += table[v >> 12 & 63];
    } else if (i + 2 == data.size()) {
        unsigned v = (unsigned char)data[i] << 16 | (unsigned char)data[i + 1] << 8;
        out += table[v >> 18 & 63];
        out += table[v >> 12 & 63];
        out += table[v >> 6 & 63];
    }
    return out;
}

// The login link number n (1-based) of any client:
// tg://login?token=<base64url without padding of "fake-qr-login-token-NNNN">.
std::string qr_link(int n) {
    char token[64];
    std::snprintf(token, sizeof token, "fake-qr-login-token-%04d", n);
    return "tg://login?token=" + base64url(token);
}

} // namespace

json::object Engine::authorization_state_object(const Client& c) {
    const Schema& schema = Schema::get();
    std::vector<std::string> ignored;
    json::object s;
    switch (c.auth) {
    case Auth::wait_parameters: s = typed("authorizationStateWaitTdlibParameters"); break;
    case Auth::wait_phone_number: s = typed("authorizationStateWaitPhoneNumber"); break;
    case Auth::wait_code: {
        s = typed("authorizationStateWaitCode");
        json::object info = typed("authenticationCodeInfo");
        info["phone_number"] = digits_of(c.phone);
        json::object type = typed("authenticationCodeTypeTelegramMessage");
        type["length"] = static_cast<std::int64_t>(account_of(c).sign_in.code.size());
        info["type"] = type;
        s["code_info"] = info;
        break;
    }
    case Auth::wait_password:
        s = typed("authorizationStateWaitPassword");
        s["password_hint"] = account_of(c).sign_in.password_hint;
        break;
    case Auth::wait_registration: {
        s = typed("authorizationStateWaitRegistration");
        json::object terms = typed("termsOfService");
        terms["text"] = "By signing up for Telegram, you accept our Terms of Service.";
        s["terms_of_service"] = terms;
        break;
    }
    case Auth::wait_qr:
        s = typed("authorizationStateWaitOtherDeviceConfirmation");
        s["link"] = qr_link(c.qr_link);
        break;
    case Auth::ready: s = typed("authorizationStateReady"); break;
    case Auth::logging_out: s = typed("authorizationStateLoggingOut"); break;
    case Auth::closing: s = typed("authorizationStateClosing"); break;
    case Auth::closed: s = typed("authorizationStateClosed"); break;
    }
    std::string type(s["@type"].get_string());
    return schema.complete_object(s, type, type, ignored);
}

void Engine::set_auth(Client& c, Auth state, std::int64_t delay_ms) {
    c.auth = state;
    if (state == Auth::ready) {
        on_signed_in(c, delay_ms);
        start_later_events();
    }
    json::object u = typed("updateAuthorizationState");
    u["authorization_state"] = authorization_state_object(c);
    update(c, u, delay_ms);
}

void Engine::on_signed_in(Client& c, std::int64_t delay_ms) {
    ++c.session;
    write_binlog(c);
    json::object user = typed("updateUser");
    user["user"] = user_object(c);
    update(c, user, delay_ms);
    json::object my_id = typed("updateOption");
    my_id["name"] = "my_id";
    json::object value = typed("optionValueInteger");
    value["value"] = std::to_string(account_of(c).me.id);
    my_id["value"] = value;
    update(c, my_id, delay_ms);
    schedule_revocation(c);
}

json::object Engine::user_object(const Client& c) {
    const Account& account = account_of(c);
    json::object u = typed("user");
    u["id"] = account.me.id;
    u["first_name"] = c.first_name.empty() ? account.me.first_name : c.first_name;
    u["last_name"] = account.me.last_name;
    if (!account.me.username.empty()) {
        json::object names = typed("usernames");
        names["active_usernames"] = json::array{json::value(account.me.username)};
        names["editable_username"] = account.me.username;
        u["usernames"] = names;
    }
    u["phone_number"] = digits_of(account.sign_in.phone);
    u["status"] = typed("userStatusEmpty");
    u["have_access"] = true;
    u["type"] = typed("userTypeRegular");
    std::vector<std::string> ignored;
    return Schema::get().complete_object(u, "user", "user", ignored);
}

Reply Engine::set_parameters(Request& r) {
    Client& c = *r.client;
    if (c.parameters_set) return Reply::error(400, "Unexpected setTdlibParameters");
    const auto& o = r.object;
    if (get_int(o, "api_id") <= 0)
        return Reply::error(400, "Valid api_id must be provided. Can be obtained at https://my.telegram.org");
    if (get_string(o, "api_hash").empty())
        return Reply::error(400,
                            "Valid api_hash must be provided. Can be obtained at https://my.telegram.org");
    auto blank = [&](const char* key) {
        return get_string(o, key).find_first_not_of(" \t\r\n") == std::string::npos;
    };
    for (auto [key, message] : {std::pair{"system_language_code", "System language code must be non-empty"},
                                std::pair{"device_model", "Device model must be non-empty"},
                                std::pair{"application_version", "Application version must be non-empty"}}) {
        if (blank(key)) return Reply::error(400, message);
    }
    std::string database = get_string(o, "database_directory");
    if (database.empty()) database = ".";
    std::string files = get_string(o, "files_directory");
    if (files.empty()) files = database;
    std::error_code ec;
    fs::create_directories(database, ec);
    if (ec || !fs::is_directory(database))
        return Reply::error(400, "Can't init database in the directory \"" + database +
                                     "\": " + (ec ? ec.message() : std::string("not a directory")));
    fs::create_directories(files, ec);
    if (ec || !fs::is_directory(files))
        return Reply::error(400, "Can't init files directory \"" + files +
                                     "\": " + (ec ? ec.message() : std::string("not a directory")));
    c.database_directory = database;
    c.files_directory = files;
    c.binlog_path =
        (fs::path(database) / (get_bool(o, "use_test_dc") ? "td_test.binlog" : "td.binlog")).string();
    bool signed_in = false;
    read_binlog(c, signed_in);
    c.parameters_set = true;
    send_stored_options(c);
    // TDLib runs the requests that waited for the parameters before it answers them.
    auto pending = std::move(c.pending_requests);
    c.pending_requests.clear();
    for (auto& object : pending) {
        Request p;
        p.client = &c;
        p.from.client_id = c.id;
        p.type = get_string(object, "@type");
        if (auto it = object.find("@extra"); it != object.end()) {
            p.from.has_extra = true;
            p.from.extra = it->value();
        }
        p.object = std::move(object);
        handle(p);
    }
    set_auth(c, signed_in ? Auth::ready : Auth::wait_phone_number);
    write_binlog(c);
    start_connection(c);
    return Reply::now(make_ok());
}

Reply Engine::set_phone_number(Request& r) {
    Client& c = *r.client;
    if (!(c.auth == Auth::wait_phone_number || c.auth == Auth::wait_code || c.auth == Auth::wait_password ||
          c.auth == Auth::wait_registration))
        return Reply::error(400, "Call to setAuthenticationPhoneNumber unexpected");
    std::string phone = get_string(r.object, "phone_number");
    if (phone.empty()) return Reply::error(400, "Phone number can't be empty");
    // The phone number says which of the fixture's accounts signs in.
    const int account = fixture_.account_by_phone(phone);
    if (account < 0) return Reply::error(400, "PHONE_NUMBER_INVALID");
    c.account = account;
    c.phone = phone;
    set_auth(c, Auth::wait_code);
    return Reply::now(make_ok());
}

Reply Engine::check_code(Request& r) {
    Client& c = *r.client;
    if (c.auth != Auth::wait_code) return Reply::error(400, "Call to checkAuthenticationCode unexpected");
    const SignIn& sign_in = account_of(c).sign_in;
    if (get_string(r.object, "code") != sign_in.code) return Reply::error(400, "PHONE_CODE_INVALID");
    if (sign_in.registration)
        set_auth(c, Auth::wait_registration);
    else if (sign_in.password)
        set_auth(c, Auth::wait_password);
    else
        set_auth(c, Auth::ready);
    return Reply::now(make_ok());
}

Reply Engine::check_password(Request& r) {
    Client& c = *r.client;
    if (c.auth != Auth::wait_password)
        return Reply::error(400, "Call to checkAuthenticationPassword unexpected");
    const SignIn& sign_in = account_of(c).sign_in;
    if (!sign_in.password || get_string(r.object, "password") != *sign_in.password)
        return Reply::error(400, "PASSWORD_HASH_INVALID");
    set_auth(c, Auth::ready);
    return Reply::now(make_ok());
}

Reply Engine::register_user(Request& r) {
    Client& c = *r.client;
    if (c.auth != Auth::wait_registration) return Reply::error(400, "Call to registerUser unexpected");
    std::string first_name = get_string(r.object, "first_name");
    if (first_name.find_first_not_of(" \t\r\n") == std::string::npos)
        return Reply::error(400, "First name can't be empty");
    c.first_name = first_name;
    set_auth(c, Auth::ready);
    return Reply::now(make_ok());
}

Reply Engine::request_qr(Request& r) {
    Client& c = *r.client;
    if (!(c.auth == Auth::wait_phone_number || c.auth == Auth::wait_code || c.auth == Auth::wait_password ||
          c.auth == Auth::wait_registration)) {
        // TDLib refuses a second request while a QR code is pending.
        return Reply::error(400, "Call to requestQrCodeAuthentication unexpected");
    }
    if (auto it = r.object.find("other_user_ids"); it != r.object.end() && it->value().is_array()) {
        for (const auto& id : it->value().get_array()) {
            if (!id.is_int64() || id.get_int64() <= 0)
                return Reply::error(400, "Invalid user_id among other user_ids");
        }
    }
    ++c.qr_generation;
    c.qr_link = 1;
    c.account = qr_account(c);
    set_auth(c, Auth::wait_qr);
    schedule_qr(c);
    return Reply::now(make_ok());
}

// The QR codes are scanned by the fixture's accounts in list order: a
// client's code is for the first account that no other open client is signed
// in as or signing in as (showing its code, or past its phone number or its
// scan); -1 when every account is taken. With one account every code is
// that account's, as several sessions of one account may sign in.
int Engine::qr_account(const Client& c) const {
    if (fixture_.accounts.size() == 1) return 0;
    auto signing_in = [](Auth a) {
        return a == Auth::wait_code || a == Auth::wait_password || a == Auth::wait_registration ||
               a == Auth::wait_qr || a == Auth::ready;
    };
    for (std::size_t k = 0; k < fixture_.accounts.size(); ++k) {
        bool taken = false;
        for (const auto& [id, other] : clients_)
            taken = taken ||
                    (other.get() != &c && other->account == static_cast<int>(k) && signing_in(other->auth));
        if (!taken) return static_cast<int>(k);
    }
    return -1;
}

void Engine::schedule_qr(Client& c) {
    const int id = c.id;
    const std::uint64_t generation = c.qr_generation;
    const int link = c.qr_link;
    // Without an account left to scan it the code is renewed and never confirmed.
    const QrSettings& qr = account_of(c).sign_in.qr;
    const bool confirmed_now = c.account >= 0 && qr.confirm_on_link == link;
    auto still_pending = [this, id, generation, link]() -> Client* {
        Client* client = find_client(id);
        if (client == nullptr || client->qr_generation != generation || client->auth != Auth::wait_qr ||
            client->qr_link != link)
            return nullptr;
        return client;
    };
    schedule(qr.renew_after_ms, [this, still_pending](std::unique_lock<std::mutex>&) {
        Client* client = still_pending();
        if (client == nullptr) return;
        ++client->qr_link;
        set_auth(*client, Auth::wait_qr);
        schedule_qr(*client);
    });
    if (confirmed_now) {
        schedule(qr.confirm_after_ms, [this, still_pending](std::unique_lock<std::mutex>&) {
            Client* client = still_pending();
            if (client == nullptr) return;
            ++client->qr_generation;
            set_auth(*client, account_of(*client).sign_in.password ? Auth::wait_password : Auth::ready);
        });
    }
}

// The email-address steps never happen with the stand-in's accounts: TDLib's
// answer in every other state.
Reply Engine::email_step(Request& r) { return Reply::error(400, "Call to " + r.type + " unexpected"); }

Reply Engine::get_me(Request& r) { return Reply::now(user_object(*r.client)); }

// Td::close: from now on the client is in TDLib's Close state (its requests get
// "Request aborted"); the session ends after the answer, or `close_ms` later
// (TDLib flushing its databases on a slow disk).
Reply Engine::close(Request& r) {
    Client& c = *r.client;
    c.auth = Auth::closing;
    ++c.session;
    int id = c.id;
    schedule(fixture_.close_ms, [this, id](std::unique_lock<std::mutex>&) {
        if (Client* client = find_client(id)) end_session(*client, false);
    });
    return Reply::now(make_ok());
}

// A session ended from outside (another device terminated it): TDLib's
// AuthManager::on_authorization_lost -> destroy_auth_keys shows LoggingOut
// and marks the binlog; the keys destroyed, Td::destroy ends the session.
void Engine::schedule_revocation(Client& c) {
    const std::optional<std::int64_t>& after =
        account_of(c).revoke_after_ms ? account_of(c).revoke_after_ms : fixture_.revoke_after_ms;
    if (!after) return;
    const int id = c.id;
    const std::uint64_t session = c.session;
    schedule(*after, [this, id, session](std::unique_lock<std::mutex>&) {
        Client* client = find_client(id);
        if (client == nullptr || client->session != session || client->auth != Auth::ready) return;
        ++client->session;
        set_auth(*client, Auth::logging_out);
        write_binlog(*client); // no longer a session: a copy taken now does not sign in
        const std::uint64_t ending = client->session;
        schedule(logging_out_ms, [this, id, ending](std::unique_lock<std::mutex>&) {
            Client* c = find_client(id);
            if (c != nullptr && c->session == ending && c->auth == Auth::logging_out) end_session(*c, true);
        });
    });
}

// Td::close_impl and Td::clear: what is still waiting is answered with
// "Request aborted", or with 401 "Unauthorized" when the session is destroyed
// (Td::clear_requests); a destroyed session's database goes (TdDb::close with
// destroy_flag) and, its state being LoggingOut already, no Closing is shown
// (AuthManager::on_closing, update_state).
void Engine::end_session(Client& c, bool destroyed) {
    ++c.qr_generation;
    ++c.session;
    const int code = destroyed ? 401 : 500;
    const std::string message = destroyed ? "Unauthorized" : "Request aborted";
    abort_queued(c, code, message);
    for (auto& [id, f] : c.files) {
        (void)id;
        f.active = false;
        fail_waiters(f, code, message);
        f.fd.reset();
    }
    for (auto& object : c.pending_requests) {
        Recipient to{c.id, object.contains("@extra"),
                     object.contains("@extra") ? object["@extra"] : json::value()};
        answer(to, make_error(code, message));
    }
    c.pending_requests.clear();
    if (destroyed) {
        std::error_code ec;
        fs::remove(c.binlog_path, ec);
    } else {
        set_auth(c, Auth::closing); // closing keeps td.binlog as it is
    }
    set_auth(c, Auth::closed);
}

} // namespace fake_tdjson
