// The Wine tests' main: they delete and rewrite HKLM's Power key, so they
// run only under Wine, in the prefix the build made for them.
#include <gtest/gtest.h>

#include "wine_sandbox.h"

int main(int argc, char** argv) {
    if (!pelquin::test::inside_wine_sandbox(argc, argv)) return 2;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
