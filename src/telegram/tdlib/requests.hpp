// Every request the service sends to TDLib, built in one place so that each
// can be checked against the real library.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace chanrelay::telegram::tdlib::requests {

using boost::json::object;

// --- run at once through td_execute ---
object set_log_stream_empty();
object set_log_verbosity_level(int level);

// --- instance ---
// With the message database (and the chat and file databases it needs) on,
// TDLib unloads messages it no longer uses; off, it keeps every message it has
// loaded for the life of the instance.
object set_tdlib_parameters(const std::string& directory, std::int32_t api_id, const std::string& api_hash);
object close();

// --- sign-in ---
object set_authentication_phone_number(const std::string& phone_number);
object check_authentication_code(const std::string& code);
object check_authentication_password(const std::string& password);
object set_authentication_email_address(const std::string& email_address);
object check_authentication_email_code(const std::string& code);
object register_user(const std::string& first_name, const std::string& last_name);
object request_qr_code_authentication();
object get_me();

// --- proxies ---
enum class ProxyKind { socks5, http };
object add_proxy(const std::string& server, std::int32_t port, ProxyKind kind);
object get_proxies();
object remove_proxy(std::int32_t proxy_id);

// --- channels and messages ---
object search_public_chat(const std::string& username);
object search_chat_messages(std::int64_t chat_id, const std::string& query, std::int64_t from_message_id,
                            std::int32_t limit);
object get_message(std::int64_t chat_id, std::int64_t message_id);
object get_messages(std::int64_t chat_id, const std::vector<std::int64_t>& message_ids);
// Messages older than from_message_id (0: from the last one TDLib knows), as
// TDLib holds them: see TdlibClient::get_history.
object get_chat_history(std::int64_t chat_id, std::int64_t from_message_id, std::int32_t limit);
// An opened channel's updates come after each difference TDLib asks for; a
// joined one's are pushed.
object open_chat(std::int64_t chat_id);
object close_chat(std::int64_t chat_id);
object join_chat(std::int64_t chat_id);
object leave_chat(std::int64_t chat_id);

// --- files ---
object get_file(std::int32_t file_id);
// A synchronous download is answered when its downloader stops; an
// asynchronous one at once, its progress told by updateFile.
// `priority`: TDLib serves downloads of higher priority first (1 to 32).
object download_file(std::int32_t file_id, std::int64_t offset, std::int64_t limit, bool synchronous = true,
                     int priority = 16);
object get_file_downloaded_prefix_size(std::int32_t file_id, std::int64_t offset);
// A running download goes on after deleteFile: cancel it first.
object cancel_download_file(std::int32_t file_id);
object delete_file(std::int32_t file_id);

} // namespace chanrelay::telegram::tdlib::requests
