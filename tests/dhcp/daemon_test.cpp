// Daemon support: console logging words, the pid file, descriptors 0-2,
// and the signal pipe.
#include "dhcp.h"
#include "harness.h"
#include "kx.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs body in a child process and gives its exit status.
int in_child(const std::function<int()>& body)
{
    // Unflushed output would be copied into the child by fork, and a body that calls std::exit
    // would then print it a second time.
    fflush(nullptr);
    pid_t pid = fork();
    // _exit skips exit handlers and stdio flushing that belong to the test runner. An EXPECT
    // failing in the child would not reach the parent, so bodies report through distinct return
    // codes.
    if (pid == 0)
        _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by signal gives 128 plus the signal number, so it cannot pass for the expected 0 or 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

TEST(ConsoleLog, LevelWordsAndErrnoText)
{
    // These levels are not the syslog numbers: here 3 is a warning and 4 an error.
    testing::internal::CaptureStdout();
    ovrin_logging(3, "a %d", 1);
    ovrin_logging(4, "b");
    ovrin_logging(5, "c");
    ovrin_logging(6, "d");
    errno = ENOENT;
    ovrin_logging(4, "x: %m");
    // The %m text comes from errno, and the caller must still find errno unchanged after logging.
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "warning, a 1\nerror, b\ninfo, c\ndebug, d\nerror, x: No such file or directory\n");
    testing::internal::CaptureStdout();
    // A detached daemon prints nothing on stdout. The flag is global, so it is put back for tests
    // that run later in this process.
    ovrin_detached = 1;
    ovrin_logging(5, "hidden");
    ovrin_detached = 0;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(PidFile, HoldsOnlyThePidAndGoesAtExit)
{
    kxt::TempDir dir;
    // The old content is longer than a pid line, so a file that was not truncated would show
    // leftover digits.
    std::string path = dir.file("p.pid", "1234567890\n");
    int status = in_child([&] {
        int fd = pidfile_acquire(path.c_str());
        if (fd < 0)
            return 2;
        pidfile_write_release(fd);
        if (kxt::read_file(path) != std::to_string(getpid()) + "\n")
            return 3;
        // in_child ends with _exit, which runs no handlers, so the body has to call std::exit
        // itself.
        std::exit(0); // the exit handler removes the file
    });
    EXPECT_EQ(status, 0);
    EXPECT_NE(access(path.c_str(), F_OK), 0);

    // No path: nothing created, no handler.
    EXPECT_EQ(pidfile_acquire(nullptr), -1);
    testing::internal::CaptureStdout();
    EXPECT_LT(pidfile_acquire((dir.path() + "/none/x.pid").c_str()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "error, Unable to open pidfile " + dir.path() + "/none/x.pid: No such file or directory\n\n");
}

TEST(StartUp, OpensDevNullOnClosedStandardDescriptors)
{
    struct Case {
        std::vector<int> closed;
    };
    for (const Case& c : {Case{{0, 1, 2}}, Case{{0}}}) {
        int status = in_child([&] {
            // Descriptors inherited from the runner may be open already, so the check compares
            // before and after instead of expecting none.
            std::vector<int> before;
            for (int fd = 3; fd < 256; ++fd)
                if (fcntl(fd, F_GETFD) >= 0)
                    before.push_back(fd);
            for (int fd : c.closed)
                close(fd);
            start_log_and_pid("ovrinc", nullptr);
            int bad = 0;
            for (int fd : c.closed) {
                // readlink adds no terminator. The zeroed buffer and the size less one guarantee
                // it.
                char link[64] = {};
                std::string p = "/proc/self/fd/" + std::to_string(fd);
                // Codes 10 to 12 name the descriptor that is wrong, and 50 below reports a changed
                // set of open descriptors.
                if (readlink(p.c_str(), link, sizeof(link) - 1) < 0 || std::string(link) != "/dev/null")
                    bad = 10 + fd;
            }
            // No further descriptor stays open.
            std::vector<int> after;
            for (int fd = 3; fd < 256; ++fd)
                if (fcntl(fd, F_GETFD) >= 0)
                    after.push_back(fd);
            if (after != before)
                bad = 50;
            return bad;
        });
        EXPECT_EQ(status, 0) << c.closed.size();
    }
}

TEST(SignalPipe, SignalsArriveInOrderAsValuesAndKeepErrno)
{
    int status = in_child([] {
        ovrin_sp_setup();
        // The handlers run before raise returns, so a changed errno would show here. It also means
        // the two SIGTERMs are not merged while pending, and each gives its own value.
        errno = EINTR;
        raise(SIGTERM);
        raise(SIGTERM);
        raise(SIGUSR1);
        if (errno != EINTR)
            return 2;
        // A plain value travels the same way as the signals and must come out after them.
        ovrin_sp_ipc_inform(5);
        std::vector<int> got;
        for (int i = 0; i < 4; ++i) {
            fd_set set;
            // The set is handed over uninitialised and is built anew each round, because select
            // overwrites it.
            int max = ovrin_sp_fd_set(&set, -1);
            // The timeout turns a lost value into exit code 3 instead of a hang.
            timeval tv{1, 0};
            if (select(max + 1, &set, nullptr, nullptr, &tv) != 1)
                return 3;
            got.push_back(ovrin_sp_read(&set));
        }
        if (got != std::vector<int>{SIGTERM, SIGTERM, SIGUSR1, 5})
            return 4;
        fd_set empty;
        FD_ZERO(&empty);
        // With the descriptor absent from the set, the read must give 0 and not block, as the four
        // values are used up.
        return ovrin_sp_read(&empty) == 0 ? 0 : 5;
    });
    EXPECT_EQ(status, 0);
}

TEST(StartUp, ReturnsWhenDevNullIsMissing)
{
    if (!kxt::is_root())
        GTEST_SKIP() << "needs root for a private mount namespace";
    int status = in_child([] {
        // Private propagation keeps the empty tmpfs over /dev inside this child's namespace. Code
        // 7 means the setup failed, which skips the test.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("none", "/dev", "tmpfs", 0, nullptr) != 0)
            return 7;
        alarm(5); // the old loop spins for ever
        // Closing descriptor 0 gives start_log_and_pid a gap it would fill from /dev/null, which
        // no longer exists.
        close(0);
        start_log_and_pid("ovrinc", nullptr);
        return 0;
    });
    if (status == 7)
        GTEST_SKIP() << "could not hide /dev";
    EXPECT_EQ(status, 0);
}

TEST(SignalPipe, NoPipeEndsTheDaemonWithItsMessage)
{
    kx_applet_name = "ovrinc"; // as the dispatcher names it
    kxt::TempDir dir;
    std::string err = dir.path() + "/err";
    int status = in_child([&] {
        int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Standard error goes to the file, and the spare descriptor is closed before the limit is
        // set.
        dup2(fd, 2);
        close(fd);
        rlimit limit{3, 3}; // no descriptor left for the pair
        setrlimit(RLIMIT_NOFILE, &limit);
        // The call has to exit with 1. Reaching the return below would give 0 and fail the test.
        ovrin_sp_setup();
        return 0;
    });
    EXPECT_EQ(status, 1);
    // The first line: a sanitizer may add its own about the test's exit.
    std::string text = kxt::read_file(err);
    // If there is no newline, npos + 1 wraps to 0 and the comparison sees an empty string, which
    // fails.
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), std::string(kx_applet_name) + ": socketpair: Too many open files\n");
}
