// A machine for process 1: the stand-in for the device's kernel starting
// init. It makes new mount, PID, UTS, IPC and network namespaces, mounts a
// fresh tmpfs as the root and copies a folder into it, adds the device
// nodes, a pty as /dev/console (and more ptys as further terminals) and,
// when asked, a datagram socket at /dev/log, then starts the program as
// process 1 with that root.
//
// A holder process stays outside the new PID namespace: it is process 1's
// parent, sees its end as the kernel reports it, and keeps the root and the
// terminals alive until the caller lets go. The console and the log socket
// come back to the caller as descriptors, so their last bytes survive
// process 1's final kill.
//
// Nothing of the host is mounted into the root, so whatever the machine
// mounts, unmounts or remounts is its own. The holder refuses to start
// process 1 (why() says so) unless it is process 1 of a new PID namespace
// whose root is the new tmpfs.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace kxboot {

struct Spec {
    std::string tree;                     // host folder copied into the root
    std::vector<std::string> argv;        // process 1: argv[0] is its path in the root
    std::vector<std::string> env;         // process 1's environment
    std::string console = "/dev/console"; // where the console's pty goes in the root
    std::vector<std::string> terminals;   // further paths in the root made ptys
    bool log_socket = false;              // bind /dev/log and pass it back
    bool stdio_console = true;            // process 1 starts on the console, as from the kernel; else /dev/null
    bool mount_proc = true;               // /proc of the new PID namespace, mounted before process 1 starts
};

class Machine {
public:
    Machine() = default;
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // False, with why(), when the machine was not made; nothing is left.
    bool start(const Spec& spec);
    const std::string& why() const { return why_; }

    pid_t init() const { return init_; }     // process 1, as the host numbers it
    pid_t holder() const { return holder_; } // its parent, outside the PID namespace
    int console() const { return console_; } // master side of /dev/console
    int terminal(size_t i) const { return i < terminals_.size() ? terminals_[i] : -1; }
    int log() const { return log_; } // the socket at /dev/log, or -1

    // Where the host reaches a path of the root while the holder lives.
    std::string path(const std::string& inside) const;

    // Process 1's wait status once it ended: -1 while it runs; waits up
    // to timeout_ms (negative: for ever).
    int end_status(int timeout_ms);
    // Kills the machine and removes what it left.
    void stop();

private:
    std::string why_;
    std::string mount_point_;
    pid_t holder_ = -1;
    pid_t init_ = -1;
    int control_ = -1;
    int console_ = -1;
    std::vector<int> terminals_;
    int log_ = -1;
    int status_ = -1;
};

} // namespace kxboot
