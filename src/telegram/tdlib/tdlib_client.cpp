#include "telegram/tdlib/tdlib_client.hpp"

#include "common/log.hpp"
#include "telegram/tdlib/json_fields.hpp"
#include "telegram/tdlib/record_mapping.hpp"
#include "telegram/tdlib/requests.hpp"
#include "telegram/tdlib/session_string.hpp"
#include "telegram/tdlib/socks4_bridge.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace chanrelay::telegram::tdlib {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr const char* binlog_name = "td.binlog";
// searchChatMessages gives at most this many messages per call.
constexpr std::int64_t search_batch_limit = 100;

constexpr const char* no_channel = "a channel username is needed to fetch a message";
constexpr const char* session_ended = "Telegram ended this session (it was signed out or revoked elsewhere); "
                                      "restart the service to sign in again";

// How a chat that is not a supergroup reads in a refusal.
std::string describe_chat_type(std::string_view type) {
    if (type == "chatTypePrivate") return "a private chat";
    if (type == "chatTypeBasicGroup") return "a basic group";
    if (type == "chatTypeSecret") return "a secret chat";
    return fmt::format("a chat of type {}", type.empty() ? "unknown" : type);
}

// "host:port" of the proxy, as the records about the connection name it.
std::string proxy_address(const std::optional<Proxy>& proxy) {
    if (!proxy) return "";
    if (proxy->proxy_host.find(':') != std::string::npos)
        return fmt::format("[{}]:{}", proxy->proxy_host, proxy->proxy_port);
    return fmt::format("{}:{}", proxy->proxy_host, proxy->proxy_port);
}

double seconds(std::chrono::milliseconds duration) { return duration.count() / 1000.0; }

void write_private_file(const std::filesystem::path& path, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write the session for TDLib");
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) {
            int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category(), "cannot write the session for TDLib");
        }
        done += static_cast<std::size_t>(written);
    }
    ::close(fd);
}

std::string read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("TDLib left no session file to export");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

TdlibClient::TdlibClient(asio::any_io_executor executor, ClientSettings settings)
    : executor_(std::move(executor)), settings_(std::move(settings)),
      authorization_(settings_.console, settings_.call_limit),
      connection_watch_(executor_, proxy_address(settings_.proxy), settings_.first_connection_warning),
      flood_gate_(std::make_shared<FloodGate>(
          settings_.account == 0 ? std::string() : fmt::format("account {}: ", settings_.account))) {}

Task<std::shared_ptr<TdlibClient>> TdlibClient::create(const std::optional<std::string>& binlog,
                                                       ClientSettings settings) {
    if (settings.credentials.api_id <= 0 ||
        settings.credentials.api_id > std::numeric_limits<std::int32_t>::max())
        throw std::invalid_argument(
            fmt::format("api_id {} is not a Telegram application id", settings.credentials.api_id));
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<TdlibClient> client(new TdlibClient(executor, std::move(settings)));
    client->directory_ = PrivateDirectory::create();
    if (binlog) write_private_file(client->directory_->path() / binlog_name, *binlog);
    client->proxy_route_ = route_to(client->settings_.proxy, client->executor_);
    co_await client->start_instance();
    co_return client;
}

TdlibClient::~TdlibClient() {
    if (instance_) instance_->close();
}

Task<void> TdlibClient::start_instance() {
    authorization_.reset();
    connection_watch_.restart();
    ++generation_;
    resolved_channels_.clear();
    instance_ = Instance::open(
        executor_, directory_, [this](const json::object& update) { on_update(update); }, flood_gate_,
        settings_.call_observer);
    downloads_ = std::make_shared<FileDownloads>(instance_, settings_.call_limit, settings_.read_ahead);
    json::object parameters = requests::set_tdlib_parameters(
        directory_->path().string(), static_cast<std::int32_t>(settings_.credentials.api_id),
        settings_.credentials.api_hash);
    std::optional<std::int32_t> proxy_id = co_await start_with_proxy(
        *instance_, std::move(parameters), proxy_route_.endpoint, settings_.call_limit);
    bool started =
        co_await authorization_.wait_past<authorization::WaitParameters>(Clock::now() + settings_.call_limit);
    if (!started) throw Timeout("TDLib did not take its parameters");
    co_await remove_other_proxies(*instance_, proxy_id, settings_.call_limit);
}

void TdlibClient::on_update(const json::object& update) {
    std::string_view type = type_of(update);
    if (type == "updateAuthorizationState") {
        if (const json::object* state = object_field(update, "authorization_state"))
            on_authorization_state(parse_authorization_state(*state));
    } else if (type == "updateConnectionState") {
        if (const json::object* state = object_field(update, "state"))
            connection_watch_.on_state(parse_connection_state(*state));
        connection_changed_.notify();
    } else if (type == "updateFile") {
        if (const json::object* file = object_field(update, "file")) downloads_->on_file_update(*file);
    } else if (post_updates_ && !followed_.empty()) {
        if (auto post = to_post_update(update, generation_); post && followed_.contains(post->chat_id))
            post_updates_(*post);
    }
}

void TdlibClient::on_authorization_state(AuthorizationState state) {
    // LoggingOut, Closing and Closed follow our own close of the instance;
    // any other time they mean Telegram has ended the session.
    if (is_ending(state) && !instance_->close_asked()) on_session_ended();
    authorization_.on_update(std::move(state));
    connection_changed_.notify(); // a closed instance connects no more
}

void TdlibClient::on_session_ended() {
    if (ended_) return;
    ended_ = session_ended;
    // While a stored session is checked, its failure is reported there.
    // An account of a pool has its end recorded by the pool it leaves.
    if (user_confirmed_ && settings_.account == 0 && !settings_.pooled)
        spdlog::error("Telegram ended this account's session (signed out or revoked on another device); "
                      "every request fails until the service is restarted, which signs in again");
    instance_->end(*ended_);
    connection_watch_.stop();
}

Task<json::object> TdlibClient::call(json::object request) {
    struct Counted {
        TdlibClient& client;
        explicit Counted(TdlibClient& c) : client(c) { ++client.user_calls_; }
        ~Counted() {
            if (--client.user_calls_ == 0) client.user_calls_changed_.notify();
        }
    } counted(*this);
    json::object answer = co_await instance_->call(std::move(request), settings_.call_limit);
    co_return answer;
}

// Users' calls go first: background work waits until none is under way (at
// most the call limit, so that it is never held for good), then takes one
// of a few places, so that it never fills TDLib's queues ahead of a user.
Task<json::object> TdlibClient::background_call(json::object request) {
    const std::function<bool()> no_user_call = [this] { return user_calls_ == 0; };
    co_await user_calls_changed_.wait_for(no_user_call, Clock::now() + settings_.call_limit);
    auto place = co_await background_calls_.acquire();
    co_await user_calls_changed_.wait_for(no_user_call, Clock::now() + settings_.call_limit);
    json::object answer = co_await instance_->call(std::move(request), settings_.call_limit);
    co_return answer;
}

namespace {

// What the sign-in waits for from the user in `state`, as ClientStatus tells it.
std::string waiting_in(const AuthorizationState& state) {
    using namespace authorization;
    if (std::holds_alternative<WaitPhoneNumber>(state)) return "phone";
    if (std::holds_alternative<WaitCode>(state)) return "code";
    if (std::holds_alternative<WaitPassword>(state)) return "password";
    if (std::holds_alternative<WaitOtherDevice>(state)) return "qr";
    if (std::holds_alternative<WaitRegistration>(state)) return "registration";
    if (std::holds_alternative<WaitEmailAddress>(state)) return "email";
    if (std::holds_alternative<WaitEmailCode>(state)) return "email_code";
    return "";
}

} // namespace

ClientStatus TdlibClient::status() const {
    // A session Telegram ended leaves TDLib's last connection state behind;
    // there is no connection to speak of any more. While the instance is
    // reopened to save the session, the client stays what it was.
    const bool gone = ended_ || (instance_->closed() && !reopening_);
    ClientStatus status{(authorization_.signed_in() || reopening_) && !ended_,
                        is_connected(),
                        gone ? std::string("closed") : std::string(name_of(connection_watch_.shown_state())),
                        std::nullopt,
                        {},
                        waiting_in(authorization_.state())};
    const Clock::time_point now = Clock::now();
    for (Method method : all_methods) {
        auto until = flood_gate_->until(method, now);
        if (!until) continue;
        auto left = std::chrono::ceil<std::chrono::seconds>(*until - now);
        status.flood_waits.emplace(method, left);
        if (!status.flood_wait || *status.flood_wait < left) status.flood_wait = left;
    }
    return status;
}

bool TdlibClient::is_connected() const {
    return !ended_ && tdlib::is_connected(connection_watch_.shown_state());
}

Task<void> TdlibClient::connect() {
    const std::function<bool()> settled = [this] { return is_connected() || ended_ || instance_->closed(); };
    bool reached = co_await connection_changed_.wait_for(settled, Clock::now() + settings_.connect_limit);
    if (!reached)
        throw Timeout(fmt::format("could not connect to Telegram within {:g} s (TDLib is {})",
                                  seconds(settings_.connect_limit), name_of(connection_watch_.state())));
    if (ended_) throw std::runtime_error(*ended_);
    if (!is_connected()) throw std::runtime_error("the Telegram client has closed");
}

Task<std::optional<User>> TdlibClient::get_me() {
    if (ended_) throw std::runtime_error(*ended_);
    if (!authorization_.signed_in()) co_return std::nullopt;
    json::object request = requests::get_me();
    json::object user = co_await call(std::move(request));
    user_confirmed_ = true;
    co_return User{std::string(string_field(user, "first_name"))};
}

Task<void> TdlibClient::console_sign_in() { co_await authorization_.console_sign_in(*instance_); }

Task<std::string> TdlibClient::begin_qr_sign_in() {
    std::string link = co_await authorization_.begin_qr_sign_in(*instance_);
    co_return link;
}

Task<QrOutcome> TdlibClient::wait_qr_sign_in(std::chrono::milliseconds limit) {
    QrOutcome outcome = co_await authorization_.wait_qr_sign_in(limit);
    co_return outcome;
}

// TDLib writes its binlog lazily, from a thread of its own, a moment after
// each change; only closing the instance guarantees that the whole session
// is on disk. So the instance is closed, its binlog read, and a new instance
// opened on the same directory, signed in from that binlog. Records fetched
// before belong to the closed instance and their files can no longer be
// downloaded.
Task<std::string> TdlibClient::export_session() {
    if (!authorization_.signed_in())
        throw std::runtime_error("no account is signed in, so there is no session");
    // A monitor asking meanwhile sees the account signed in and connected,
    // as it is before and after.
    reopening_ = true;
    struct Reopened {
        bool& reopening;
        ~Reopened() { reopening = false; }
    } reopened{reopening_};
    connection_watch_.expect_reopen();
    instance_->close();
    bool closed = co_await instance_->wait_closed(settings_.call_limit);
    if (!closed)
        throw Timeout(
            fmt::format("TDLib did not close its instance within {:g} s", seconds(settings_.call_limit)));
    std::string binlog = read_whole_file(directory_->path() / binlog_name);
    co_await start_instance();
    if (!authorization_.signed_in())
        throw std::runtime_error("TDLib did not keep the session it was closed with");
    co_return encode_session(binlog);
}

// Only supergroups (broadcast channels and public groups) have a public
// history. Any other chat a username may name (a user, a bot, the account's
// own Saved Messages) is the account's private conversation and is refused.
//
// While resolving waits out a flood, a channel the instance resolved before
// is answered from what it resolved to, as TDLib would answer it from its own
// cache; nothing is sent, so not even TDLib's background refresh of an old
// entry reaches Telegram during the wait. Any other username is refused.
Task<Channel> TdlibClient::resolve_channel(const std::string& username) {
    if (flood_gate_->until(Method::resolve))
        if (auto known = resolved_channels_.find(username); known != resolved_channels_.end())
            co_return known->second;
    json::object request = requests::search_public_chat(username);
    const std::uint32_t generation = generation_;
    json::object chat;
    try {
        chat = co_await call(std::move(request));
    } catch (const Error& error) {
        const std::string_view message = error.what();
        if (error.code() == 400 && (message == "USERNAME_NOT_OCCUPIED" || message == "USERNAME_INVALID"))
            throw UsernameUnknown(error.what());
        throw;
    }
    const json::object* type = object_field(chat, "type");
    std::string_view kind = type ? type_of(*type) : std::string_view();
    if (kind != "chatTypeSupergroup") {
        std::string_view name = username;
        if (name.starts_with('@')) name.remove_prefix(1);
        throw std::runtime_error(fmt::format("@{} is {}, not a channel", name, describe_chat_type(kind)));
    }
    Channel channel{integer_field(chat, "id")};
    if (generation == generation_) resolved_channels_[username] = channel;
    co_return channel;
}

namespace {

// Telegram's answers for a channel the account can no longer read. TDLib
// drops the channel's usernames when it meets them
// (ChatManager::on_get_channel_error), so that resolving its username again
// asks Telegram who holds it now.
bool is_channel_unreachable(const Error& error) {
    const std::string_view message = error.what();
    return error.code() == 400 && (message == "CHANNEL_PRIVATE" || message == "CHANNEL_PUBLIC_GROUP_NA");
}

} // namespace

Task<std::vector<MessageRecord>> TdlibClient::search_messages(const Channel& channel,
                                                              const std::string& query, std::int64_t limit) {
    auto found = co_await search_messages_before(channel, query, limit, 0);
    co_return found;
}

Task<std::vector<MessageRecord>> TdlibClient::search_messages_before(const Channel& channel,
                                                                     const std::string& query,
                                                                     std::int64_t limit,
                                                                     std::int64_t from_message_id) {
    try {
        auto found = co_await search_pages(channel, query, limit,
                                           from_message_id == 0 ? 0 : to_message_id(from_message_id));
        co_return found;
    } catch (const Error& error) {
        if (!is_channel_unreachable(error)) throw;
        throw ChannelUnreachable(error.what());
    }
}

// TDLib answers from the messages it holds linked in memory: the first page
// of a channel is often its last post alone, and a page is short wherever
// TDLib's own loads ended; it asks Telegram only when it holds nothing there,
// so only an empty page means the first post was passed.
Task<std::vector<MessageRecord>> TdlibClient::get_history(const Channel& channel,
                                                          std::int64_t from_message_id, int limit) {
    if (limit < 1 || limit > 100) throw std::invalid_argument("a history page holds 1 to 100 posts");
    json::object request = requests::get_chat_history(
        channel.chat_id, from_message_id == 0 ? 0 : to_message_id(from_message_id), limit);
    json::object page;
    try {
        page = co_await background_call(std::move(request));
    } catch (const Error& error) {
        if (!is_channel_unreachable(error)) throw;
        throw ChannelUnreachable(error.what());
    }
    std::vector<MessageRecord> records;
    if (const json::array* messages = array_field(page, "messages"))
        for (const json::value& message : *messages)
            if (const json::object* object = message.if_object())
                records.push_back(to_record(*object, generation_));
    co_return records;
}

Task<void> TdlibClient::follow_channel(const Channel& channel, bool join) {
    try {
        json::object request =
            join ? requests::join_chat(channel.chat_id) : requests::open_chat(channel.chat_id);
        co_await background_call(std::move(request));
    } catch (const Error& error) {
        if (error.code() == 400 && std::string_view(error.what()) == "CHANNELS_TOO_MUCH")
            throw ChannelsTooMuch(
                fmt::format("Telegram lets this account join no more channels ({})", error.what()));
        if (is_channel_unreachable(error)) throw ChannelUnreachable(error.what());
        throw;
    }
    followed_[channel.chat_id] = join;
}

Task<void> TdlibClient::unfollow_channel(const Channel& channel) {
    auto followed = followed_.find(channel.chat_id);
    if (followed == followed_.end()) co_return;
    const bool joined = followed->second;
    followed_.erase(followed);
    json::object request =
        joined ? requests::leave_chat(channel.chat_id) : requests::close_chat(channel.chat_id);
    co_await background_call(std::move(request));
}

Task<std::vector<MessageRecord>> TdlibClient::search_pages(const Channel& channel, const std::string& query,
                                                           std::int64_t limit, std::int64_t from_message_id) {
    std::vector<MessageRecord> found;
    // TDLib may give fewer messages than asked for per call.
    while (static_cast<std::int64_t>(found.size()) < limit) {
        auto wanted = std::min(search_batch_limit, limit - static_cast<std::int64_t>(found.size()));
        json::object request = requests::search_chat_messages(channel.chat_id, query, from_message_id,
                                                              static_cast<std::int32_t>(wanted));
        json::object batch;
        try {
            batch = co_await call(std::move(request));
        } catch (const Error& error) {
            // Only an empty page tells that a search is over, so the page
            // after the last one costs a call of its own: when that call, or
            // any later page, meets a flood wait or fails, the posts found
            // so far are still the newest matches.
            if (found.empty()) throw;
            spdlog::warn("a search page after {} found posts failed, answering with them: {}", found.size(),
                         escape_for_log(error.what()));
            break;
        }
        const json::array* messages = array_field(batch, "messages");
        if (!messages || messages->empty()) break;
        for (const json::value& message : *messages) {
            if (static_cast<std::int64_t>(found.size()) == limit) break;
            if (const json::object* object = message.if_object())
                found.push_back(to_record(*object, generation_));
        }
        // Every page that is not empty names its last message as the next
        // start, the final page too, so only an empty page ends the search:
        // total_count may fall short of the matches (TDLib passes Telegram's
        // inexact counts on and lowers them for each message it drops).
        const std::int64_t next = integer_field(batch, "next_from_message_id");
        if (next == 0 || next == from_message_id) break;
        from_message_id = next;
    }
    co_return found;
}

Task<std::optional<MessageRecord>>
TdlibClient::get_message(const std::optional<std::string>& channel_username, std::int64_t id) {
    if (!channel_username) throw std::invalid_argument(no_channel);
    if (!is_post_id(id)) co_return std::nullopt;
    Channel channel = co_await resolve_channel(*channel_username);
    json::object message;
    try {
        json::object request = requests::get_message(channel.chat_id, to_message_id(id));
        message = co_await call(std::move(request));
    } catch (const Error& error) {
        if (error.code() == 404) co_return std::nullopt;
        throw;
    }
    co_return to_record(message, generation_);
}

Task<std::vector<std::optional<MessageRecord>>>
TdlibClient::get_messages_by_id(const std::optional<std::string>& channel_username,
                                const std::vector<std::int64_t>& ids) {
    if (!channel_username) throw std::invalid_argument(no_channel);
    std::vector<std::int64_t> message_ids;
    for (std::int64_t id : ids)
        if (is_post_id(id)) message_ids.push_back(to_message_id(id));
    std::vector<std::optional<MessageRecord>> found(ids.size());
    if (message_ids.empty()) co_return found;
    Channel channel = co_await resolve_channel(*channel_username);
    json::object request = requests::get_messages(channel.chat_id, message_ids);
    json::object answer = co_await call(std::move(request));
    const json::array* messages = array_field(answer, "messages");
    // TDLib answers one entry per id asked for, null where there is none.
    std::size_t next = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!is_post_id(ids[i])) continue;
        const json::object* message =
            messages && next < messages->size() ? (*messages)[next].if_object() : nullptr;
        ++next;
        if (message) found[i] = to_record(*message, generation_);
    }
    co_return found;
}

std::int32_t TdlibClient::file_id_of(std::int64_t handle) const {
    FileReference file = to_file_reference(handle);
    if (file.generation != generation_)
        throw std::runtime_error(
            "the message was fetched before the Telegram session was reopened; fetch it again");
    return file.file_id;
}

Task<std::optional<std::string>> TdlibClient::download_media(const MessageRecord& message) {
    if (message.media_file_id == 0) co_return std::nullopt;
    std::int32_t file_id = file_id_of(message.media_file_id);
    std::int64_t size = message.media_size;
    if (size <= 0) {
        json::object request = requests::get_file(file_id);
        json::object file = co_await call(std::move(request));
        size = file_size(file);
    }
    if (size <= 0) throw std::runtime_error("Telegram does not tell the size of the media");
    std::string media = co_await downloads_->whole(file_id, size);
    co_return media;
}

std::unique_ptr<PieceStream> TdlibClient::download_range(const MessageRecord& message, std::int64_t offset,
                                                         std::int64_t count, std::int64_t piece_size) {
    if (message.video_file_id == 0) throw std::invalid_argument("the message carries no video");
    return downloads_->range(file_id_of(message.video_file_id), offset, count, piece_size);
}

} // namespace chanrelay::telegram::tdlib
