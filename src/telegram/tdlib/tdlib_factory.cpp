/*
 * Builds a TdlibClient from the credentials, the proxy and the settings this factory was
 * constructed with, handing over the decoded session string as the binlog to start from.
 */
#include "telegram/tdlib/tdlib_factory.hpp"

#include "telegram/tdlib/session_string.hpp"
#include "telegram/tdlib/tdlib_client.hpp"

namespace chanrelay::telegram::tdlib {

Task<std::shared_ptr<Client>> TdlibFactory::create(const std::optional<std::string>& session_string,
                                                   const Credentials& credentials,
                                                   const std::optional<Proxy>& proxy) {
    std::optional<std::string> binlog;
    // Without a session string, binlog stays empty and the client starts with no stored session.
    if (session_string) binlog = decode_session(*session_string);
    ClientSettings settings{credentials, proxy, call_limit_, console_};
    settings.call_observer = call_observer_;
    settings.read_ahead = read_ahead_;
    settings.account = account_;
    settings.pooled = pooled_;
    std::shared_ptr<Client> client = co_await TdlibClient::create(binlog, std::move(settings));
    co_return client;
}

} // namespace chanrelay::telegram::tdlib
