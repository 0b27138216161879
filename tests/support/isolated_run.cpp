// isolated_run COMMAND [ARGS...]: runs a command inside a fresh network
// namespace (loopback and the test veth pair only). Benchmarks and scripts
// that start the backend or a simulated amplifier go through it.
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "tests/support/network_namespace.h"

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: isolated_run COMMAND [ARGS...]\n");
        return 2;
    }
    try {
        tovo_test::enter_isolated_network();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "refusing to run: %s\n", e.what());
        return 2;
    }
    execvp(argv[1], argv + 1);
    std::perror(argv[1]);
    return 127;
}
