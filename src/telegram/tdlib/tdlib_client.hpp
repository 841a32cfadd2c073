// The Telegram client on TDLib. Each client runs its own TDLib instance in a
// private directory, removed when the client goes. TDLib's databases live
// there too: with the message database on, TDLib unloads the messages it has
// loaded once they are not used for a while, so its memory stays bounded over
// a long run. The session that is exported and imported is td.binlog alone.
#pragma once

#include "common/concurrency_limit.hpp"
#include "telegram/client.hpp"
#include "telegram/tdlib/authorization.hpp"
#include "telegram/tdlib/connection_watch.hpp"
#include "telegram/tdlib/console.hpp"
#include "telegram/tdlib/file_downloads.hpp"
#include "telegram/tdlib/flood_gate.hpp"
#include "telegram/tdlib/instance.hpp"
#include "telegram/tdlib/loop_wait.hpp"
#include "telegram/tdlib/private_directory.hpp"
#include "telegram/tdlib/proxy_setup.hpp"
#include "telegram/tdlib/states.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace chanrelay::telegram::tdlib {

// How long connecting may take: well above a slow network's time to reach
// Telegram, after which a stored session counts as not working.
inline constexpr std::chrono::milliseconds default_connect_limit{std::chrono::seconds(90)};

struct ClientSettings {
    Credentials credentials;
    std::optional<Proxy> proxy;
    // The safety limit of one request to TDLib (see default_call_limit).
    std::chrono::milliseconds call_limit = default_call_limit;
    Console console = Console::standard();
    std::chrono::milliseconds connect_limit = default_connect_limit;
    std::chrono::milliseconds first_connection_warning = tdlib::first_connection_warning;
    CallObserver call_observer; // hears how each call to Telegram ended
    // Bytes of a video a stream alone on it keeps fetched; 0: each piece is
    // asked for when the stream wants it (see FileDownloads).
    std::int64_t read_ahead = 0;
    // Which of the service's accounts this is; the records of a further
    // account (1 or more) name it.
    int account = 0;
    // One account of a pool: the pool records the end of its session, since
    // whether requests still succeed depends on the other accounts.
    bool pooled = false;
};

class TdlibClient final : public Client {
public:
    // A client, not yet connected, whose TDLib instance starts from `binlog`
    // (a stored session) or from nothing.
    static Task<std::shared_ptr<TdlibClient>> create(const std::optional<std::string>& binlog,
                                                     ClientSettings settings);
    ~TdlibClient() override;

    ClientStatus status() const override;
    std::optional<Clock::time_point> flood_wait_until(Method method) const override {
        return flood_gate_->until(method);
    }
    bool is_connected() const override;
    Task<void> connect() override;
    Task<std::optional<User>> get_me() override;
    Task<void> console_sign_in() override;
    Task<std::string> begin_qr_sign_in() override;
    Task<QrOutcome> wait_qr_sign_in(std::chrono::milliseconds limit) override;
    // Reopens the TDLib instance on its directory (see the definition).
    Task<std::string> export_session() override;
    Task<Channel> resolve_channel(const std::string& username) override;
    Task<std::vector<MessageRecord>> search_messages(const Channel& channel, const std::string& query,
                                                     std::int64_t limit) override;
    Task<std::vector<MessageRecord>> search_messages_before(const Channel& channel, const std::string& query,
                                                            std::int64_t limit,
                                                            std::int64_t from_message_id) override;
    Task<std::vector<MessageRecord>> get_history(const Channel& channel, std::int64_t from_message_id,
                                                 int limit) override;
    Task<void> follow_channel(const Channel& channel, bool join) override;
    Task<void> unfollow_channel(const Channel& channel) override;
    void set_post_updates(std::function<void(const PostUpdate&)> sink) override {
        post_updates_ = std::move(sink);
    }
    Task<std::optional<MessageRecord>> get_message(const std::optional<std::string>& channel_username,
                                                   std::int64_t id) override;
    Task<std::vector<std::optional<MessageRecord>>>
    get_messages_by_id(const std::optional<std::string>& channel_username,
                       const std::vector<std::int64_t>& ids) override;
    Task<std::optional<std::string>> download_media(const MessageRecord& message) override;
    std::unique_ptr<PieceStream> download_range(const MessageRecord& message, std::int64_t offset,
                                                std::int64_t count, std::int64_t piece_size) override;

    // The files with downloads under way, for the clean-up checks.
    std::size_t files_in_use() const { return downloads_->files_in_use(); }
    const ConnectionState& connection_state() const { return connection_watch_.state(); }

private:
    TdlibClient(boost::asio::any_io_executor executor, ClientSettings settings);
    Task<void> start_instance();
    void on_update(const boost::json::object& update);
    void on_authorization_state(AuthorizationState state);
    // Telegram ended the session without our asking.
    void on_session_ended();
    // A call for a user's request: background calls wait while any is under way.
    Task<boost::json::object> call(boost::json::object request);
    // A call of background work (following channels): sent once no user's
    // call is under way, at most a few at once.
    Task<boost::json::object> background_call(boost::json::object request);
    // The pages of a search, as many as `limit` needs, from `from_message_id` (a TDLib id; 0: the newest).
    Task<std::vector<MessageRecord>> search_pages(const Channel& channel, const std::string& query,
                                                  std::int64_t limit, std::int64_t from_message_id);
    // The TDLib file id of a record's file handle, which must come from the
    // current instance.
    std::int32_t file_id_of(std::int64_t handle) const;

    boost::asio::any_io_executor executor_;
    ClientSettings settings_;
    std::shared_ptr<PrivateDirectory> directory_;
    ProxyRoute proxy_route_;
    std::shared_ptr<Instance> instance_;
    std::shared_ptr<FileDownloads> downloads_;
    std::uint32_t generation_ = 0; // of the current instance
    Authorization authorization_;
    ConnectionWatch connection_watch_;
    ChangeSignal connection_changed_;
    std::shared_ptr<FloodGate> flood_gate_;
    // The channels the current instance has resolved, by username: TDLib
    // keeps them too and answers them without asking Telegram.
    std::unordered_map<std::string, Channel> resolved_channels_;
    // The channels followed: chat id -> joined (else opened). Their post
    // updates go to post_updates_.
    std::map<std::int64_t, bool> followed_;
    std::function<void(const PostUpdate&)> post_updates_;
    int user_calls_ = 0; // users' calls under way
    ChangeSignal user_calls_changed_;
    ConcurrencyLimit background_calls_{2};
    bool user_confirmed_ = false; // a user query has given the signed-in user
    // The instance is being reopened to save the session: still signed in.
    bool reopening_ = false;
    std::optional<std::string> ended_; // why the session is of no more use
};

} // namespace chanrelay::telegram::tdlib
