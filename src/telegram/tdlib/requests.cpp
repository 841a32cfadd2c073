/*
 * Builds each TDLib request as a JSON object whose "@type" names the TDLib function and whose
 * other keys are its parameters. Every builder only assembles an object from its arguments and
 * fixed defaults, and the caller sends it and reads the answer. Parameters the service does not
 * use are sent as null, zero, false or empty values.
 */
#include "telegram/tdlib/requests.hpp"

#include <boost/json/array.hpp>

namespace chanrelay::telegram::tdlib::requests {

namespace json = boost::json;

namespace {
// How the service names itself to Telegram in the account's session list.
constexpr const char* device_model = "chanrelay";
// Sent with the device model in setTdlibParameters.
constexpr const char* application_version = "1.0";
constexpr const char* system_language_code = "en";

} // namespace

object set_log_stream_empty() {
    // Points TDLib's log at an empty stream, so it writes its log nowhere.
    return {{"@type", "setLogStream"}, {"log_stream", {{"@type", "logStreamEmpty"}}}};
}

object set_log_verbosity_level(int level) {
    return {{"@type", "setLogVerbosityLevel"}, {"new_verbosity_level", level}};
}

// One directory serves as both the database directory and the files directory, so downloaded files
// sit beside the databases. The file, chat info and message databases are on, while the test data
// centres and secret chats are off.
object set_tdlib_parameters(const std::string& directory, std::int32_t api_id, const std::string& api_hash) {
    return {{"@type", "setTdlibParameters"},
            {"use_test_dc", false},
            {"database_directory", directory},
            {"files_directory", directory},
            {"database_encryption_key", ""},
            {"use_file_database", true},
            {"use_chat_info_database", true},
            {"use_message_database", true},
            {"use_secret_chats", false},
            {"api_id", api_id},
            {"api_hash", api_hash},
            {"system_language_code", system_language_code},
            {"device_model", device_model},
            {"system_version", ""},
            {"application_version", application_version}};
}

object close() { return {{"@type", "close"}}; }

object set_authentication_phone_number(const std::string& phone_number) {
    // settings is sent as null, which leaves TDLib's defaults in place for phone number sign-in.
    return {{"@type", "setAuthenticationPhoneNumber"}, {"phone_number", phone_number}, {"settings", nullptr}};
}

object check_authentication_code(const std::string& code) {
    return {{"@type", "checkAuthenticationCode"}, {"code", code}};
}

object check_authentication_password(const std::string& password) {
    return {{"@type", "checkAuthenticationPassword"}, {"password", password}};
}

object set_authentication_email_address(const std::string& email_address) {
    return {{"@type", "setAuthenticationEmailAddress"}, {"email_address", email_address}};
}

object check_authentication_email_code(const std::string& code) {
    // The code is wrapped in an emailAddressAuthenticationCode object, because the request takes a
    // typed code rather than a plain string.
    return {{"@type", "checkAuthenticationEmailCode"},
            {"code", {{"@type", "emailAddressAuthenticationCode"}, {"code", code}}}};
}

object register_user(const std::string& first_name, const std::string& last_name) {
    return {{"@type", "registerUser"},
            {"first_name", first_name},
            {"last_name", last_name},
            {"disable_notification", false}};
}

object request_qr_code_authentication() {
    // Sends an empty other_user_ids list.
    return {{"@type", "requestQrCodeAuthentication"}, {"other_user_ids", json::array()}};
}

object get_me() { return {{"@type", "getMe"}}; }

object add_proxy(const std::string& server, std::int32_t port, ProxyKind kind) {
    // Both kinds are added without a username or password.
    object type =
        kind == ProxyKind::socks5
            ? object{{"@type", "proxyTypeSocks5"}, {"username", ""}, {"password", ""}}
            // a CONNECT proxy: not limited to plain HTTP requests
            : object{{"@type", "proxyTypeHttp"}, {"username", ""}, {"password", ""}, {"http_only", false}};
    // enable is true, so the proxy is switched on as it is added.
    return {{"@type", "addProxy"},
            {"proxy", {{"@type", "proxy"}, {"server", server}, {"port", port}, {"type", std::move(type)}}},
            {"enable", true},
            {"comment", ""}};
}

object get_proxies() { return {{"@type", "getProxies"}}; }

object remove_proxy(std::int32_t proxy_id) { return {{"@type", "removeProxy"}, {"proxy_id", proxy_id}}; }

object search_public_chat(const std::string& username) {
    return {{"@type", "searchPublicChat"}, {"username", username}};
}

object search_chat_messages(std::int64_t chat_id, const std::string& query, std::int64_t from_message_id,
                            std::int32_t limit) {
    // topic_id, sender_id and filter are null, so the search is not narrowed by topic, sender or
    // kind; an offset of 0 starts the results at from_message_id.
    return {{"@type", "searchChatMessages"},
            {"chat_id", chat_id},
            {"topic_id", nullptr},
            {"query", query},
            {"sender_id", nullptr},
            {"from_message_id", from_message_id},
            {"offset", 0},
            {"limit", limit},
            {"filter", nullptr}};
}

object get_message(std::int64_t chat_id, std::int64_t message_id) {
    return {{"@type", "getMessage"}, {"chat_id", chat_id}, {"message_id", message_id}};
}

object get_messages(std::int64_t chat_id, const std::vector<std::int64_t>& message_ids) {
    // Copies the ids into a JSON array in the order given.
    return {{"@type", "getMessages"},
            {"chat_id", chat_id},
            {"message_ids", json::array(message_ids.begin(), message_ids.end())}};
}

object get_chat_history(std::int64_t chat_id, std::int64_t from_message_id, std::int32_t limit) {
    // only_local false lets TDLib fetch from the server the messages it does not hold.
    return {{"@type", "getChatHistory"},
            {"chat_id", chat_id},
            {"from_message_id", from_message_id},
            {"offset", 0},
            {"limit", limit},
            {"only_local", false}};
}

object open_chat(std::int64_t chat_id) { return {{"@type", "openChat"}, {"chat_id", chat_id}}; }
object close_chat(std::int64_t chat_id) { return {{"@type", "closeChat"}, {"chat_id", chat_id}}; }
object join_chat(std::int64_t chat_id) { return {{"@type", "joinChat"}, {"chat_id", chat_id}}; }
object leave_chat(std::int64_t chat_id) { return {{"@type", "leaveChat"}, {"chat_id", chat_id}}; }

object get_file(std::int32_t file_id) { return {{"@type", "getFile"}, {"file_id", file_id}}; }

object download_file(std::int32_t file_id, std::int64_t offset, std::int64_t limit, bool synchronous,
                     int priority) {
    // offset and limit are byte positions within the file; the defaults declared with the function
    // ask for a synchronous download at priority 16.
    return {{"@type", "downloadFile"}, {"file_id", file_id}, {"priority", priority},
            {"offset", offset},        {"limit", limit},     {"synchronous", synchronous}};
}

object get_file_downloaded_prefix_size(std::int32_t file_id, std::int64_t offset) {
    return {{"@type", "getFileDownloadedPrefixSize"}, {"file_id", file_id}, {"offset", offset}};
}

object cancel_download_file(std::int32_t file_id) {
    // only_if_pending false cancels the download whether or not it has started.
    return {{"@type", "cancelDownloadFile"}, {"file_id", file_id}, {"only_if_pending", false}};
}

object delete_file(std::int32_t file_id) { return {{"@type", "deleteFile"}, {"file_id", file_id}}; }

} // namespace chanrelay::telegram::tdlib::requests
