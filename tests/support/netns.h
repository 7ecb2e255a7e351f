// Network topologies for tests: named network namespaces joined by veth
// links and bridges, with addresses, and processes run inside them. All that
// a Topology or Sandbox made is removed when it goes (processes first), and
// names carry the test process's pid, so parallel ctest runs never collide.
// Needs root (skip with kxt::netns_unavailable()).
//
//   kxt::Topology t;
//   std::string sw = t.ns("sw"), srv = t.ns("srv"), cli = t.ns("cli");
//   t.bridge(sw, "br0");
//   t.veth(srv, "isp0", sw, "p-srv", "br0");   // isp0 in srv, its peer on br0
//   t.veth(cli, "wan0", sw, "p-cli", "br0");
//   t.addr(srv, "isp0", "198.18.0.1/24");
//   t.tx_off(srv, "isp0");                      // wire checksums for raw readers
//   kxt::Result r = t.exec(srv, {"ip", "-o", "addr"});
//   kxt::Result c = t.run(srv, "ifconfig", {"isp0"});   // the command under test
//
//   kxt::Sandbox box(cli);   // pid 1 of a new PID and IPC namespace in cli
//   pid_t p = box.spawn({"/path/ctld", "serve"}, options);
//   kxt::Result r2 = box.run({"/path/ctld", "send", "1"});
//   int st = box.call([] { return 0; });        // a forked function inside
//   box.reaped();   // "PID STATUS" lines of every process pid 1 reaped
#pragma once

#include "harness.h"
#include "toolkit.h"

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kxt {

// Why network tests cannot run here, or "" when they can.
std::string netns_unavailable();

class Topology {
public:
    Topology();
    ~Topology();
    Topology(const Topology&) = delete;
    Topology& operator=(const Topology&) = delete;

    // Creates a namespace (loopback up, IPv6 off) and gives its full name.
    std::string ns(const std::string& tag);
    void bridge(const std::string& ns, const std::string& name);
    // A veth pair: if_a in ns_a, if_b in ns_b (put on bridge when given);
    // both ends up.
    void veth(const std::string& ns_a, const std::string& if_a, const std::string& ns_b, const std::string& if_b,
              const std::string& bridge = "");
    void addr(const std::string& ns, const std::string& ifname, const std::string& cidr);
    void mac(const std::string& ns, const std::string& ifname, const std::string& mac);
    void tx_off(const std::string& ns, const std::string& ifname);
    // Runs a host program inside ns and waits for it.
    Result exec(const std::string& ns, const std::vector<std::string>& argv, const RunOptions& options = {});
    // Like exec, failing the current test when the status is not 0.
    void must(const std::string& ns, const std::vector<std::string>& argv);
    // The standard output of a host program run inside ns (fails the test
    // when the program fails).
    std::string out(const std::string& ns, const std::vector<std::string>& argv);
    // Runs the executable under test as command `name` inside ns. Its
    // resolver finds no name server there (an empty resolv.conf in a private
    // mount namespace): names come from the local files only and no query
    // leaves the namespace.
    Result run(const std::string& ns, const std::string& name, const std::vector<std::string>& args = {},
               const RunOptions& options = {});
    // run_cases for the command inside ns.
    void run_cases(const std::string& ns, const std::string& name, const std::vector<Case>& cases);

private:
    std::string prefix_;
    std::vector<std::string> made_;
    TempDir dir_;
};

struct SpawnOptions {
    std::string stdout_path = "/dev/null";
    std::string stderr_path = "/dev/null";
    std::vector<std::string> env; // NAME=VALUE added
};

class Sandbox {
public:
    // new_pid_ipc false: only the network namespace (pid 1 still reaps).
    explicit Sandbox(const std::string& netns, bool new_pid_ipc = true);
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    // Starts argv inside; gives a host pid to wait() on (its status is the
    // program's).
    pid_t spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});
    // Exit status (or 128 + signal) of a spawned pid; -1 after the time-out.
    int wait(pid_t pid, int timeout_ms = 10000);
    void kill(pid_t pid, int sig);
    Result run(const std::vector<std::string>& argv, const RunOptions& options = {});
    // Runs body in a process inside and gives its status.
    int call(const std::function<int()>& body, int timeout_ms = 20000);
    // Starts body in a process inside and gives its host pid.
    pid_t start(const std::function<int()>& body);
    std::string reaped() const;
    pid_t init_pid() const { return init_; }

private:
    void enter() const;
    pid_t init_ = -1;
    pid_t outer_ = -1;
    bool pid_ipc_;
    std::vector<pid_t> started_;
    TempDir dir_;
};

} // namespace kxt
