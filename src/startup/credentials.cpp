/*
 * Reads the Telegram API id and hash from the environment and checks their form. Each value that
 * is missing or malformed throws CredentialsError with its own message.
 */
#include "startup/credentials.hpp"

#include "common/decimal.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace chanrelay {

telegram::Credentials read_credentials() {
    const char* id = std::getenv("API_ID");
    // An empty value counts as unset.
    if (!id || !*id) throw CredentialsError("API_ID is not set: give the Telegram API id in the environment");
    auto api_id = parse_decimal(id);
    if (!api_id) throw CredentialsError("API_ID must be a decimal integer");

    const char* hash = std::getenv("API_HASH");
    if (!hash || !*hash) throw CredentialsError("API_HASH is not set: give the Telegram API hash in the environment");
    std::string api_hash = hash;
    // Exactly 32 characters from 0-9 and a-f; a hash containing an uppercase letter such as 'A' is
    // rejected, not lowered.
    bool well_formed = api_hash.size() == 32 && std::all_of(api_hash.begin(), api_hash.end(), [](char c) {
                           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                       });
    if (!well_formed) throw CredentialsError("API_HASH must be 32 lowercase hexadecimal characters");
    return {*api_id, api_hash};
}

} // namespace chanrelay
