// klogd: the kernel's lines, from /dev/kmsg through klogd and the C
// library's client to syslogd.
#include "log_fixture.h"
#include "logging.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace logt;

namespace {

std::vector<std::pair<int, std::string>> emitted;
void collect(int priority, const char* text) { emitted.emplace_back(priority, text); }

TEST(KlogdLines, PrefixesAndPartialLines)
{
    struct Case {
        std::string read;
        std::vector<std::pair<int, std::string>> lines;
    };
    const Case cases[] = {
        {"<3>three\n", {{3, "three"}}},
        {"<x\n", {{0, "x"}}},
        {"plain\n<14>[ 1.5] user\n", {{6, "plain"}, {14, "[ 1.5] user"}}},
        {"<4>one\ntwo\n", {{4, "one"}, {6, "two"}}},
        {"<5>whole\n<6>partial", {{5, "whole"}}},
        {"mid <3> line\n", {{6, "mid <3> line"}}},
        {"<3\n", {{3, ""}}},
        {"<", {}},
        {"<99999999999999999999>big\n", {{2147483647, "big"}}},
    };
    for (const Case& c : cases) {
        emitted.clear();
        std::string buf = c.read;
        klogd_split_lines(buf.data(), static_cast<int>(buf.size()), collect);
        EXPECT_EQ(emitted, c.lines) << c.read;
    }
}

// The console level lives in the first field of /proc/sys/kernel/printk;
// whatever a test does to it is undone.
class PrintkGuard {
public:
    PrintkGuard()
        : saved_(kxt::read_file(path))
    {
    }
    ~PrintkGuard()
    {
        if (!saved_.empty())
            kxt::write_file(path, saved_.substr(0, saved_.find_first_of("\t ")));
    }
    static std::string console_level()
    {
        std::string now = kxt::read_file(path);
        return now.substr(0, now.find_first_of("\t "));
    }

private:
    static constexpr const char* path = "/proc/sys/kernel/printk";
    std::string saved_;
};

// A read of the kernel log takes the lines from every other reader on the
// machine: the checkouts that run this test at once take turns, through a
// lock that every copy of the test takes.
class KernelLogTurn {
public:
    KernelLogTurn()
        : fd_(open("/tmp/kx-kernel-log.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
    }
    ~KernelLogTurn()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool take()
    {
        return fd_ >= 0 && wait_until([&] { return flock(fd_, LOCK_EX | LOCK_NB) == 0; }, 120000);
    }

private:
    int fd_;
};

class Klogd : public LogTest { };

// One test: the kernel log that klogd consumes is the machine's, and
// reading it is not shared, so its cases run one after another.
TEST_F(Klogd, KernelLinesReachTheLogAndTheConsoleLevelIsSet)
{
    KernelLogTurn turn;
    ASSERT_TRUE(turn.take()) << "another reader of the kernel log kept its turn";
    PrintkGuard guard;
    const std::string file = "/var/messages";
    start_syslogd({"-O", file});
    std::string klog_out = dir.path() + "/klogd.out", klog_err = dir.path() + "/klogd.err";
    pid_t klogd = box->spawn("klogd", {"-n", "-c", "3"}, klog_out, klog_err);
    const std::string started = " router kern.notice kernel: klogd started: Kestrix v1.01 (2010.09.03-00:59+0000)";
    ASSERT_NE(contents_once(at(file), started, 10000).find(started), std::string::npos) << kxt::read_file(klog_err);
    EXPECT_EQ(PrintkGuard::console_level(), "3");

    // Lines written from user space come back with facility user.
    std::string mark = "kxlog" + std::to_string(getpid());
    {
        int kmsg = open("/dev/kmsg", O_WRONLY);
        ASSERT_GE(kmsg, 0);
        for (std::string line : {"<3>" + mark + " three\n", "<6>" + mark + " info\n", "<0>" + mark + " last\n"})
            ASSERT_EQ(write(kmsg, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        close(kmsg);
    }
    std::string log = contents_once(at(file), mark + " last", 10000);
    std::vector<std::string> ours;
    for (const auto& line : split_lines(log))
        if (line.find(mark) != std::string::npos)
            ours.push_back(line);
    ASSERT_EQ(ours.size(), 3u) << log;
    const char* levels[] = {"user.err", "user.info", "user.emerg"};
    const char* texts[] = {" three", " info", " last"};
    for (size_t i = 0; i < 3; ++i) {
        // The kernel's own time stamp stays in the text: "[   12.345678] ".
        std::string text = ours[i].substr(ours[i].find("kernel: "));
        EXPECT_EQ(ours[i], local_line(ours[i].substr(0, 15), levels[i], text.substr(0, text.size() - 4)));
        EXPECT_EQ(text.substr(0, 9), "kernel: [") << ours[i];
        EXPECT_NE(text.find("] " + mark + texts[i]), std::string::npos) << ours[i];
    }

    EXPECT_EQ(box->stop(klogd, SIGTERM), 0);
    const std::string exiting = " router kern.notice kernel: Kernel log daemon exiting.";
    EXPECT_NE(contents_once(at(file), exiting).find(exiting), std::string::npos);
    EXPECT_EQ(stop_syslogd(), 1);
}

TEST_F(Klogd, ConsoleLevelMustBeOneDigitFromOneToEight)
{
    for (const char* level : {"0", "9", "10", "", "4x"}) {
        auto r = box->run("klogd", {"-n", "-c", level});
        EXPECT_EQ(r.status, 1) << level;
        EXPECT_NE(r.err.find("Usage: klogd [-c n] [-n]"), std::string::npos) << r.err;
    }
    auto r = box->run("klogd", {"-x"});
    EXPECT_EQ(r.status, 1);
}

} // namespace
