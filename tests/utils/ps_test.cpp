// ps: the lines of processes the test starts, byte for byte; cutting to the
// terminal on standard input; pids and command lines as procps shows them.
#include "cases.h"

#include <chrono>
#include <csignal>
#include <pwd.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// A process the test starts and ends; ready once it runs the program.
struct Child {
    explicit Child(std::vector<std::string> argv, bool zombie = false)
    {
        pid = fork();
        if (pid == 0) {
            if (zombie)
                _exit(0);
            std::vector<char*> a;
            for (auto& s : argv)
                a.push_back(s.data());
            a.push_back(nullptr);
            execvp(a[0], a.data());
            _exit(127);
        }
        // Wait (bounded) until the kernel shows sleep (every child ends up
        // running it) or the zombie.
        for (int i = 0; i < 500; ++i) {
            std::string stat = kxt::read_file("/proc/" + std::to_string(pid) + "/stat");
            size_t paren = stat.rfind(") ");
            if (paren != std::string::npos) {
                char state = stat[paren + 2];
                if (zombie ? state == 'Z' : kxt::read_file(cmdline_path()).rfind("sleep", 0) == 0)
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    ~Child()
    {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    std::string cmdline_path() const { return "/proc/" + std::to_string(pid) + "/cmdline"; }
    // The command line as ps shows it: separators as blanks, the last one too.
    std::string shown() const
    {
        std::string c = kxt::read_file(cmdline_path());
        for (auto& ch : c)
            if (static_cast<unsigned char>(ch) < 0x20)
                ch = ' ';
        return c;
    }
    std::string comm() const
    {
        std::string c = kxt::read_file("/proc/" + std::to_string(pid) + "/comm");
        return c.substr(0, c.find('\n'));
    }
    // Resident KiB as the stat record holds it (procps reads the exact
    // figure from status, which can differ by the kernel's per-CPU slack).
    long rss() const
    {
        std::string stat = kxt::read_file("/proc/" + std::to_string(pid) + "/stat");
        std::string rest = stat.substr(stat.rfind(") ") + 2);
        long pages = 0;
        sscanf(rest.c_str(),
               "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d "
               "%*d %*d %*u %*u %ld",
               &pages);
        return pages * (getpagesize() / 1024);
    }
    pid_t pid;
};

std::string user_of_uid(uid_t uid)
{
    passwd* pw = getpwuid(uid);
    std::string name = pw ? pw->pw_name : std::to_string(uid);
    return name.substr(0, 8);
}

std::string prefix(pid_t pid, const std::string& user, long rss, const char* state)
{
    char buf[128];
    if (rss == 0)
        snprintf(buf, sizeof buf, "%5d %-8s        %s ", pid, user.c_str(), state);
    else
        snprintf(buf, sizeof buf, "%5d %-8s %6ld %s ", pid, user.c_str(), rss, state);
    return buf;
}

// The line of `pid` in ps's output (without its newline), or "".
std::string line_of(const std::string& out, pid_t pid)
{
    char head[16];
    snprintf(head, sizeof head, "%5d ", pid);
    for (size_t p = 0, n; (n = out.find('\n', p)) != std::string::npos; p = n + 1) {
        std::string line = out.substr(p, n - p);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.rfind(head, 0) == 0)
            return line;
    }
    return "";
}

TEST(Ps, LinesOfStartedProcesses)
{
    if (!kxt::is_root())
        GTEST_SKIP() << "negative nice values and other owners need root";
    std::string me = user_of_uid(getuid());
    Child plain({"sleep", "30"});
    Child niced({"nice", "-n", "5", "sleep", "31"});
    Child hurried({"nice", "-n", "-5", "sleep", "32"});
    Child nobody({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sleep", "33"});
    Child unnamed({"setpriv", "--reuid=4242", "--regid=4242", "--clear-groups", "sleep", "34"});
    Child zombie({"zombie"}, true);
    std::vector<std::string> many{"sleep", "35"};
    for (int i = 0; i < 40; ++i)
        many.push_back("0");
    Child longer(many);

    auto r = kxt::run("ps", {"-ef", "ignored"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "  PID  Uid     VmSize Stat Command\n");
    // In a pipe the width is 80 - 1: 53 columns are left for the command.
    auto cut = [](const std::string& s) { return s.substr(0, 79 - 26); };
    EXPECT_EQ(line_of(r.out, plain.pid), prefix(plain.pid, me, plain.rss(), "S  ") + "sleep 30 ");
    EXPECT_EQ(line_of(r.out, niced.pid), prefix(niced.pid, me, niced.rss(), "S N") + "sleep 31 ");
    EXPECT_EQ(line_of(r.out, hurried.pid), prefix(hurried.pid, me, hurried.rss(), "S <") + "sleep 32 ");
    EXPECT_EQ(line_of(r.out, nobody.pid), prefix(nobody.pid, user_of_uid(65534), nobody.rss(), "S  ") + "sleep 33 ");
    EXPECT_EQ(line_of(r.out, unnamed.pid), prefix(unnamed.pid, "4242", unnamed.rss(), "S  ") + "sleep 34 ");
    EXPECT_EQ(line_of(r.out, longer.pid), prefix(longer.pid, me, longer.rss(), "S  ") + cut(longer.shown()));
    // No command line: the short name in brackets, no size.
    EXPECT_EQ(line_of(r.out, zombie.pid), prefix(zombie.pid, me, 0, "Z  ") + "[" + zombie.comm() + "]");
    // The kernel's own threads have neither.
    EXPECT_EQ(line_of(r.out, 2), prefix(2, "root", 0, "SW ") + "[kthreadd]");
}

TEST(Ps, CutToTheTerminalOnStandardInput)
{
    std::string me = user_of_uid(getuid());
    Child plain({"sleep", "36", "0", "0", "0", "0"});
    Child zombie({"zombie"}, true);
    // 40 columns: width 39, 13 left after the 26 of the fields.
    kxt::Pty pty(40, 24);
    pty.spawn(kxt::link("ps"), {"ps"});
    std::string out = pty.read_all();
    EXPECT_EQ(pty.wait(), 0);
    EXPECT_EQ(line_of(out, plain.pid), prefix(plain.pid, me, plain.rss(), "S  ") + "sleep 36 0 0 ");
    EXPECT_EQ(line_of(out, zombie.pid), prefix(zombie.pid, me, 0, "Z  ") + "[" + zombie.comm().substr(0, 11) + "]");
    // Narrower than the fields: nothing of the command, empty brackets.
    kxt::Pty narrow(20, 24);
    narrow.spawn(kxt::link("ps"), {"ps"});
    out = narrow.read_all();
    EXPECT_EQ(narrow.wait(), 0);
    EXPECT_EQ(line_of(out, plain.pid), prefix(plain.pid, me, plain.rss(), "S  "));
    EXPECT_EQ(line_of(out, zombie.pid), prefix(zombie.pid, me, 0, "Z  ") + "[]");
}

TEST(Ps, SameFieldsAsProcps)
{
    Child plain({"sleep", "37"});
    auto ours = kxt::run("ps");
    auto theirs = kxt::run_host({"ps", "-o", "pid=,rss=,args=", "-p", std::to_string(plain.pid)});
    std::string line = line_of(ours.out, plain.pid);
    ASSERT_FALSE(line.empty());
    int pid = 0;
    long rss = 0;
    char args[256] = "";
    ASSERT_EQ(sscanf(theirs.out.c_str(), "%d %ld %255[^\n]", &pid, &rss, args), 3);
    EXPECT_EQ(pid, plain.pid);
    EXPECT_EQ(line.substr(0, 5), theirs.out.substr(0, 5));
    EXPECT_EQ(std::stol(line.substr(15, 6)), plain.rss());
    EXPECT_EQ(line.substr(26), std::string(args) + " ");
}

TEST(Ps, WriteFailureGivesStatus1)
{
    kxt::RunOptions full;
    full.stdout_path = "/dev/full";
    auto r = kxt::run("ps", {}, full);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
}

} // namespace
