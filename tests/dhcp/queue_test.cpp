// The queue exchange in a private IPC namespace: records out, commands in
// (good and malformed), a full queue, a queue made anew, the polling child.
#include "dhcp.h"
#include "harness.h"
#include "toolkit.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <sched.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

// Runs body in a child with its own IPC namespace; stdout and stderr go to
// `out`. Gives the child's status, or 77 when no namespace could be made.
int in_ipc_child(const std::string& out, const std::function<int()>& body)
{
    // Pending stdio text is copied into a forked child, and a flush there would put it into `out`,
    // so the buffers are emptied first.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // The System V queue with key 63 then belongs to this child alone: no test meets another's
        // messages or a queue of the host. The namespace ends with its last process, so no test
        // has to remove its queue.
        if (unshare(CLONE_NEWIPC) != 0)
            _exit(77);
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        // _exit does not flush stdio, so text still buffered would be lost; unbuffered output
        // reaches `out` at once.
        setvbuf(stdout, nullptr, _IONBF, 0);
        // Only the status gets back to the parent, so each body returns 0 for success and a small
        // number of its own for the step that failed. It must not use 77, which means "skipped".
        _exit(body());
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // Death by a signal gives 129 or more (SIGSEGV, 11, gives 139), which can be taken for neither
    // 0 nor 77.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// The layout msgsnd and msgrcv require: a long type, then the bytes. The sizes passed to both
// calls count `text` only, not mtype.
struct Raw {
    long mtype;
    uint8_t text[4096];
};

// Puts a 24-byte header of six words and one command byte at offset 24 into a zeroed buffer. A
// whole command is therefore 25 bytes long; `len` is passed on unchecked, so 24 sends the header
// alone and 3000 adds a tail of zeros. It must stay within the 4096 bytes of `text`.
int send_raw(int q, long mtype, uint32_t magic, uint32_t version, uint32_t dst, int byte, size_t len)
{
    Raw m{};
    m.mtype = mtype;
    const uint32_t h[6] = {magic, version, dst, 1, 0, 0};
    std::memcpy(m.text, h, 24);
    m.text[24] = static_cast<uint8_t>(byte);
    return msgsnd(q, &m, len, IPC_NOWAIT);
}

// GTEST_SKIP returns from the function it stands in, so this has to be used in the test body
// itself, before anything is expected of `st` or the output file.
#define SKIP_WITHOUT_IPC_NS(st)                                                                                        \
    if ((st) == 77)                                                                                                    \
        GTEST_SKIP() << "no private IPC namespace here (needs root)";

} // namespace

TEST(Queue, RecordGoesOutWithHeaderAndMissingQueueIsReported)
{
    kxt::TempDir dir;
    std::string out = dir.path() + "/out";
    int st = in_ipc_child(out, [] {
        uint8_t payload[28] = {2};
        // No queue exists yet, so this send must fail; it leaves the msgget line in the output.
        // The next send in the same process must work, so the failed lookup may not be remembered.
        if (rv_ipc_send(1, 3, payload, 28) >= 0)
            return 2;
        int q = msgget(63, IPC_CREAT | 0600);
        if (rv_ipc_send(1, 3, payload, 28) != 0)
            return 3;
        Raw m{};
        ssize_t n = msgrcv(q, &m, sizeof(m.text), 0, IPC_NOWAIT);
        // 52 is the 24-byte header plus the 28 bytes of payload; the type is the first argument of
        // rv_ipc_send.
        if (n != 52 || m.mtype != 1)
            return 4;
        // The first argument (1) comes back as the third word and the second (3) as the fifth; the
        // 6 is not passed in by the caller.
        const uint32_t h[6] = {0xbabeface, 0x10, 1, 6, 3, 0};
        if (std::memcmp(m.text, h, 24) != 0 || m.text[24] != 2)
            return 5;
        // The limit from both sides: 2025 bytes are refused, 2024 are sent, which with the header
        // make 2048.
        std::vector<uint8_t> big(2025);
        if (rv_ipc_send(1, 3, big.data(), 2025) != -1)
            return 6;
        return rv_ipc_send(1, 3, big.data(), 2024) == 0 ? 0 : 7;
    });
    SKIP_WITHOUT_IPC_NS(st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(kxt::read_file(out), "msgget: No such file or directory\nhttpd_ipc_send:msg too log\n");
}

TEST(Queue, CommandsGoodAndMalformed)
{
    kxt::TempDir dir;
    std::string out = dir.path() + "/out";
    int st = in_ipc_child(out, [] {
        int q = msgget(63, IPC_CREAT | 0600);
        std::vector<int> got;
        auto take = [&] { got.push_back(dhcp_ipc_rcv(6)); };
        // The result must be -1 at once; a receive that waited would hang the child here.
        take(); // nothing waiting
        send_raw(q, 6, 0xbabeface, 0x10, 6, 2, 25);
        take();
        // The queue type is 6, so the message is fetched, but the header names 1 as its
        // destination: -2.
        send_raw(q, 6, 0xbabeface, 0x10, 1, 2, 25);
        take();
        // One header word is wrong at a time, so each gets its own code: the magic gives -3, then
        // the version 0x11 gives -4.
        send_raw(q, 6, 0xdeadbeef, 0x10, 6, 2, 25);
        take();
        send_raw(q, 6, 0xbabeface, 0x11, 6, 2, 25);
        take();
        // Too short: not the previous command again.
        send_raw(q, 6, 0xbabeface, 0x10, 6, 1, 24);
        // 24 bytes end just before the command byte, so the 1 given to send_raw is not sent and
        // the result is -1, as for an empty queue.
        take();
        send_raw(q, 6, 0xbabeface, 0x10, 6, 1, 0);
        take();
        // Oversize: taken (cut), so the queue is not blocked behind it.
        send_raw(q, 6, 0xbabeface, 0x10, 6, 15, 3000);
        // The cut keeps the front of the message, so the command at offset 24 is still read as 15.
        // The 4 from the next call shows that nothing was left in the way.
        take();
        send_raw(q, 6, 0xbabeface, 0x10, 6, 4, 25);
        take();
        // A record for the control daemon is not taken.
        send_raw(q, 1, 0xbabeface, 0x10, 6, 5, 25);
        take();
        // Ten calls, in order: empty, good, wrong destination, wrong magic, wrong version, two too
        // short, oversize, good, and a message of type 1 left waiting.
        return got == std::vector<int>{-1, 2, -2, -3, -4, -1, -1, 15, 4, -1} ? 0 : 9;
    });
    SKIP_WITHOUT_IPC_NS(st);
    EXPECT_EQ(st, 0);
    // Only the results -2, -3 and -4 print a line; the -1 cases stay silent.
    EXPECT_EQ(kxt::read_file(out), "IPC:this msg is not for dhcpc\nIPC:incorrect magic\nIPC:unsupported version\n");
}

TEST(Queue, FullQueueWaitsBoundedAndReportsOnce)
{
    kxt::TempDir dir;
    std::string out = dir.path() + "/out";
    long took = 0;
    int st = in_ipc_child(out, [&] {
        int q = msgget(63, IPC_CREAT | 0600);
        std::vector<uint8_t> payload(1000);
        int sent = 0;
        while (rv_ipc_send(1, 3, payload.data(), 1000) == 0 && sent < 1000) {
            ++sent;
            if (sent == 1)
                fflush(nullptr);
            msqid_ds ds{};
            msgctl(q, IPC_STAT, &ds);
            // Stops before a send can meet the full queue, as that one would wait and report ahead
            // of the timed one. Each message takes 1024 bytes: with a limit of 16384 the sixteenth
            // fills the queue, since 16384 + 1024 is over the limit.
            if (ds.msg_cbytes + 1024 > ds.msg_qbytes)
                break;
        }
        long t0 = kxt::now_ms();
        int r = rv_ipc_send(1, 3, payload.data(), 1000);
        long t = kxt::now_ms() - t0;
        std::printf("took %ld\n", t);
        // At least 1.5 s shows that the send kept trying, under 5 s that it gave up by itself. -2
        // tells a full queue from the -1 of an oversize payload.
        return r == -2 && t >= 1500 && t < 5000 ? 0 : 3;
    });
    (void)took;
    SKIP_WITHOUT_IPC_NS(st);
    EXPECT_EQ(st, 0) << kxt::read_file(out);
    std::string text = kxt::read_file(out);
    size_t first = text.find("msqid:");
    ASSERT_NE(first, std::string::npos);
    // A second "msqid:" would mean a report for each try instead of one for the whole wait.
    EXPECT_EQ(text.find("msqid:", first + 1), std::string::npos) << text;
    EXPECT_NE(text.find("kestrix:msgsnd: Resource temporarily unavailable\n"), std::string::npos) << text;
}

TEST(Queue, QueueMadeAnewIsFoundAgain)
{
    kxt::TempDir dir;
    std::string out = dir.path() + "/out";
    int st = in_ipc_child(out, [] {
        int q = msgget(63, IPC_CREAT | 0600);
        uint8_t payload[28] = {};
        // This send and the receive below make both directions use the first queue, so that each
        // has an old id to get over once the queue is removed.
        if (rv_ipc_send(1, 3, payload, 28) != 0)
            return 2;
        send_raw(q, 6, 0xbabeface, 0x10, 6, 1, 25);
        if (dhcp_ipc_rcv(6) != 1)
            return 3;
        msgctl(q, IPC_RMID, nullptr);
        int q2 = msgget(63, IPC_CREAT | 0600);
        if (q2 == q)
            q2 = msgget(63, IPC_CREAT | 0600);
        // The sender gets no second chance: its first call after the change must already reach the
        // new queue. The receiver below may fail once.
        if (rv_ipc_send(1, 3, payload, 28) != 0)
            return 4;
        Raw m{};
        // Reading through q2 proves that the record went into the new queue; 52 is again header
        // plus payload.
        if (msgrcv(q2, &m, sizeof(m.text), 1, IPC_NOWAIT) != 52)
            return 5;
        send_raw(q2, 6, 0xbabeface, 0x10, 6, 2, 25);
        int c = dhcp_ipc_rcv(6); // the old id fails once and is dropped
        if (c < 0)
            c = dhcp_ipc_rcv(6);
        return c == 2 ? 0 : 6;
    });
    SKIP_WITHOUT_IPC_NS(st);
    EXPECT_EQ(st, 0) << kxt::read_file(out);
}

TEST(Queue, PollingChildDeliversCommandsAndEndsWithTheClient)
{
    kxt::TempDir dir;
    std::string out = dir.path() + "/out";
    std::string pidfile = dir.path() + "/poller";
    int st = in_ipc_child(out, [&] {
        int q = msgget(63, IPC_CREAT | 0600);
        ovrin_sp_setup();
        pid_t poller = dhcp_ipc_fork(6);
        // The child's memory is not shared with the test process, so the poller's pid goes through
        // a file.
        kxt::write_file(pidfile, std::to_string(poller));
        send_raw(q, 6, 0xbabeface, 0x10, 6, 3, 25);
        fd_set set;
        int max = ovrin_sp_fd_set(&set, -1);
        timeval tv{5, 0};
        // The command byte 3 must come out of ovrin_sp_read, so a command reaches the client as a
        // readable descriptor in its select loop. The 5 s limit keeps a silent poller from hanging
        // the test.
        if (select(max + 1, &set, nullptr, nullptr, &tv) != 1 || ovrin_sp_read(&set) != 3)
            return 2;
        // SIGTERM ends the poller itself (default action restored).
        return 0;
    });
    SKIP_WITHOUT_IPC_NS(st);
    ASSERT_EQ(st, 0);
    // The pid is valid out here because in_ipc_child makes a new IPC namespace but no new PID
    // namespace.
    pid_t poller = std::stoi(kxt::read_file(pidfile));
    long end = kxt::now_ms() + 5000;
    // Signal 0 only asks whether the process exists. One that has ended still counts until it is
    // reaped, hence the polling for up to 5 s.
    while (kill(poller, 0) == 0 && kxt::now_ms() < end)
        usleep(20000);
    EXPECT_NE(kill(poller, 0), 0) << "the polling child outlived its client";
}
