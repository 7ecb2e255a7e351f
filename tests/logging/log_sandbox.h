// A private world for the logging daemons: fresh mount, UTS, IPC and network
// namespaces with a tmpfs on /var, a private /dev whose "log" links to
// /var/log, the host name "router" and loopback up. The test process joins
// them; where it cannot join the mount namespace (a process with threads,
// as under user-mode emulation) it reaches the files through path(), and
// the commands it starts join it before they run. Everything started there
// dies with it.
#pragma once

#include "harness.h"
#include "toolkit.h"

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace logt {

class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    // False (with the reason) when the namespaces could not be made.
    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }

    // Where the test process finds a path of the sandbox.
    std::string path(const std::string& inside) const { return root_ + inside; }

    // Starts a command of the executable (or, given an absolute path, a
    // program of the host) in the background, its output going to files
    // named as the sandbox sees them; refuses outside the namespaces.
    pid_t spawn(const std::string& name, const std::vector<std::string>& args, const std::string& out_path,
                const std::string& err_path, const std::vector<std::string>& env = {},
                const std::string& in_path = "/dev/null", int uid = -1);
    // Runs a command to its end (as the user uid when it is not -1): its
    // output and status.
    kxt::Result run(const std::string& name, const std::vector<std::string>& args = {}, const std::string& input = "",
                    int uid = -1);
    // Sends sig and waits for the process: exit status, 128 + signal, or -1
    // when it did not end within the bound (it is then killed).
    int stop(pid_t pid, int sig, int timeout_ms = 5000);
    // A process of the sandbox (other than this one and the holder) whose
    // argv[0] is name, any when name is empty; -1 when none.
    pid_t find(const std::string& name) const;
    // True while the process runs.
    bool alive(pid_t pid);

private:
    bool enter_in_child() const;

    bool ok_ = false;
    std::string why_;
    pid_t holder_ = -1;
    int hold_fd_ = -1;
    std::vector<int> saved_ns_;
    int saved_cwd_ = -1;
    unsigned long sandbox_mnt_ = 0;
    unsigned long host_mnt_ = 0;
    int mnt_fd_ = -1;
    std::string root_;
    std::vector<pid_t> started_;
};

using kxt::wait_until;
// The file's contents once they hold text (or whatever is there after the
// bound).
std::string contents_once(const std::string& path, const std::string& text, int timeout_ms = 5000);
// Lines of the file once it has at least count of them.
std::vector<std::string> wait_for_lines(const std::string& path, size_t count, int timeout_ms = 5000);
std::vector<std::string> split_lines(const std::string& text);

// One datagram to a Unix datagram socket (the log socket by default).
void send_datagram(const std::string& bytes, const std::string& path = "/dev/log");

// A UDP receiver on 127.0.0.1.
class UdpListener {
public:
    explicit UdpListener(int port);
    ~UdpListener();
    // One datagram, or "<none>" after the bound.
    std::string receive(int timeout_ms = 5000);

private:
    int fd_ = -1;
};

// A Unix datagram socket bound at path (removed when it goes), standing
// where syslogd would: what a client sends, byte for byte.
class UnixReceiver {
public:
    explicit UnixReceiver(const std::string& path = "/var/log");
    ~UnixReceiver();
    std::string receive(int timeout_ms = 5000);

private:
    int fd_ = -1;
    std::string path_;
};

// The ring as a reader of the test sees it: header values and the records
// from head to tail (texts without their NULs).
struct RingView {
    bool present = false;
    int segment_size = 0;
    unsigned mode = 0;
    int size = 0, head = 0, tail = 0;
    std::vector<std::string> records;
};
RingView read_ring();

} // namespace logt
