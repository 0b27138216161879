// GoogleTest entry for tests that talk over the network: each test process
// moves into a namespace of its own before anything else runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <exception>

#include "tests/support/network_namespace.h"

int main(int argc, char **argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0)
            listing = true;
    if (!listing) {
        try {
            tovo_test::enter_isolated_network();
        } catch (const std::exception &e) {
            std::fprintf(stderr, "refusing to run: %s\n", e.what());
            return 2;
        }
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
