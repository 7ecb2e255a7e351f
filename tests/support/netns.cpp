/*
 * Builds network namespaces for tests and runs programs inside them. Topology drives the host's ip
 * tool through run_host(), with exec() as the common path into a namespace, and deletes what it
 * made in reverse order. Sandbox keeps a process alive as holder of the namespaces; its
 * constructor learns that process's host pid over a pipe, and start() and run() use the pid to
 * join the same namespaces. Processes from start() are tracked in started_ until wait() reaps
 * them, and the destructor kills and reaps the rest.
 */
#include "netns.h"
#include "toolkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace kxt {
namespace {

// Sets two Topology objects of one test process apart; the pid in the prefix does the same between
// processes.
std::atomic<int> counter;

// Folds a wait status into one number: exit 3 gives 3, death by SIGKILL (9) gives 137. An exit
// with 137 looks the same.
int status_of(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

// Polls every 5 ms instead of blocking. The child is looked at before the clock, so one that has
// already ended is reaped even with a time-out of 0. The result -1 means time-out or a failed
// waitpid(); after a time-out the child is still unreaped.
int wait_bounded(pid_t pid, int timeout_ms)
{
    long end = now_ms() + timeout_ms;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid)
            return status_of(st);
        if (r < 0)
            return -1;
        if (now_ms() > end)
            return -1;
        usleep(5000);
    }
}

// For forked children alone: a failure ends the calling process with 125. The type makes setns()
// refuse a namespace of another kind.
void join(const std::string& path, int type)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, type) != 0)
        _exit(125);
    close(fd);
}

} // namespace

std::string netns_unavailable()
{
    // Under qemu-user the namespace, packet-socket and System V calls pass
    // through to the host kernel (checked), so these tests run there too.
    if (!is_root())
        return "network namespaces need root";
    // Either place will do; the tests are skipped when neither holds an executable ip.
    if (access("/usr/sbin/ip", X_OK) != 0 && access("/sbin/ip", X_OK) != 0)
        return "iproute2 is missing";
    return "";
}

// With pid 4242 the first object gets "kx4242_0_", so ns("sw") becomes "kx4242_0_sw".
Topology::Topology()
    : prefix_("kx" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_")
{
}

Topology::~Topology()
{
    // Holds just the namespaces whose creation succeeded, so a name that already existed is not
    // deleted here.
    for (auto it = made_.rbegin(); it != made_.rend(); ++it)
        run_host({"ip", "netns", "del", *it});
}

// A failed creation is recorded by EXPECT_EQ but does not stop the function: the name is returned
// all the same and later commands fail in turn.
std::string Topology::ns(const std::string& tag)
{
    std::string name = prefix_ + tag;
    Result r = run_host({"ip", "netns", "add", name});
    EXPECT_EQ(r.status, 0) << "ip netns add " << name << ": " << r.err;
    if (r.status == 0)
        made_.push_back(name);
    must(name, {"ip", "link", "set", "lo", "up"});
    // "all" covers the interfaces already there, "default" those added later, such as veth ends.
    // exec() rather than must(): a kernel without IPv6 has no such keys, and that is no failure.
    exec(name, {"sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1"});
    exec(name, {"sysctl", "-q", "-w", "net.ipv6.conf.default.disable_ipv6=1"});
    return name;
}

void Topology::bridge(const std::string& ns, const std::string& name)
{
    // With no forward delay a port passes frames as soon as it is up, so a test need not wait for
    // the bridge to learn first.
    must(ns, {"ip", "link", "add", name, "type", "bridge", "stp_state", "0", "forward_delay", "0"});
    must(ns, {"ip", "link", "set", name, "up"});
}

void Topology::veth(const std::string& ns_a, const std::string& if_a, const std::string& ns_b, const std::string& if_b,
                    const std::string& bridge)
{
    // One command makes both ends, the peer directly in ns_b, so if_b need not be unique in ns_a.
    // The bridge, when given, must already exist in ns_b.
    must(ns_a, {"ip", "link", "add", if_a, "type", "veth", "peer", "name", if_b, "netns", ns_b});
    if (!bridge.empty())
        must(ns_b, {"ip", "link", "set", if_b, "master", bridge});
    must(ns_a, {"ip", "link", "set", if_a, "up"});
    must(ns_b, {"ip", "link", "set", if_b, "up"});
}

void Topology::addr(const std::string& ns, const std::string& ifname, const std::string& cidr)
{
    must(ns, {"ip", "addr", "add", cidr, "dev", ifname});
}

void Topology::mac(const std::string& ns, const std::string& ifname, const std::string& mac)
{
    must(ns, {"ip", "link", "set", ifname, "address", mac});
}

// Makes the kernel finish checksums before a packet leaves. With offload on, a packet crossing a
// veth may still carry a partial checksum, which a raw socket would see as wrong.
void Topology::tx_off(const std::string& ns, const std::string& ifname)
{
    must(ns, {"ethtool", "-K", ifname, "tx", "off"});
}

// The arguments go on as separate words with no shell between, so spaces and quotes need no
// escaping.
Result Topology::exec(const std::string& ns, const std::vector<std::string>& argv, const RunOptions& options)
{
    std::vector<std::string> full = {"ip", "netns", "exec", ns};
    full.insert(full.end(), argv.begin(), argv.end());
    return run_host(full, options);
}

void Topology::must(const std::string& ns, const std::vector<std::string>& argv)
{
    Result r = exec(ns, argv);
    std::string line;
    for (const auto& a : argv)
        line += a + " ";
    EXPECT_EQ(r.status, 0) << "in " << ns << ": " << line << r.err;
}

std::string Topology::out(const std::string& ns, const std::vector<std::string>& argv)
{
    Result r = exec(ns, argv);
    EXPECT_EQ(r.status, 0) << "in " << ns << ": " << show(argv) << " " << r.err;
    return r.out;
}

// Goes through a shell in a private mount namespace, so the bind mount does not reach the host.
// For ifconfig isp0 the shell gets $0 = resolv, $1 = link_dir() and then the command; shift drops
// the folder, leaving "$@" as ifconfig isp0. The final exec puts the command in the shell's place,
// so the status is its own. Without an /etc/resolv.conf there is nothing to mount over, and that
// step is skipped.
Result Topology::run(const std::string& ns, const std::string& name, const std::vector<std::string>& args,
                     const RunOptions& options)
{
    std::string resolv = dir_.path() + "/resolv.conf";
    if (access(resolv.c_str(), F_OK) != 0)
        write_file(resolv, "");
    // Found along PATH, the command runs under its bare name.
    link(name);
    std::vector<std::string> argv = {
        "unshare",
        "--mount",
        "--propagation",
        "private",
        "--",
        "sh",
        "-c",
        "{ [ ! -e /etc/resolv.conf ] || mount --bind \"$0\" /etc/resolv.conf; } && PATH=\"$1:$PATH\" && shift && "
        "exec \"$@\"",
        resolv,
        link_dir(),
        name};
    argv.insert(argv.end(), args.begin(), args.end());
    return exec(ns, argv, options);
}

void Topology::run_cases(const std::string& ns, const std::string& name, const std::vector<Case>& cases)
{
    for (const auto& c : cases) {
        Result r = run(ns, name, c.args);
        // Names the command and arguments in the failure messages of this round's three checks.
        SCOPED_TRACE(name + show(c.args));
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
}

Sandbox::Sandbox(const std::string& netns, bool new_pid_ipc)
    : pid_ipc_(new_pid_ipc)
{
    std::string log = dir_.path() + "/reaped";
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return;
    // Writes out buffered output before the fork, so that the child's copy of it cannot appear a
    // second time.
    std::fflush(nullptr);
    outer_ = fork();
    if (outer_ == 0) {
        // A test that crashes takes its namespace's processes along.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        join("/var/run/netns/" + netns, CLONE_NEWNET);
        // A new PID namespace takes in the caller's later children, not the caller itself; hence
        // the second fork, whose child becomes pid 1.
        if (new_pid_ipc && unshare(CLONE_NEWIPC | CLONE_NEWPID) != 0)
            _exit(124);
        pid_t init = fork();
        if (init == 0) {
            // pid 1: reap everything, note each status, die with the test.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            prctl(PR_SET_CHILD_SUBREAPER, 1);
            signal(SIGTERM, SIG_DFL);
            for (;;) {
                int st = 0;
                pid_t r = waitpid(-1, &st, 0);
                if (r > 0) {
                    // The pid is the one seen by this process, so inside a new PID namespace it
                    // differs from the host's. Process 7 ended by SIGTERM gives "7 143".
                    std::string line = std::to_string(r) + " " + std::to_string(status_of(st)) + "\n";
                    int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
                    if (fd >= 0) {
                        if (write(fd, line.data(), line.size()) < 0) { }
                        close(fd);
                    }
                } else {
                    // Without children waitpid() fails at once; the pause keeps the loop from
                    // spinning until an orphan arrives.
                    usleep(10000);
                }
            }
        }
        // This process stayed in the old PID namespace, so fork() gave it the host's number for
        // init, which is what the test process needs for /proc and kill().
        if (write(report[1], &init, sizeof(init)) < 0)
            _exit(123);
        int st = 0;
        waitpid(init, &st, 0);
        _exit(0);
    }
    // With its own write end closed, the parent reads end of file if the child exits early, for
    // example with 125 from join(), instead of waiting forever.
    close(report[1]);
    if (read(report[0], &init_, sizeof(init_)) != sizeof(init_))
        init_ = -1;
    close(report[0]);
    EXPECT_GT(init_, 0) << "sandbox in " << netns << " did not start";
}

Sandbox::~Sandbox()
{
    // Kills come before the waits, as these waits have no time limit. The listed pids are not yet
    // reaped, so the kernel cannot have given their numbers to other processes.
    for (pid_t p : started_)
        ::kill(p, SIGKILL);
    if (init_ > 0)
        ::kill(init_, SIGKILL); // takes every process of the namespace
    for (pid_t p : started_)
        waitpid(p, nullptr, 0);
    if (outer_ > 0)
        waitpid(outer_, nullptr, 0);
}

// Must run in a forked child, since it changes the caller's namespaces. Joining the PID namespace
// affects later children alone, so start() forks once more afterwards.
void Sandbox::enter() const
{
    std::string base = "/proc/" + std::to_string(init_) + "/ns/";
    join(base + "net", CLONE_NEWNET);
    if (pid_ipc_) {
        join(base + "ipc", CLONE_NEWIPC);
        join(base + "pid", CLONE_NEWPID);
    }
}

// Uses two processes: the outer one joins the namespaces and relays the status, the inner one runs
// body as a member of the PID namespace. A body killed by SIGTERM makes the outer exit with 143,
// which wait() returns unchanged.
pid_t Sandbox::start(const std::function<int()>& body)
{
    std::fflush(nullptr);
    pid_t outer = fork();
    if (outer == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        enter();
        pid_t inner = fork();
        if (inner == 0) {
            // Killing the host pid takes the program too (not its forks).
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            _exit(body());
        }
        int st = 0;
        waitpid(inner, &st, 0);
        _exit(status_of(st));
    }
    if (outer > 0)
        started_.push_back(outer);
    return outer;
}

pid_t Sandbox::spawn(const std::vector<std::string>& argv, const SpawnOptions& o)
{
    return start([argv, o] {
        int out = open(o.stdout_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int err = open(o.stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int in = open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0)
            return 126;
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // putenv() keeps the pointer it is given, so the string needs a copy that outlives the
        // loop.
        for (const auto& e : o.env)
            putenv(strdup(e.c_str()));
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        return 127;
    });
}

int Sandbox::wait(pid_t pid, int timeout_ms)
{
    int st = wait_bounded(pid, timeout_ms);
    // After a time-out the pid stays listed, so the destructor still kills and reaps it.
    if (st >= 0)
        started_.erase(std::remove(started_.begin(), started_.end(), pid), started_.end());
    return st;
}

// A pid from start() is the relaying process; if the signal ends that one, the program gets
// SIGKILL as its parent-death signal.
void Sandbox::kill(pid_t pid, int sig) { ::kill(pid, sig); }

// Takes the run_host() way in, not start(), so output is captured and RunOptions apply.
Result Sandbox::run(const std::vector<std::string>& argv, const RunOptions& options)
{
    std::vector<std::string> full = {"nsenter", "--target", std::to_string(init_), "--net"};
    if (pid_ipc_) {
        full.push_back("--ipc");
        full.push_back("--pid");
    }
    full.push_back("--");
    full.insert(full.end(), argv.begin(), argv.end());
    return run_host(full, options);
}

// Body works on a forked copy of memory: changes to captured variables stay there, and just the
// status comes back. On time-out the process is killed and reaped, and -1 is returned.
int Sandbox::call(const std::function<int()>& body, int timeout_ms)
{
    pid_t p = start(body);
    int st = wait(p, timeout_ms);
    if (st < 0) {
        ::kill(p, SIGKILL);
        wait(p, 1000);
    }
    return st;
}

// pid 1 writes the log at its own pace, so a process that has just ended may not be in it yet.
std::string Sandbox::reaped() const { return read_file(dir_.path() + "/reaped"); }

} // namespace kxt
