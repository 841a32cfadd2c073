// Reading samples back out of a Prometheus text exposition.
#pragma once

#include <optional>
#include <sstream>
#include <string>

namespace chanrelay::testing {

// The value of the sample written exactly as `series` (name and labels, the
// labels in the serializer's order: sorted by name), or nothing when the
// exposition has no such sample.
inline std::optional<double> sample(const std::string& exposition, const std::string& series) {
    std::istringstream lines(exposition);
    for (std::string line; std::getline(lines, line);)
        if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
            line[series.size()] == ' ')
            return std::stod(line.substr(series.size() + 1));
    return std::nullopt;
}

} // namespace chanrelay::testing
