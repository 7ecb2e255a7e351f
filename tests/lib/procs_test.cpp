// The process table read from /proc, against processes the test starts.
#include "harness.h"
#include "kx.h"
#include "sandbox.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A child of the test that lives until the object goes.
struct Child {
    pid_t pid = -1;
    explicit Child(const char* name, int nice_value = 0)
    {
        // The pipe holds the constructor back until the child has set its name and nice value;
        // without it a scan could still find the child under the name it took from the test at
        // fork.
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        pid = fork();
        if (pid == 0) {
            // The kernel kills the child if the test dies before the destructor runs, so a crash
            // leaves no paused process behind.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            prctl(PR_SET_NAME, name);
            if (nice_value)
                setpriority(PRIO_PROCESS, 0, nice_value);
            // This must follow the name and the priority: the byte tells the parent that both are
            // in place.
            ssize_t ignored = write(ready[1], "r", 1);
            (void)ignored;
            // pause returns after a handled signal, so the loop keeps the child asleep until
            // SIGKILL comes.
            for (;;)
                pause();
        }
        char c;
        EXPECT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        close(ready[1]);
    }
    ~Child()
    {
        kill(pid, SIGKILL);
        // Without reaping, the killed child would stay in the table as a zombie and turn up in
        // later scans.
        waitpid(pid, nullptr, 0);
    }
};

// A child that has ended and is not reaped yet.
struct Zombie {
    pid_t pid;
    Zombie()
    {
        pid = fork();
        if (pid == 0)
            _exit(0);
        siginfo_t info;
        // WEXITED waits for the end of the child and WNOWAIT leaves it unreaped, so it is certain
        // to be a zombie when the constructor returns.
        EXPECT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    }
    ~Zombie() { waitpid(pid, nullptr, 0); }
};

// The command line has its own string here because the st.cmd pointer is freed during the scan and
// must not be read afterwards.
struct Seen {
    proc_status st{};
    std::string cmd = "(null)";
    bool found = false;
};

// One full pass; the records of the pids asked for.
std::vector<Seen> scan(const std::vector<pid_t>& pids, int save_cmd, int* total = nullptr)
{
    // Results stand at the same index as the pids asked for; a pid that no record has, such as -1,
    // keeps found false.
    std::vector<Seen> seen(pids.size());
    int count = 0;
    // The loop runs until the null that ends a pass and never leaves early, so the next call of
    // procps_scan begins a new pass.
    while (proc_status* p = procps_scan(save_cmd)) {
        ++count;
        for (size_t i = 0; i < pids.size(); ++i) {
            if (p->pid == pids[i]) {
                seen[i].st = *p;
                seen[i].cmd = p->cmd ? p->cmd : "(null)";
                seen[i].found = true;
            }
        }
        // The command line belongs to the caller. It may be null, which free accepts.
        std::free(p->cmd);
    }
    if (total)
        *total = count;
    return seen;
}

// Read directly: under emulation /proc/self shows the emulated program's
// view, the kernel's record of another process shows the emulator too.
std::string cmdline_of(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The kernel separates arguments with NUL bytes, so "a\0b\0" becomes "a b ", with a blank at
    // the end.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20)
            c = ' ';
    return text.substr(0, 1023);
}

// A kernel thread seen from here: its parent is 0 and it is not process 1.
pid_t a_kernel_thread()
{
    std::ifstream in("/proc/2/stat");
    std::string line;
    if (!std::getline(in, line))
        return -1;
    // The name may hold a ')' of its own, so the last one in the line marks its end.
    auto close = line.rfind(')');
    // Five characters from there cover the state and the parent: "2 (kthreadd) S 0 0" matches and
    // gives 2.
    return close != std::string::npos && line.compare(close, 5, ") S 0") == 0 ? 2 : -1;
}

TEST(ProcpsScan, NamesWithParenthesesAndBlanksZombiesAndKernelThreads)
{
    // The name breaks a parser that stops at the first ')' or splits at blanks, and the nice value
    // of 5 must show as the N in the state.
    Child odd("x) y (z)", 5);
    Zombie zombie;
    pid_t kthread = a_kernel_thread();
    int total = 0;
    auto seen = scan({odd.pid, zombie.pid, kthread, getpid()}, 1, &total);
    EXPECT_GT(total, 3);

    struct passwd* me = getpwuid(geteuid());
    ASSERT_TRUE(seen[0].found);
    const proc_status& o = seen[0].st;
    EXPECT_STREQ(o.short_cmd, "x) y (z)");
    EXPECT_EQ(o.ppid, getpid());
    EXPECT_STREQ(o.state, "S N");
    EXPECT_STREQ(o.user, me ? std::string(me->pw_name).substr(0, 8).c_str() : "");
    EXPECT_GT(o.rss, 0u);
    // The child was forked without an exec, so its command line is still that of the test program.
    EXPECT_EQ(seen[0].cmd, cmdline_of(odd.pid));

    ASSERT_TRUE(seen[1].found);
    // A zombie has no resident memory either, yet its second column stays blank, unlike the W
    // expected of a kernel thread below.
    EXPECT_STREQ(seen[1].st.state, "Z  ");
    EXPECT_EQ(seen[1].cmd, "(null)");
    EXPECT_EQ(seen[1].st.rss, 0u);

    ASSERT_TRUE(seen[3].found);
    EXPECT_EQ(seen[3].st.pid, getpid());
    EXPECT_EQ(seen[3].st.ppid, getppid());

    // This comes last because the skip leaves the test, and the checks above do not need a kernel
    // thread.
    if (kthread < 0)
        GTEST_SKIP() << "no kernel thread is visible in this PID namespace";
    ASSERT_TRUE(seen[2].found);
    EXPECT_EQ(seen[2].st.state[1], 'W');
    EXPECT_EQ(seen[2].cmd, "(null)");
    EXPECT_EQ(seen[2].st.ppid, 0);
    EXPECT_STREQ(seen[2].st.user, "root");
}

TEST(ProcpsScan, WithoutCommandLinesAndAgainAfterTheEnd)
{
    Child c("plainchild");
    // The second pass shows that a scan starts afresh after the null that ended the one before.
    for (int pass = 0; pass < 2; ++pass) {
        auto seen = scan({c.pid}, 0);
        ASSERT_TRUE(seen[0].found) << pass;
        EXPECT_EQ(seen[0].cmd, "(null)");
        EXPECT_STREQ(seen[0].st.state, "S  ");
    }
}

TEST(ProcpsScan, WithoutProcTheProcessEnds)
{
    KXT_REQUIRE_SANDBOX();
    // An empty directory as the root leaves the child without a /proc.
    kxt::TempDir root;
    kxt::SandboxSpec spec;
    spec.root = root.path();
    auto r = kxt::sandbox_call(spec, [] {
        procps_scan(0);
        // Reaching this would give status 0, so the expected 1 shows that procps_scan ended the
        // process itself.
        return 0;
    });
    ASSERT_EQ(r.refused, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kx: Can't open /proc\n");
}

TEST(FindPidByName, MatchesTheFirstFifteenCharactersInEveryPass)
{
    Child a("abcdefghijklmno");
    Child b("abcdefghijklmno");
    for (int pass = 0; pass < 2; ++pass) {
        // The text has 18 characters and the kernel keeps 15 of a process name, so XYZ must not
        // count in the comparison.
        long* pids = find_pid_by_name("abcdefghijklmnoXYZ");
        std::vector<long> got;
        for (long* p = pids; *p > 0; ++p)
            got.push_back(*p);
        // Both sides are sorted because the order of the matches is not part of the check.
        std::sort(got.begin(), got.end());
        std::vector<long> want = {a.pid, b.pid};
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << pass;
        // A 0 ends a list of matches, while a search without a match gives -1 in the first place;
        // the loop above stops at either.
        EXPECT_EQ(pids[2], 0);
        std::free(pids);
    }
    long* none = find_pid_by_name("no-such-proc-kx");
    EXPECT_EQ(none[0], -1);
    std::free(none);
}

TEST(KernelRevision, AgreesWithUname)
{
    auto r = kxt::run_host({"uname", "-r"});
    ASSERT_EQ(r.status, 0);
    int part[3] = {0, 0, 0};
    // "5.10.0-8" gives 5, 10 and 0, so 5 * 65536 + 10 * 256 + 0 = 330240. A release with two
    // numbers leaves the third part 0.
    std::sscanf(r.out.c_str(), "%d.%d.%d", &part[0], &part[1], &part[2]);
    EXPECT_EQ(get_kernel_revision(), part[0] * 65536 + part[1] * 256 + part[2]) << r.out;
}

} // namespace
