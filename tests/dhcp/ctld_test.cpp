// The control-daemon stand-in: stall mode, layout flags on a bad record,
// the lease segment dump, and removing its objects at the end.
#include "dhcp.h"
#include "netns.h"
#include "wan.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <sys/msg.h>
#include <sys/shm.h>

using namespace dhcpt;

TEST(Ctld, StallFlagsLeasesAndCleanup)
{
    if (std::string why = kxt::netns_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    kxt::Topology t;
    std::string ns = t.ns("c");
    kxt::Sandbox box(ns);
    kxt::TempDir dir;
    std::string log = dir.path() + "/ctld.log";
    pid_t serve = box.spawn({KX_CTLD, "serve", "--log", log, "--stall"});
    ASSERT_TRUE(wait_for_text(log, "STALL on\n", 5000)) << kxt::read_file(log);
    std::string pid = kxt::read_file(log).substr(10);
    pid = pid.substr(0, pid.find(' '));

    // Only its owner may use the queue and the segment.
    EXPECT_EQ(box.call([] {
        msqid_ds q{};
        shmid_ds m{};
        if (msgctl(msgget(63, 0), IPC_STAT, &q) != 0 || shmctl(shmget(47, 0, 0), IPC_STAT, &m) != 0)
            return 1;
        return (q.msg_perm.mode & 0777) == 0600 && (m.shm_perm.mode & 0777) == 0600 && m.shm_segsz == 16384 ? 0 : 2;
    }),
              0);

    // Stalled: the record waits in the queue.
    EXPECT_EQ(box.call([] {
        uint8_t payload[28] = {2};
        if (rv_ipc_send(1, 3, payload, 28) != 0)
            return 1;
        msqid_ds ds{};
        return msgctl(msgget(63, 0), IPC_STAT, &ds) == 0 && ds.msg_qnum == 1 ? 0 : 2;
    }),
              0);
    EXPECT_EQ(kxt::read_file(log).find("REC"), std::string::npos);
    EXPECT_EQ(box.run({"kill", "-USR1", pid}).status, 0);
    ASSERT_TRUE(wait_for_text(log, "REC seq=1 ", 5000));
    EXPECT_NE(kxt::read_file(log).find("STALL off\nREC seq=1 len=52 mtype=1 magic=babeface version=16 dst=1 src=6 "
                                       "type=3 reserved=0 event=2 ip=0.0.0.0"),
              std::string::npos)
        << kxt::read_file(log);

    // A record off the layout is flagged field by field.
    EXPECT_EQ(box.call([] {
        struct {
            long mtype;
            uint8_t text[24 + 28 + 4];
        } m{};
        m.mtype = 1;
        const uint32_t h[6] = {0xbabeface, 0x10, 1, 5, 3, 0};
        std::memcpy(m.text, h, 24);
        m.text[24] = 1;
        m.text[24 + 4] = 10; // an address on a "lost" record
        return msgsnd(msgget(63, 0), &m, sizeof(m.text), 0);
    }),
              0);
    ASSERT_TRUE(wait_for_text(log, "REC seq=2 ", 5000));
    EXPECT_NE(kxt::read_file(log).find("routes=0 BAD:src,length,fields\n"), std::string::npos) << kxt::read_file(log);

    // The lease segment as the server leaves it.
    EXPECT_EQ(box.call([] {
        void* at = shmat(shmget(47, 0, 0), nullptr, 0);
        if (at == reinterpret_cast<void*>(-1))
            return 1;
        auto* r = static_cast<uint8_t*>(at);
        uint32_t state = 5, left = 28, ip = inet_addr("198.18.1.100");
        std::memcpy(r, &state, 4);
        std::memcpy(r + 4, "kxh", 3);
        r[36] = 2, r[41] = 0x11;
        std::memcpy(r + 52, &ip, 4);
        std::memcpy(r + 56, &left, 4);
        return shmdt(at);
    }),
              0);
    kxt::Result leases = box.run({KX_CTLD, "leases"});
    EXPECT_EQ(leases.out, "LEASE state=5 host=kxh chaddr=02000000001100000000000000000000 ip=198.18.1.100 left=28\n");

    // SIGTERM removes the queue and the segment.
    EXPECT_EQ(box.run({"kill", "-TERM", pid}).status, 0);
    EXPECT_EQ(box.wait(serve, 5000), 0);
    EXPECT_EQ(box.call([] { return msgget(63, 0) < 0 && shmget(47, 0, 0) < 0 ? 0 : 1; }), 0);
}
