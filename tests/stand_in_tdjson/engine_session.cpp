// The stored session, td.binlog: whether the account is signed in, its
// proxies and its options, as TDLib keeps them in its binlog, so that they
// survive a session export and import. And the options themselves.
#include "engine_state.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fake_tdjson {

namespace fs = std::filesystem;

namespace {

// The first line of td.binlog; read_binlog discards any file whose first line differs, so changing
// this string makes every existing session start afresh.
constexpr const char* binlog_magic = "FAKE-TDJSON td.binlog 1";
constexpr const char* ignore_background_updates = "ignore_background_updates";

json::object option_update(const char* name, json::object value) {
    json::object u = typed("updateOption");
    u["name"] = name;
    u["value"] = std::move(value);
    return u;
}

// An unset option (nullopt) is reported and announced as optionValueEmpty, which is also what
// set_option accepts as a reset.
json::object boolean_value(std::optional<bool> value) {
    if (!value) return typed("optionValueEmpty");
    json::object v = typed("optionValueBoolean");
    v["value"] = *value;
    return v;
}

// The 64-bit value goes out as a decimal string, as TDLib's JSON writes int64 fields.
json::object integer_value(std::int64_t value) {
    json::object v = typed("optionValueInteger");
    v["value"] = std::to_string(value);
    return v;
}

} // namespace

// The file is the magic line followed by one JSON object. A missing file, a foreign magic line or
// damaged JSON return with signed_in false and leave the client's proxies, name and option as they
// were.
void Engine::read_binlog(Client& c, bool& signed_in) {
    signed_in = false;
    std::ifstream in(c.binlog_path, std::ios::binary);
    if (!in) return;
    std::string magic;
    std::getline(in, magic);
    if (magic != binlog_magic) {
        log(2, c.id,
            "td.binlog in " + c.database_directory + " is not one the stand-in wrote; starting afresh");
        return;
    }
    std::stringstream rest;
    rest << in.rdbuf();
    boost::system::error_code ec;
    json::value v = json::parse(rest.str(), ec);
    if (ec || !v.is_object()) {
        log(2, c.id, "td.binlog in " + c.database_directory + " is damaged; starting afresh");
        return;
    }
    const auto& o = v.get_object();
    signed_in = get_bool(o, "authorized");
    if (signed_in) {
        // The session is the account whose user id it names; with one account,
        // any session is that account's.
        const std::int64_t user_id = get_int(o, "user_id");
        // With two or more accounts a session naming no fixture account gets a negative index and
        // is treated as signed out. Its proxies and option are still restored below.
        c.account = fixture_.accounts.size() == 1 ? 0 : fixture_.account_by_user_id(user_id);
        if (c.account < 0) {
            log(2, c.id,
                "td.binlog in " + c.database_directory + " is a session of user " + std::to_string(user_id) +
                    ", none of the fixture's accounts; starting afresh");
            signed_in = false;
        }
    }
    c.first_name = get_string(o, "first_name");
    if (auto it = o.find("proxies"); it != o.end() && it->value().is_array())
        c.proxies = it->value().get_array();
    // An absent counter falls back to 2, the same start as Client's default, so the first proxy
    // added gets id 2.
    c.next_proxy_id = static_cast<std::int32_t>(get_int(o, "next_proxy_id", 2));
    if (auto it = o.find("ignore_background_updates"); it != o.end() && it->value().is_bool())
        c.ignore_background_updates = it->value().get_bool();
}

// An empty binlog_path means the client has no stored session, so nothing is written.
void Engine::write_binlog(Client& c) {
    if (c.binlog_path.empty()) return;
    json::object o;
    o["authorized"] = c.auth == Auth::ready;
    // account_of is reached only when signed in; otherwise the user id is stored as 0, which
    // read_binlog never looks at because authorized is false.
    o["user_id"] = c.auth == Auth::ready ? account_of(c).me.id : 0;
    o["first_name"] = c.first_name;
    o["proxies"] = c.proxies;
    o["next_proxy_id"] = c.next_proxy_id;
    // An unset option is left out, and read_binlog then keeps it unset because it takes only a
    // boolean.
    if (c.ignore_background_updates) o["ignore_background_updates"] = *c.ignore_background_updates;
    std::string text = std::string(binlog_magic) + "\n" + json::serialize(o) + "\n";
    // Writing to a side file and renaming it over td.binlog means the old binlog stays whole if
    // the write fails.
    std::string temp = c.binlog_path + ".fake-new";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) {
            log(1, c.id, "Can't write " + temp);
            return;
        }
    }
    std::error_code ec;
    fs::rename(temp, c.binlog_path, ec);
    if (ec) log(1, c.id, "Can't write " + c.binlog_path + ": " + ec.message());
}

// TDLib sends the stored options when its database is open, before the
// authorization state that follows setTdlibParameters.
void Engine::send_stored_options(Client& c) {
    // Nothing is sent while the option is unset, matching get_option's optionValueEmpty.
    if (c.ignore_background_updates)
        update(c, option_update(ignore_background_updates, boolean_value(c.ignore_background_updates)));
}

Reply Engine::get_option(Request& r) {
    const Client& c = *r.client;
    std::string name = get_string(r.object, "name");
    // Before sign-in my_id falls through to optionValueEmpty.
    if (name == "my_id" && c.auth == Auth::ready) return Reply::now(integer_value(account_of(c).me.id));
    if (name == "unix_time")
        return Reply::now(integer_value(std::chrono::duration_cast<std::chrono::seconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count()));
    if (name == ignore_background_updates) return Reply::now(boolean_value(c.ignore_background_updates));
    return Reply::now(typed("optionValueEmpty"));
}

// OptionManager::set_option: an empty value (or none) resets the option; an
// update only when the value changes.
Reply Engine::set_option(Request& r) {
    Client& c = *r.client;
    std::string name = get_string(r.object, "name");
    if (name != ignore_background_updates) {
        log(2, c.id, "Unsupported option: " + name);
        return Reply::error(400, "fake: unsupported option " + name);
    }
    const json::object* value = get_object(r.object, "value");
    // A missing value counts as optionValueEmpty and resets the option.
    std::string type = value == nullptr ? "optionValueEmpty" : get_string(*value, "@type");
    std::optional<bool> wanted;
    if (type == "optionValueBoolean")
        wanted = get_bool(*value, "value");
    else if (type != "optionValueEmpty")
        return Reply::error(400, "Option \"" + name + "\" must have boolean value");
    // The comparison is between optionals: resetting an option that is false (false to nullopt)
    // counts as a change and sends an update. Setting true twice sends only one.
    if (wanted != c.ignore_background_updates) {
        c.ignore_background_updates = wanted;
        write_binlog(c);
        update(c, option_update(ignore_background_updates, boolean_value(wanted)));
    }
    return Reply::now(make_ok());
}

} // namespace fake_tdjson
