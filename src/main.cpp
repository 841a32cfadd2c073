#include "startup/service.hpp"

#include <cstdio>
#include <cstdlib>

// The service has waited for TDLib to close its clients, or given up on
// that; either way no exit handler or static destructor may run while TDLib's
// threads could still be at work (an exit during a close can abort), so the
// process ends at once, with its output flushed and the at_quick_exit
// clean-up of TDLib's private directories. Only the output is flushed: the
// console reader may still wait for a line, holding standard input's lock,
// which flushing every stream would wait for without end.
int main(int argc, char** argv) {
    const int status = chanrelay::run_service(argc, argv);
    std::fflush(stdout);
    std::fflush(stderr);
    std::quick_exit(status);
}
