// The slot through which the sign-in task hands the one signed-in client to
// the routes. Empty until the client is published, then never replaced: the
// sign-in task alone writes it, and the routes take it by const reference so
// that each request reads it when it comes.
#pragma once

#include "telegram/client.hpp"

#include <memory>

namespace chanrelay::telegram {

using PublishedClient = std::shared_ptr<Client>;

} // namespace chanrelay::telegram
