// kill: the -l list and conversions, signals to children the test starts,
// and every pid word that could mean a group or every process, the latter
// only inside a new PID namespace.
#include "cases.h"
#include "sandbox.h"

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using utils_test::Case;
using utils_test::run_cases;

namespace {

// The signal names in the order of the device's table, with this
// platform's numbers; a number named twice keeps its first name.
struct Sig {
    const char* name;
    int number;
};
const Sig names_in_table_order[] = {
    {"HUP", SIGHUP},   {"INT", SIGINT},     {"QUIT", SIGQUIT}, {"ILL", SIGILL},       {"ABRT", SIGABRT},
    {"FPE", SIGFPE},   {"KILL", SIGKILL},   {"SEGV", SIGSEGV}, {"PIPE", SIGPIPE},     {"ALRM", SIGALRM},
    {"TERM", SIGTERM}, {"USR1", SIGUSR1},   {"USR2", SIGUSR2}, {"CHLD", SIGCHLD},     {"CONT", SIGCONT},
    {"STOP", SIGSTOP}, {"TSTP", SIGTSTP},   {"TTIN", SIGTTIN}, {"TTOU", SIGTTOU},     {"TRAP", SIGTRAP},
    {"IOT", SIGIOT},
#ifdef SIGEMT
    {"EMT", SIGEMT},
#endif
    {"BUS", SIGBUS},   {"SYS", SIGSYS},     {"URG", SIGURG},   {"IO", SIGIO},         {"POLL", SIGPOLL},
    {"CLD", SIGCHLD},  {"XCPU", SIGXCPU},   {"XFSZ", SIGXFSZ}, {"VTALRM", SIGVTALRM}, {"PROF", SIGPROF},
    {"PWR", SIGPWR},   {"WINCH", SIGWINCH},
};

// "%2d) %-16s" per named signal 1..127, a new line once 61 columns are filled.
std::string expected_list()
{
    std::string out;
    size_t column = 0;
    for (int n = 1; n < 128; ++n) {
        const char* name = nullptr;
        for (const auto& s : names_in_table_order)
            if (s.number == n) {
                name = s.name;
                break;
            }
        if (!name)
            continue;
        char item[64];
        snprintf(item, sizeof item, "%2d) %-16s", n, (std::string("SIG") + name).c_str());
        out += item;
        column += strlen(item);
        if (column > 60) {
            out += "\n";
            column = 0;
        }
    }
    return out + "\n";
}

TEST(Kill, ListAndConversions)
{
    std::string usage = kxt::run("kill", {"--help"}).err;
    ASSERT_NE(usage.find("Usage: kill "), std::string::npos);
    run_cases("kill",
              {
                  {{}, "", usage, 1},
                  {{"-l"}, expected_list(), "", 0},
                  {{"-l", "9"}, "KILL\n", "", 0},
                  {{"-l", "KILL"}, "9\n", "", 0},
                  {{"-l", "200"}, "", "", 0},
                  {{"-l", "0"}, "EXIT\n", "", 0},
                  {{"-l", "EXIT"}, "", "", 0},
                  {{"-l", "sigterm", "Hup", "SIGhup", "x", "12x", "128", "6", "SIGIOT", "-9"},
                   std::to_string(SIGTERM) + "\n1\n1\nABRT\n" + std::to_string(SIGIOT) + "\n",
                   "",
                   0},
                  {{"-l", std::to_string(SIGCHLD), "CLD", std::to_string(SIGIO), "POLL"},
                   "CHLD\n" + std::to_string(SIGCHLD) + "\nIO\n" + std::to_string(SIGIO) + "\n",
                   "",
                   0},
                  // Only "-l" itself lists.
                  {{"-la"}, "", "kill: bad signal name 'la'\n", 1},
                  {{"-9"}, "", "", 0},
                  {{"-TERM"}, "", "", 0},
                  {{"-FOO", "1"}, "", "kill: bad signal name 'FOO'\n", 1},
                  {{"-", "1"}, "", "kill: bad signal name ''\n", 1},
                  {{"-128", "1"}, "", "kill: bad signal name '128'\n", 1},
                  {{"abc"}, "", "kill: Bad PID 'abc'\n", 1},
              });
}

TEST(Kill, ListLayoutOnThisPlatform)
{
#if defined(__x86_64__)
    EXPECT_EQ(kxt::run("kill", {"-l"}).out,
              " 1) SIGHUP           2) SIGINT           3) SIGQUIT          4) SIGILL          \n"
              " 5) SIGTRAP          6) SIGABRT          7) SIGBUS           8) SIGFPE          \n"
              " 9) SIGKILL         10) SIGUSR1         11) SIGSEGV         12) SIGUSR2         \n"
              "13) SIGPIPE         14) SIGALRM         15) SIGTERM         17) SIGCHLD         \n"
              "18) SIGCONT         19) SIGSTOP         20) SIGTSTP         21) SIGTTIN         \n"
              "22) SIGTTOU         23) SIGURG          24) SIGXCPU         25) SIGXFSZ         \n"
              "26) SIGVTALRM       27) SIGPROF         28) SIGWINCH        29) SIGIO           \n"
              "30) SIGPWR          31) SIGSYS          \n");
#elif defined(__mips__)
    // The device's own numbering.
    EXPECT_EQ(kxt::run("kill", {"-l"}).out,
              " 1) SIGHUP           2) SIGINT           3) SIGQUIT          4) SIGILL          \n"
              " 5) SIGTRAP          6) SIGABRT          7) SIGEMT           8) SIGFPE          \n"
              " 9) SIGKILL         10) SIGBUS          11) SIGSEGV         12) SIGSYS          \n"
              "13) SIGPIPE         14) SIGALRM         15) SIGTERM         16) SIGUSR1         \n"
              "17) SIGUSR2         18) SIGCHLD         19) SIGPWR          20) SIGWINCH        \n"
              "21) SIGURG          22) SIGIO           23) SIGSTOP         24) SIGTSTP         \n"
              "25) SIGCONT         26) SIGTTIN         27) SIGTTOU         28) SIGVTALRM       \n"
              "29) SIGPROF         30) SIGXCPU         31) SIGXFSZ         \n");
#else
    GTEST_SKIP() << "no literal list for this platform's numbering";
#endif
}

TEST(Kill, ConversionsSameAsProcps)
{
    for (const char* word : {"9", "KILL", "15", "TERM", "1", "HUP"}) {
        SCOPED_TRACE(word);
        EXPECT_EQ(kxt::run("kill", {"-l", word}).out, kxt::run_host({"/bin/kill", "-l", word}).out);
    }
}

// For one pid, live or gone, the status is procps' own.
TEST(Kill, StatusSameAsProcps)
{
    // No process ever has the number pid_max.
    std::string gone = kxt::read_file("/proc/sys/kernel/pid_max");
    gone = gone.substr(0, gone.find('\n'));
    ASSERT_FALSE(gone.empty());
    EXPECT_EQ(kxt::run("kill", {gone}).status, kxt::run_host({"/bin/kill", gone}).status);
    EXPECT_EQ(kxt::run("kill", {"-9", gone}).status, kxt::run_host({"/bin/kill", "-9", gone}).status);
    EXPECT_EQ(kxt::run("kill", {gone}).err, "kill: Could not kill pid '" + gone + "': No such process\n");
    for (bool ours : {true, false}) {
        pid_t pid = fork();
        if (pid == 0) {
            execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
            _exit(127);
        }
        auto r = ours ? kxt::run("kill", {std::to_string(pid)}) : kxt::run_host({"/bin/kill", std::to_string(pid)});
        EXPECT_EQ(r.status, 0) << (ours ? "ours" : "procps");
        int st = 0;
        waitpid(pid, &st, 0);
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);
    }
}

TEST(Kill, WriteFailureOfTheList)
{
    kxt::RunOptions full;
    full.stdout_path = "/dev/full";
    auto r = kxt::run("kill", {"-l"}, full);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
}

// A child that sleeps until a signal ends it.
struct Sleeper {
    Sleeper()
    {
        pid = fork();
        if (pid == 0) {
            execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Sleeper()
    {
        if (pid > 0 && !reaped) {
            ::kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    int end_signal()
    {
        int st = 0;
        waitpid(pid, &st, 0);
        reaped = true;
        return WIFSIGNALED(st) ? WTERMSIG(st) : -1;
    }
    bool alive() const { return waitpid(pid, nullptr, WNOHANG) == 0; }
    pid_t pid;
    bool reaped = false;
};

TEST(Kill, SignalsChildren)
{
    struct Row {
        std::vector<std::string> options;
        int signal; // 0: the child stays alive
    };
    const Row rows[] = {
        {{}, SIGTERM},         {{"-9"}, SIGKILL},
        {{"-KILL"}, SIGKILL},  {{"-sigusr1"}, SIGUSR1},
        {{"-SIGINT"}, SIGINT}, {{"-" + std::to_string(SIGUSR2)}, SIGUSR2},
        {{"-0"}, 0},           {{"-EXIT"}, 0},
    };
    for (const auto& row : rows) {
        Sleeper s;
        auto args = row.options;
        args.push_back(std::to_string(s.pid));
        auto r = kxt::run("kill", args);
        SCOPED_TRACE(utils_test::show(args));
        EXPECT_EQ(r.out + r.err, "");
        EXPECT_EQ(r.status, 0);
        if (row.signal)
            EXPECT_EQ(s.end_signal(), row.signal);
        else
            EXPECT_TRUE(s.alive());
    }
    // Base 0: hexadecimal and octal pid words.
    Sleeper hex, oct;
    char hex_word[32], oct_word[32];
    snprintf(hex_word, sizeof hex_word, "0x%x", static_cast<unsigned>(hex.pid));
    snprintf(oct_word, sizeof oct_word, "0%o", static_cast<unsigned>(oct.pid));
    EXPECT_EQ(kxt::run("kill", {hex_word, oct_word}).status, 0);
    EXPECT_EQ(hex.end_signal(), SIGTERM);
    EXPECT_EQ(oct.end_signal(), SIGTERM);
}

// Every case here runs as process 1 of a new PID namespace, in a process
// group of its own there, so that pid 0 reaches nothing outside.
kxt::SandboxResult in_pid_namespace(const std::string& script, std::vector<std::string> args = {})
{
    kxt::SandboxSpec spec;
    spec.pid = true;
    std::vector<std::string> argv{"setsid", "dash", "-c", script, "dash", kxt::link("kill")};
    argv.insert(argv.end(), args.begin(), args.end());
    return kxt::sandbox_exec(spec, argv);
}

TEST(Kill, PidWordsInAPidNamespace)
{
    KXT_REQUIRE_SANDBOX();
    struct Row {
        const char* word;
        std::string err;
        int status;
    };
    // The whole word must be a number in 0..INT_MAX: nothing that wraps to
    // -1 or 0 on a 64-bit host, no trailing characters, no "08".
    const Row rows[] = {
        {"08", "kill: Bad PID '08'\n", 1},
        {"09", "kill: Bad PID '09'\n", 1},
        {"12abc", "kill: Bad PID '12abc'\n", 1},
        {"0x", "kill: Bad PID '0x'\n", 1},
        {"4294967295", "kill: Bad PID '4294967295'\n", 1},
        {"4294967296", "kill: Bad PID '4294967296'\n", 1},
        {"18446744073709551615", "kill: Bad PID '18446744073709551615'\n", 1},
        {"2147483648", "kill: Bad PID '2147483648'\n", 1},
        {" 5", "kill: Bad PID ' 5'\n", 1},
        {"+5", "kill: Bad PID '+5'\n", 1},
        {"", "kill: Bad PID ''\n", 1},
        {"2147483647", "kill: Could not kill pid '2147483647': No such process\n", 1},
        {"0x10", "kill: Could not kill pid '16': No such process\n", 1},
        {"020", "kill: Could not kill pid '16': No such process\n", 1},
    };
    // A sleeper in the namespace shows that nothing reached the group.
    const std::string script = "sleep 30 & s=$!; \"$1\" -KILL \"$2\"; st=$?; "
                               "if kill -0 $s 2>/dev/null; then echo alive; fi; kill -9 $s; exit $st";
    for (const auto& row : rows) {
        auto r = in_pid_namespace(script, {row.word});
        if (!r.refused.empty())
            GTEST_SKIP() << r.refused;
        SCOPED_TRACE(row.word);
        EXPECT_EQ(r.out, "alive\n");
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(r.status, row.status);
    }
    // Pids already signalled stay signalled when a later word is bad.
    // (kill's message goes to the output: dash may add a line of its own on
    // its error stream.)
    auto r = in_pid_namespace("sleep 30 & s=$!; \"$1\" $s 08 2>&1; st=$?; wait $s; echo $? $st");
    EXPECT_EQ(r.out, "kill: Bad PID '08'\n" + std::to_string(128 + SIGTERM) + " 1\n");
}

TEST(Kill, GroupZeroAndFailureCountInAPidNamespace)
{
    KXT_REQUIRE_SANDBOX();
    // Pid 0 is the caller's own group: signal 0 only probes it.
    auto r = in_pid_namespace("\"$1\" -0 0; echo $?");
    EXPECT_EQ(r.out, "0\n");
    EXPECT_EQ(r.err, "");
    // Pid 0 with a real signal reaches every member of the group, kill too.
    // (dash names the signals: under emulation its numbers are the host's.)
    r = in_pid_namespace("sleep 30 & s=$!; \"$1\" -USR1 0; st=$?; wait $s; "
                         "echo $(kill -l $?) $(kill -l $st)");
    EXPECT_EQ(r.out, "USR1 USR1\n");
    // One live pid and one gone: status 1.
    r = in_pid_namespace("sleep 30 & s=$!; \"$1\" 999 $s 2>&1; echo $?");
    EXPECT_EQ(r.out, "kill: Could not kill pid '999': No such process\n1\n");
    // The status counts failures, but never wraps round to success.
    for (int n : {3, 255, 256, 300}) {
        std::vector<std::string> pids;
        std::string err;
        for (int i = 0; i < n; ++i) {
            pids.push_back(std::to_string(20000 + i));
            err += "kill: Could not kill pid '" + std::to_string(20000 + i) + "': No such process\n";
        }
        r = in_pid_namespace("k=$1; shift; \"$k\" \"$@\"; echo $?", pids);
        SCOPED_TRACE(n);
        EXPECT_EQ(r.out, std::to_string(n > 255 ? 255 : n) + "\n");
        EXPECT_EQ(r.err, err);
    }
}

TEST(Kill, RefusedByTheKernelForAnOrdinaryUser)
{
    KXT_REQUIRE_SANDBOX();
    kxt::TempDir t;
    chmod(t.path().c_str(), 0755);
    std::string exe = t.path() + "/kill";
    ASSERT_EQ(symlink(kxt::executable().c_str(), exe.c_str()), 0);
    kxt::SandboxSpec spec;
    spec.pid = true;
    auto r =
        kxt::sandbox_exec(spec,
                          {"dash", "-c",
                           "sleep 30 & s=$!; echo $s; setpriv --reuid=65534 --regid=65534 --clear-groups \"$1\" $s; "
                           "echo $?; kill -9 $s",
                           "dash", exe});
    if (!r.refused.empty())
        GTEST_SKIP() << r.refused;
    std::string pid = r.out.substr(0, r.out.find('\n'));
    EXPECT_EQ(r.out, pid + "\n1\n");
    EXPECT_EQ(r.err, "kill: Could not kill pid '" + pid + "': Operation not permitted\n");
}

} // namespace
