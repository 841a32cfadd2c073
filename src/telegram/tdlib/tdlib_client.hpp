// The Telegram client on TDLib. Each client runs its own TDLib instance in a
// private directory; only the session (td.binlog) is kept there, with the
// chat, message and file databases off.
#pragma once

#include "telegram/client.hpp"
#include "telegram/tdlib/authorization.hpp"
#include "telegram/tdlib/console.hpp"
#include "telegram/tdlib/file_downloads.hpp"
#include "telegram/tdlib/instance.hpp"
#include "telegram/tdlib/loop_wait.hpp"
#include "telegram/tdlib/private_directory.hpp"
#include "telegram/tdlib/proxy_setup.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace chanrelay::telegram::tdlib {

struct ClientSettings {
    Credentials credentials;
    std::optional<Proxy> proxy;
    // The most any one request to Telegram may take, connecting included.
    std::chrono::milliseconds call_limit = default_call_limit;
    Console console = Console::standard();
};

class TdlibClient final : public Client {
public:
    // A client, not yet connected, whose TDLib instance starts from `binlog`
    // (a stored session) or from nothing.
    static Task<std::shared_ptr<TdlibClient>> create(const std::optional<std::string>& binlog,
                                                     ClientSettings settings);
    ~TdlibClient() override;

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
    Task<std::optional<MessageRecord>> get_message(const std::optional<std::string>& channel_username,
                                                   std::int64_t id) override;
    Task<std::vector<std::optional<MessageRecord>>>
    get_messages(const std::optional<std::string>& channel_username,
                 const std::vector<std::int64_t>& ids) override;
    Task<std::optional<std::string>> download_media(const MessageRecord& message) override;
    std::unique_ptr<PieceStream> download_range(const MessageRecord& message, std::int64_t offset,
                                                std::int64_t count, std::int64_t piece_size) override;

    // The files with downloads under way, for the clean-up checks.
    std::size_t files_in_use() const { return downloads_->files_in_use(); }

private:
    TdlibClient(boost::asio::any_io_executor executor, ClientSettings settings);
    Task<void> start_instance();
    void on_update(const boost::json::object& update);
    Task<boost::json::object> call(boost::json::object request);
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
    std::string connection_state_;
    ChangeSignal connection_changed_;
};

} // namespace chanrelay::telegram::tdlib
