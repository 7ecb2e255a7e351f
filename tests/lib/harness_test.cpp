// The shared test harness itself: what a test relies on when it runs a
// command.
#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

// A command that ends without reading its input (far more than a pipe
// holds) must not take the test down with SIGPIPE.
TEST(Harness, InputNobodyReadsIsDropped)
{
    kxt::RunOptions o;
    o.input = std::string(1 << 20, 'x');
    for (int i = 0; i < 3; ++i) {
        kxt::Result r = kxt::run_host({"true"}, o);
        EXPECT_EQ(r.status, 0);
    }
    // The signal was taken, not left pending for the test's next write.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}
