// The share-link rules written as one PCRE2 pattern, and the channel result
// built on it: an implementation that shares no code with the service's
// hand-written scanner, for the differential fuzz target.
#pragma once

#include "reference/regex.hpp"
#include "telegram/records.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace chanrelay::fuzz {

class ReferenceLinks {
public:
    explicit ReferenceLinks(std::string_view rendering);

    // Every link, scanning from the start and going on after each one.
    std::vector<Span> all() const;

    // The end of the link that starts exactly at `start`; 0 when none does.
    std::size_t end_at(std::size_t start) const;

private:
    std::string masked_; // the rendering with its invalid UTF-8 masked
};

// The channel result by the rules, with the service's titles.
std::string reference_channel_result(bool pic, std::string_view channelUsername,
                                     const std::vector<telegram::MessageRecord>& messages);

} // namespace chanrelay::fuzz
