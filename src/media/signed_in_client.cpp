#include "media/signed_in_client.hpp"

#include <stdexcept>

namespace chanrelay::media {

std::shared_ptr<telegram::Client> signed_in_client(const RuntimeState& state) {
    if (!state.clientStatic) throw std::runtime_error("Telegram client is not signed in yet");
    return state.clientStatic;
}

} // namespace chanrelay::media
