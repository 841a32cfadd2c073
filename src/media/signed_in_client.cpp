/*
 * Hands back the published Telegram client, throwing a runtime_error while none has been published
 * yet.
 */
#include "media/signed_in_client.hpp"

#include <stdexcept>

namespace chanrelay::media {

std::shared_ptr<telegram::Client> signed_in_client(const telegram::PublishedClient& clientStatic) {
    if (!clientStatic) throw std::runtime_error("Telegram client is not signed in yet");
    return clientStatic;
}

} // namespace chanrelay::media
