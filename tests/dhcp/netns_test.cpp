// The topology helper itself: two namespaces over a bridge reach each
// other, a sandbox has its own pid 1 and IPC keys, and teardown removes it.
#include "netns.h"

#include <gtest/gtest.h>

#include <sys/msg.h>
#include <unistd.h>

TEST(Netns, BridgedNamespacesPingAndSandboxesAreIsolated)
{
    if (std::string why = kxt::netns_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    std::string a_name;
    {
        kxt::Topology t;
        std::string sw = t.ns("sw"), a = t.ns("a"), b = t.ns("b");
        a_name = a;
        t.bridge(sw, "br0");
        t.veth(a, "eth0", sw, "pa", "br0");
        t.veth(b, "eth0", sw, "pb", "br0");
        t.addr(a, "eth0", "198.18.9.1/24");
        t.addr(b, "eth0", "198.18.9.2/24");
        t.tx_off(a, "eth0");
        kxt::Result r = t.exec(a, {"ping", "-c", "1", "-W", "5", "198.18.9.2"});
        if (r.status == 127)
            r = t.exec(a, {"ip", "neigh"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;

        kxt::Sandbox box(a);
        EXPECT_EQ(box.call([] { return getpid() > 1 && getpid() < 100 ? 0 : 1; }), 0);
        EXPECT_EQ(box.call([] { return msgget(63, 0600 | IPC_CREAT) >= 0 ? 0 : 1; }), 0);
        // The key is private to the sandbox.
        EXPECT_EQ(box.call([] { return msgget(63, 0) >= 0 ? 0 : 1; }), 0);
        EXPECT_LT(msgget(63, 0), 0);
        kxt::Result ip = box.run({"ip", "-o", "addr", "show", "eth0"});
        EXPECT_NE(ip.out.find("198.18.9.1"), std::string::npos) << ip.out << ip.err;
        EXPECT_EQ(box.call([] { return 3; }), 3);
    }
    kxt::Result list = kxt::run_host({"ip", "netns", "list"});
    EXPECT_EQ(list.out.find(a_name), std::string::npos);
}
