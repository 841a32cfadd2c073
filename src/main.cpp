#include "startup/service.hpp"

int main(int argc, char** argv) { return chanrelay::run_service(argc, argv); }
