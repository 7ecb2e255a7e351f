// ovrinc's command line and start-up failures, run through its link.
#include "harness.h"

#include <gtest/gtest.h>

TEST(OvrincCommandLine, VersionUsageAndInterfaceFailures)
{
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status;
        bool usage;
    };
    // A run that gets past option parsing prints this banner before it fails; the version and
    // usage cases must match without it.
    const std::string started = "info, ovrinc (v0.9.9-pre) started\n";
    // -C and -c conflict in either order, so both are tried. The 16-letter name is one too long:
    // Linux's IFNAMSIZ of 16 counts the ending zero.
    const Case cases[] = {
        {{"-v"}, "ovrincd, version 0.9.9-pre\n\n", 0, false},
        {{"--version"}, "ovrincd, version 0.9.9-pre\n\n", 0, false},
        {{"-c", "id", "-C"}, "", 1, true},
        {{"-C", "-c", "id"}, "", 1, true},
        {{"-x"}, "", 1, true},
        {{"-i", "abcdefghijklmnop"}, started + "error, interface name too long: abcdefghijklmnop\n", 1, false},
        {{"-i", "kxnosuch0"}, started + "error, SIOCGIFINDEX failed!: No such device\n", 1, false},
    };
    for (const Case& c : cases) {
        kxt::Result r = kxt::run("ovrinc", c.args);
        std::string line;
        for (const auto& a : c.args)
            line += a + " ";
        EXPECT_EQ(r.status, c.status) << line;
        EXPECT_EQ(r.out, c.out) << line;
        // Usage text belongs on stderr, so stdout was compared with an empty string above.
        if (c.usage) {
            EXPECT_NE(r.err.find("Usage: ovrinc [-Cfbnqv] [-c CLIENTID]"), std::string::npos) << line << r.err;
        }
    }
}
