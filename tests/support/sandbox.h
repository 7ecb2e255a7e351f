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

#include <functional>
#include <string>
#include <utility>
#include <vector>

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

} // namespace kxt

// In a GoogleTest body: skips the test, with the reason, where sandboxes
// cannot be made.
#define KXT_REQUIRE_SANDBOX()                                                                                          \
    do {                                                                                                               \
        std::string kxt_why_;                                                                                          \
        if (!kxt::sandbox_supported(&kxt_why_))                                                                        \
            GTEST_SKIP() << kxt_why_;                                                                                  \
    } while (0)
