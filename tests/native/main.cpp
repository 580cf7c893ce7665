// main.cpp -- starts one embedded R for the whole native suite, so that R_alloc,
// warnings and LINPACK are R's own, then runs every googletest test.
#include <cstdlib>

#include <gtest/gtest.h>

#include <Rembedded.h>
#include <Rinterface.h>

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (std::getenv("R_HOME") == nullptr) setenv("R_HOME", R_HOME_DEFAULT, 1);
    char arg0[] = "R", arg1[] = "--vanilla", arg2[] = "--silent", arg3[] = "--no-echo";
    char *r_argv[] = {arg0, arg1, arg2, arg3};
    Rf_initEmbeddedR(4, r_argv);
    // Embedded R counts as interactive, and then its crash handler waits for an answer
    // on stdin: a test that dies through a bad pointer would hang the suite, not fail it.
    R_Interactive = FALSE;
    const int status = RUN_ALL_TESTS();
    Rf_endEmbeddedR(0);
    return status;
}
