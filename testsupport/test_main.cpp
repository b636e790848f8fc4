// The main of every test program: a helper process runs its helper, anything
// else runs the tests.
#include "testsupport/helper_process.h"

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    int helper = kd_test::run_helper_main(argc, argv);
    if (helper >= 0) return helper;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
