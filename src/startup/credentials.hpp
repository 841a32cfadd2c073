// The Telegram API credentials, taken from the environment: API_ID (a decimal
// integer) and API_HASH (32 lowercase hexadecimal characters).
#pragma once

#include "telegram/records.hpp"

#include <stdexcept>

namespace chanrelay {

struct CredentialsError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws CredentialsError naming the variable that is missing or malformed.
telegram::Credentials read_credentials();

} // namespace chanrelay
