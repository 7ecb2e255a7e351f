// Descriptor and stream I/O: interruption, short transfers, full devices,
// closed descriptors, and the copy routine's failures after earlier passes.
#include "kx.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using ::testing::ExitedWithCode;

struct Pipe {
    int r = -1, w = -1;
    Pipe()
    {
        int fds[2];
        if (pipe(fds) == 0) {
            r = fds[0];
            w = fds[1];
        }
    }
    ~Pipe()
    {
        if (r >= 0)
            close(r);
        if (w >= 0)
            close(w);
    }
    void close_write()
    {
        close(w);
        w = -1;
    }
};

std::string drain(int fd)
{
    std::string s;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, static_cast<size_t>(n));
    return s;
}

std::string pattern(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += static_cast<char>('a' + i % 23);
    return s;
}

// A temporary file holding `content`, open for reading.
struct TempFile {
    std::string path;
    int fd = -1;
    explicit TempFile(const std::string& content)
    {
        char tmpl[] = "/tmp/kx-io-XXXXXX";
        fd = mkstemp(tmpl);
        path = tmpl;
        if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
            ADD_FAILURE() << "short write";
        lseek(fd, 0, SEEK_SET);
    }
    ~TempFile()
    {
        close(fd);
        unlink(path.c_str());
    }
};

// Interrupts a thread blocked in a system call until it is told to stop,
// through a handler installed without SA_RESTART.
class Interrupter {
public:
    Interrupter()
    {
        struct sigaction sa { };
        sa.sa_handler = [](int) { ++hits; };
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(SIGUSR1, &sa, &old_);
        hits = 0;
    }
    ~Interrupter() { sigaction(SIGUSR1, &old_, nullptr); }

    // Signals `target` until at least `count` handler runs happened.
    static void hit(pthread_t target, int count)
    {
        for (int tries = 0; hits < count && tries < 5000; ++tries) {
            pthread_kill(target, SIGUSR1);
            usleep(1000);
        }
    }
    static inline std::atomic<int> hits{0};

private:
    struct sigaction old_ { };
};

TEST(SafeRead, RetriesWhenInterrupted)
{
    Pipe p;
    Interrupter in;
    pthread_t self = pthread_self();
    std::thread t([&] {
        Interrupter::hit(self, 3);
        (void)!write(p.w, "late", 4);
    });
    char buf[16];
    errno = 0;
    ssize_t n = safe_read(p.r, buf, sizeof buf);
    t.join();
    EXPECT_GE(Interrupter::hits, 3);
    ASSERT_EQ(n, 4);
    EXPECT_EQ(std::string(buf, 4), "late");
}

TEST(FullWrite, SurvivesInterruptionAndShortWrites)
{
    Pipe p;
    Interrupter in;
    // Far more than the pipe holds: the writer blocks, is interrupted
    // part-way, and must go on where it stopped.
    const std::string data = pattern(1 << 20);
    pthread_t self = pthread_self();
    std::string got;
    std::thread t([&] {
        Interrupter::hit(self, 3);
        got = drain(p.r);
    });
    EXPECT_EQ(kx_full_write(p.w, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    p.close_write();
    t.join();
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
}

TEST(FullRead, GathersPiecesUntilLengthOrEnd)
{
    Pipe p;
    std::thread t([&] {
        for (const char* piece : {"ab", "cde", "f"}) {
            (void)!write(p.w, piece, std::strlen(piece));
            usleep(2000);
        }
        p.close_write();
    });
    char buf[16];
    EXPECT_EQ(kx_full_read(p.r, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    EXPECT_EQ(kx_full_read(p.r, buf, sizeof buf), 2); // short only at the end
    EXPECT_EQ(std::string(buf, 2), "ef");
    EXPECT_EQ(kx_full_read(p.r, buf, sizeof buf), 0);
    t.join();
}

TEST(Descriptors, ClosedAndFull)
{
    const int fd = 900;
    close(fd);
    char buf[8] = {};
    errno = 0;
    EXPECT_EQ(safe_read(fd, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(kx_full_read(fd, buf, sizeof buf), -1);
    EXPECT_EQ(safe_write(fd, buf, sizeof buf), -1);
    EXPECT_EQ(kx_full_write(fd, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EBADF);

    int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    errno = 0;
    EXPECT_EQ(kx_full_write(full, buf, sizeof buf), -1);
    EXPECT_EQ(errno, ENOSPC);
    close(full);
}

// The copy, with standard error captured.
struct Copy {
    int64_t result;
    std::string err;
};

Copy copy(int source, int destination, uint64_t size, const char* name = nullptr)
{
    ::testing::internal::CaptureStderr();
    int64_t r = kx_copy_fd_data(source, destination, size, name);
    return {r, ::testing::internal::GetCapturedStderr()};
}

TEST(CopyFd, Counts)
{
    const std::string data = pattern(10000);
    {
        TempFile empty("");
        Pipe out;
        auto c = copy(empty.fd, out.w, 0);
        EXPECT_EQ(c.result, 0); // empty input is no failure
        EXPECT_EQ(c.err, "");
    }
    {
        TempFile f(data);
        Pipe out;
        auto c = copy(f.fd, out.w, 0);
        out.close_write();
        EXPECT_EQ(c.result, 10000);
        EXPECT_TRUE(drain(out.r) == data);
    }
    {
        // A size stops the copy there and leaves the rest unread.
        TempFile f(data);
        Pipe out;
        auto c = copy(f.fd, out.w, 5000);
        out.close_write();
        EXPECT_EQ(c.result, 5000);
        EXPECT_TRUE(drain(out.r) == data.substr(0, 5000));
        EXPECT_EQ(lseek(f.fd, 0, SEEK_CUR), 5000);
    }
    {
        // A negative destination only counts.
        TempFile f(data);
        auto c = copy(f.fd, -1, 0);
        EXPECT_EQ(c.result, 10000);
        EXPECT_EQ(c.err, "");
    }
    {
        TempFile f(data);
        EXPECT_EQ(kx_copy_fd_size(f.fd, -1, 0), 0);
        EXPECT_EQ(lseek(f.fd, 0, SEEK_CUR), 0); // nothing read
        EXPECT_EQ(kx_copy_fd_size(f.fd, -1, 4097), 4097);
    }
    EXPECT_EQ(copy(-1, 1, 0).result, -1);
    EXPECT_EQ(copy(-1, 1, 0).err, "");
}

TEST(CopyFd, WriteFailures)
{
    const std::string data = pattern(10000);
    {
        TempFile f(data);
        int full = open("/dev/full", O_WRONLY);
        auto c = copy(f.fd, full, 0);
        close(full);
        EXPECT_EQ(c.result, -1);
        EXPECT_EQ(c.err, "kx: Write Error: No space left on device\n");
    }
    {
        TempFile f(data);
        // High enough that the capture of standard error cannot take it.
        const int closed = 900;
        close(closed);
        auto c = copy(f.fd, closed, 0);
        EXPECT_EQ(c.result, -1);
        EXPECT_EQ(c.err, "kx: Write Error: Bad file descriptor\n");
    }
    {
        // A pipe that takes one block and then no more: the failure after a
        // full pass is still a failure, reported once.
        TempFile f(data);
        Pipe out;
        ASSERT_EQ(fcntl(out.w, F_SETPIPE_SZ, 4096), 4096);
        fcntl(out.w, F_SETFL, O_NONBLOCK);
        auto c = copy(f.fd, out.w, 0);
        EXPECT_EQ(c.result, -1);
        EXPECT_EQ(c.err, "kx: Write Error: Resource temporarily unavailable\n");
        out.close_write();
        EXPECT_TRUE(drain(out.r) == data.substr(0, 4096));
    }
}

TEST(CopyFd, ReadFailuresNameTheSource)
{
    {
        // Fails at once.
        int dir = open("/", O_RDONLY | O_DIRECTORY);
        Pipe out;
        auto c = copy(dir, out.w, 0, "/");
        close(dir);
        EXPECT_EQ(c.result, -1);
        EXPECT_EQ(c.err, "kx: /: Is a directory\n");
    }
    {
        // Fails after a full pass: a pipe that runs dry without an end.
        Pipe in, out;
        const std::string data = pattern(5000);
        ASSERT_EQ(write(in.w, data.data(), data.size()), 5000);
        fcntl(in.r, F_SETFL, O_NONBLOCK);
        auto c = copy(in.r, out.w, 0, "the pipe");
        EXPECT_EQ(c.result, -1);
        EXPECT_EQ(c.err, "kx: the pipe: Resource temporarily unavailable\n");
        out.close_write();
        EXPECT_TRUE(drain(out.r) == data.substr(0, 4096));
    }
}

// Counts go past 32 bits, and copying to the end has no 4 GiB cap.
TEST(CopyFd, CountsInSixtyFourBits)
{
    // A sparse file in memory reads fast; one on disk does not.
    int fd = memfd_create("kx-big", 0);
    if (fd < 0)
        GTEST_SKIP() << "no memfd_create here: " << std::strerror(errno);
    const off64_t size = (off64_t{1} << 32) + 5;
    if (ftruncate64(fd, size) != 0) {
        close(fd);
        GTEST_SKIP() << "no sparse 4 GiB file here: " << std::strerror(errno);
    }
    EXPECT_EQ(kx_copyfd_eof(fd, -1), size);
    close(fd);

    // A size past 32 bits is not cut down to its low word (here 1).
    TempFile small("0123456789");
    EXPECT_EQ(kx_copy_fd_size(small.fd, -1, (off_t{1} << 32) + 1), 10);
    lseek(small.fd, 0, SEEK_SET);
    EXPECT_EQ(kx_copy_fd_data(small.fd, -1, (uint64_t{1} << 32) + 1), 10);
}

TEST(DeviceOpen, ModeAfterOpening)
{
    char dir[] = "/tmp/kx-dev-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string fifo = std::string(dir) + "/fifo", file = std::string(dir) + "/file";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    // Opened without waiting for a writer, then blocking again.
    int fd = device_open(fifo.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    close(fd);
    fd = device_open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    close(fd);

    mode_t old = umask(0);
    fd = device_open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND);
    umask(old);
    ASSERT_GE(fd, 0);
    struct stat st { };
    fstat(fd, &st);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_APPEND, 0);
    close(fd);

    errno = 0;
    EXPECT_EQ(device_open((std::string(dir) + "/missing").c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    unlink(fifo.c_str());
    unlink(file.c_str());
    rmdir(dir);
}

TEST(Streams, OpeningWithAReport)
{
    ::testing::internal::CaptureStderr();
    errno = EINVAL;
    EXPECT_EQ(kx_wfopen("/nonexistent/x", "r"), nullptr);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "kx: /nonexistent/x: No such file or directory\n");

    EXPECT_EQ(kx_wfopen_input("-"), stdin);
    EXPECT_EQ(kx_wfopen_input(""), stdin);
    EXPECT_EQ(kx_wfopen_input(kx_msg_standard_input), stdin);
    // The same letters typed by a user name a file.
    char dir[] = "/tmp/kx-in-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string typed = std::string(dir) + "/standard input";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(kx_wfopen_input(typed.c_str()), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "kx: " + typed + ": No such file or directory\n");
    FILE* f = std::fopen(typed.c_str(), "w");
    std::fclose(f);
    const std::string copy = "standard input";
    ASSERT_EQ(chdir(dir), 0);
    f = kx_wfopen_input(copy.c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_NE(f, stdin);
    EXPECT_EQ(kx_fclose_nonstdin(f), 0);
    ASSERT_EQ(chdir("/"), 0);
    unlink(typed.c_str());
    rmdir(dir);

    EXPECT_EQ(kx_fclose_nonstdin(stdin), 0);
    EXPECT_NE(fcntl(fileno(stdin), F_GETFD), -1); // still open
    EXPECT_EQ(kx_xprint_file_by_name("/nonexistent/x"), -1);
}

void printf_to(FILE* stream, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    EXPECT_LT(kx_vfprintf(stream, format, args), 0);
    va_end(args);
}

TEST(Streams, FailedFormattingMarksTheStream)
{
    // A wide character the C locale cannot write fails before any output,
    // where the C library may leave the error indicator clear.
    const wchar_t bad[] = {0x20ac, 0};
    FILE* f = std::tmpfile();
    FILE* other = std::tmpfile();
    ASSERT_NE(f, nullptr);
    ASSERT_NE(other, nullptr);
    printf_to(f, "%ls", bad);
    EXPECT_TRUE(kx_ferror(f));
    EXPECT_FALSE(kx_ferror(other));
    EXPECT_EXIT(kx_xferror(f, "the file"), ExitedWithCode(1), "^kx: the file\n$");
    kx_xferror(other, "the other file"); // returns
    EXPECT_EQ(kx_fclose_nonstdin(f), 0);
    // A stream opened later, maybe at the same address, starts clean.
    FILE* again = std::tmpfile();
    ASSERT_NE(again, nullptr);
    EXPECT_FALSE(kx_ferror(again));
    std::fclose(again);
    std::fclose(other);
}

TEST(StreamsDeath, FailedFormattingOnStandardOutputEndsTheCheck)
{
    const wchar_t bad[] = {0x20ac, 0};
    EXPECT_EXIT((kx_printf("%ls", bad), kx_xferror_stdout()), ExitedWithCode(1), "^kx: standard output\n$");
}

// The routines that end the process, each in its own child.
TEST(StreamsDeath, StandardOutputFailures)
{
    auto full_stdout = [] { (void)!std::freopen("/dev/full", "w", stdout); };

    EXPECT_EXIT((full_stdout(), std::fputs("x", stdout), kx_fflush_stdout_and_exit(0)), ExitedWithCode(1), "^$");
    EXPECT_EXIT((full_stdout(), kx_fflush_stdout_and_exit(3)), ExitedWithCode(3), "^$");
    EXPECT_EXIT((full_stdout(), std::fputs("x", stdout), kx_xfflush_stdout()), ExitedWithCode(1),
                "^kx: standard output: No space left on device\n$");
    EXPECT_EXIT((full_stdout(), std::fputs("x", stdout), std::fflush(stdout), kx_xferror_stdout()), ExitedWithCode(1),
                "^kx: standard output\n$");
    EXPECT_EXIT((kx_xfopen("/nonexistent/x", "r")), ExitedWithCode(1),
                "^kx: /nonexistent/x: No such file or directory\n$");
}

TEST(StreamsDeath, PrintingAFile)
{
    TempFile f("contents\n");
    // To a full device: the copy's message, then status 1.
    EXPECT_EXIT(((void)!std::freopen("/dev/full", "w", stdout),
                 kx_xprint_and_close_file(std::fopen(f.path.c_str(), "r")), std::exit(0)),
                ExitedWithCode(1), "^kx: Write Error: No space left on device\n$");
    // Pending output goes first, then the file.
    char out[] = "/tmp/kx-print-XXXXXX";
    int fd = mkstemp(out);
    close(fd);
    EXPECT_EXIT(((void)!std::freopen(out, "w", stdout), std::fputs("before\n", stdout),
                 std::exit(kx_xprint_file_by_name(f.path.c_str()) == 0 ? 7 : 8)),
                ExitedWithCode(7), "^$");
    FILE* r = std::fopen(out, "r");
    char buf[64] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, r);
    std::fclose(r);
    unlink(out);
    EXPECT_EQ(std::string(buf, n), "before\ncontents\n");
}

} // namespace
