// The service from its command line to the end of the event loop.
#pragma once

namespace chanrelay {

// Parses the command line and settings, sets up logging, then serves until
// the loop ends. Gives the process's exit status.
int run_service(int argc, const char* const* argv);

} // namespace chanrelay
