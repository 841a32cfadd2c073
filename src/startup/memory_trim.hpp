// Gives memory freed after a burst of requests back to the system. glibc
// keeps freed heap pages for reuse, so without this the resident size stays
// at its peak long after the load is gone.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace chanrelay {

// Runs on the loop for the life of the process, trimming the heap every few
// seconds.
boost::asio::awaitable<void> trim_memory_periodically();

} // namespace chanrelay
