// A throw-away world for getty and login: private mount and UTS namespaces
// (host name "kxtest", domain "kxdomain") whose /etc is a folder of the
// test (accounts, securetty, nologin, motd, issue) and whose /dev holds the
// host's ptys, a few device nodes and a log socket of the test, so nothing
// written there reaches the host. One command runs there at a time, on a
// pty the test drives.
#pragma once

#include "harness.h"
#include "sandbox.h"

#include <map>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace lgt {

// Passwords of the accounts every world starts with.
constexpr char root_password[] = "rootpw";
constexpr char alice_password[] = "wonderland";
constexpr char carol_password[] = "carolpw";

// What the recorder wrote: key=value lines ("argv0", "uid", "iflag", ...;
// environment entries as "env.NAME").
struct Record {
    std::map<std::string, std::string> fields;
    bool complete() const { return fields.count("end") != 0; }
    std::string operator[](const std::string& key) const;
    unsigned long flags(const std::string& key) const; // a hexadecimal field
    long number(const std::string& key) const;
    std::vector<std::string> environment_names() const;
};

// One datagram that arrived at the log socket: "<35>Dec 26 17:44:40 getty:
// text" gives priority 35 and message "getty: text".
struct LogLine {
    int priority = -1;
    std::string message;
    bool received() const { return priority >= 0; }
};

// How the command gets the pty.
enum class Line {
    controlling,    // new session, the pty its controlling terminal and descriptors 0-2
    standard_input, // descriptor 0 only, read-write, no controlling terminal
    read_only,      // descriptor 0 only, opened read-only
    none,           // /dev/null on descriptor 0: the command opens the line itself
};

class World {
public:
    World();
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // The host path of a path of the world ("/home/alice" and the like;
    // the accounts' homes and shells lie in the test's folder).
    std::string path(const std::string& inside) const;
    // Writes or removes a file of the world's /etc.
    void etc(const std::string& name, const std::string& content) const;
    void remove_etc(const std::string& name) const;
    // The pty's line name as getty takes it, "pts/N".
    std::string line() const;
    const std::string& bin() const { return bin_; } // folder with fakelogin and recsh
    std::string home(const std::string& user) const;
    // Starts without /dev/pts, so the pty has no name there.
    void hide_ptys() { hide_ptys_ = true; }
    // The recorder stands at /bin/sh of the world.
    void recorder_as_bin_sh() { recorder_as_sh_ = true; }

    // Starts argv in the world: argv[0] is a host path, or a command name
    // run through its link of the executable. With real_uid >= 0 it runs
    // with that real user id and effective id 0.
    void start(const std::vector<std::string>& argv, Line line, int real_uid = -1,
               const std::vector<std::string>& env = {}, int timeout_ms = 30000);
    // Host process id of the command; -1 when it did not start.
    pid_t pid() const { return pid_; }
    // Why the world could not be entered (empty when it was).
    const std::string& refused() const { return refused_; }
    kxt::Pty& pty() { return pty_; }
    void type(const std::string& bytes) { pty_.send(bytes); }
    // What the command wrote to the pty up to and including text (all that
    // came when text did not come within the bound); later bytes are kept
    // for the next call.
    std::string expect(const std::string& text, int timeout_ms = 10000);
    // What the command wrote that is not taken yet and is already there.
    std::string pending();
    // Waits for the command to end: its exit status (or 128 + signal),
    // with what it wrote to the sandbox's output and error.
    kxt::SandboxResult finish();
    // Ends the command at once, then finish().
    kxt::SandboxResult kill_and_finish();

    // The next log datagram; not received() after the bound.
    LogLine log(int timeout_ms = 5000);
    // The recorder's file, once complete (or what is there after the bound).
    Record record(const std::string& file, int timeout_ms = 10000) const;

private:
    // One read of what the command wrote, into unread_; false when nothing
    // came within the bound.
    bool read_more(int timeout_ms);

    kxt::TempDir dir_;
    std::string root_, bin_;
    kxt::Pty pty_;
    int slave_ = -1;
    std::string unread_;
    int log_fd_ = -1;
    bool hide_ptys_ = false;
    bool recorder_as_sh_ = false;
    std::thread runner_;
    kxt::SandboxResult result_;
    pid_t pid_ = -1;
    std::string refused_;
};

// A yescrypt hash of the password.
std::string yescrypt(const std::string& password);

} // namespace lgt
