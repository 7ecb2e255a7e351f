// Sandbox runner: runs a function or a command in a child inside new
// namespaces, so tests of commands that act on the whole machine (mounts,
// process 1, host names, the password and name databases) never touch the
// host.
//
// Every sandbox has a private mount namespace whose mounts propagate
// nowhere; PID, network, UTS and IPC namespaces are added on request. The
// child refuses to run the function or command (status -1, `refused` says
// why) when it finds itself still in the caller's mount namespace, or in
// the caller's PID namespace when a new one was asked for.
//
//     kxt::SandboxSpec spec;
//     spec.binds = {{fixture_passwd, "/etc/passwd"}};
//     auto r = kxt::sandbox_call(spec, [] { return getpwnam("tester") ? 0 : 1; });
//     if (!r.refused.empty()) GTEST_SKIP() << r.refused;
//     EXPECT_EQ(r.status, 0) << r.err;
//
// GoogleTest assertions inside the function do not reach the test: report
// through the exit status and the captured output instead.
#pragma once

#include "harness.h"

#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace kxboot {
class Machine;
}

namespace kxt {

struct SandboxSpec {
    bool pid = false; // new PID namespace: the child is its process 1, with a fresh /proc
    bool net = false; // new network namespace, loopback up
    bool uts = false; // new UTS namespace (host and domain names free to change)
    bool ipc = false; // new IPC namespace (System V objects of its own)
    // When set, this folder becomes "/" (after the mounts below). It should
    // hold what the child needs; /proc in it is mounted for a PID namespace.
    std::string root;
    // A fresh tmpfs on each of these paths (inside `root` when set). The
    // paths must exist.
    std::vector<std::string> tmpfs;
    // {source, target}: the host file or folder `source` bind-mounted over
    // `target` (inside `root` when set), in order, after the tmpfs mounts.
    // The target must exist; a file is made under a tmpfs-mounted target
    // folder when it is missing there.
    std::vector<std::pair<std::string, std::string>> binds;
    // Binds an nsswitch.conf that names only "files" for every database,
    // so lookups see the bound fixtures alone: no DNS time-out, no accounts
    // made up by other services.
    bool files_only = false;
    std::string input;            // standard input bytes
    std::vector<std::string> env; // NAME=VALUE added for sandbox_exec
    int timeout_ms = 20000;       // the whole child is killed after this
};

struct SandboxResult {
    int status = -1; // exit status, 128 + signal number, or -1 when it did not run
    std::string out; // standard output of the function or command
    std::string err; // standard error
    bool timed_out = false;
    std::string refused; // not empty: why the sandbox was not entered
};

// Whether sandboxes can be made here (root, namespaces); `why` says why not.
bool sandbox_supported(std::string* why = nullptr);

// Runs fn in the sandbox; its result is the exit status.
SandboxResult sandbox_call(const SandboxSpec& spec, const std::function<int()>& fn);

// Executes argv (argv[0] found along PATH inside the sandbox).
SandboxResult sandbox_exec(const SandboxSpec& spec, const std::vector<std::string>& argv);

// ---- process 1 in a machine of its own -------------------------------------
//
// init, linuxrc, reboot and init -q run only here: as process 1 (or inside)
// of new PID, mount, UTS, IPC and network namespaces whose root is a fresh
// tmpfs holding the executable, its links by install class and the test's
// files (the machine of tools/boot, which refuses to start process 1
// anywhere else). /dev/console and further terminals are ptys read here;
// /dev/log is a socket read here, outside the PID namespace, so the last
// lines survive process 1's final kill.
//
//     kxt::BootSpec spec;
//     spec.inittab = "::sysinit:/bin/echo hello\n";
//     kxt::Boot boot(spec);
//     if (!boot.ok()) GTEST_SKIP() << boot.why();
//     EXPECT_TRUE(boot.console_shows("hello\r\n"));
//     boot.signal(SIGTERM);
//     EXPECT_EQ(boot.end(), 128 + SIGHUP);

struct BootFile {
    std::string path;    // in the root; ending in '/', a folder
    std::string content; // a text beginning with "#!" is made executable
};

struct BootSpec {
    bool has_inittab = true;
    std::string inittab;              // "/etc/inittab" when has_inittab
    std::vector<BootFile> files;      // further files of the root
    std::vector<std::string> without; // command names whose links are left out
    std::vector<std::string> argv = {"/sbin/init"};
    std::vector<std::string> env = {"HOME=/", "TERM=linux"};
    std::string console = "/dev/console"; // where the console's pty goes
    std::vector<std::string> terminals;   // further pty terminals, such as "/dev/tty2"
    bool stdio_console = true;            // process 1 starts on the console; else on /dev/null
};

class Boot {
public:
    explicit Boot(const BootSpec& spec);
    ~Boot();
    Boot(const Boot&) = delete;
    Boot& operator=(const Boot&) = delete;

    // False, with the reason, when no machine could be made here.
    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }
    pid_t init() const; // process 1 as the host numbers it

    // Everything a terminal showed so far: 0 is the console, i the i-th of
    // BootSpec::terminals.
    std::string screen(size_t terminal = 0);
    bool shows(const std::string& text, int count = 1, int timeout_ms = 15000, size_t terminal = 0);
    std::string console() { return screen(0); }
    bool console_shows(const std::string& text, int count = 1, int timeout_ms = 15000)
    {
        return shows(text, count, timeout_ms, 0);
    }
    // Keys typed on a terminal.
    void type(const std::string& keys, size_t terminal = 0);

    // The log datagrams received so far, each without its "<priority>" and
    // time stamp ("init: \rinit started:  ..."), and as received.
    std::vector<std::string> log();
    const std::vector<std::string>& raw_log() const { return raw_log_; }
    bool log_shows(const std::string& text, int count = 1, int timeout_ms = 15000);

    void signal(int sig);
    // Process 1's end as its parent sees it: 128 + signal or the exit
    // status; -1 when it did not end within the bound.
    int end(int timeout_ms = 30000);
    // Runs a program of the root inside the machine (as user uid unless -1).
    Result run(const std::vector<std::string>& argv, int uid = -1);
    // A file of the root, while the machine's holder lives.
    std::string file(const std::string& inside);
    std::string path(const std::string& inside);

private:
    void pump(int timeout_ms);
    int terminal_fd(size_t i) const;

    bool ok_ = false;
    std::string why_;
    std::unique_ptr<TempDir> tree_;
    std::unique_ptr<kxboot::Machine> machine_;
    std::vector<std::string> screens_;
    std::vector<std::string> raw_log_;
    int status_ = -1;
};

} // namespace kxt

// In a GoogleTest body: skips the test, with the reason, where sandboxes
// cannot be made.
#define KXT_REQUIRE_SANDBOX()                                                                                          \
    do {                                                                                                               \
        std::string kxt_why_;                                                                                          \
        if (!kxt::sandbox_supported(&kxt_why_))                                                                        \
            GTEST_SKIP() << kxt_why_;                                                                                  \
    } while (0)
