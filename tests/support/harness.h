// Test harness: run the built executable under a command name and capture
// what it does, byte for byte.
#pragma once

#include <string>
#include <vector>

namespace kxt {

// Path of the executable under test ($KESTRIX, else the one built here).
const std::string& executable();
// A private folder holding one link per command name (and "kestrix").
const std::string& link_dir();
// Path of the link named `name` in link_dir() (created on demand, so names
// outside the table work too). Never init, linuxrc or reboot: those run
// only inside kxt::Boot (sandbox.h).
std::string link(const std::string& name);

struct RunOptions {
    std::string input;            // standard input bytes
    bool stdin_closed = false;    // run with descriptor 0 closed
    std::string stdin_path;       // open this file as standard input instead
    std::string stdout_path;      // open this file as standard output (e.g. /dev/full)
    std::vector<std::string> env; // NAME=VALUE added (or replaced)
    bool clear_env = false;       // start from an empty environment
    std::string cwd;              // working folder
    int timeout_ms = 20000;       // killed with SIGKILL after this
};

struct Result {
    std::string out;
    std::string err;
    int status = -1; // exit status, or 128 + signal number
    bool signaled = false;
    bool timed_out = false;
};

// Runs link(name) with argv {name, args...}.
Result run(const std::string& name, const std::vector<std::string>& args = {}, const RunOptions& options = {});
// Runs `path` with the given argv (argv[0] included; may be empty).
Result run_argv(const std::string& path, const std::vector<std::string>& argv, const RunOptions& options = {});
// Runs a program of the host (found along PATH) for side-by-side checks.
Result run_host(const std::vector<std::string>& argv, const RunOptions& options = {});

// A folder removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // Writes `content` to path()/name (parents created) and returns the path.
    std::string file(const std::string& name, const std::string& content = "") const;
    std::string dir(const std::string& name) const;

private:
    std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
// Adds to the end in one write: a reader never sees the file emptied.
void append_file(const std::string& path, const std::string& content);

// Waits (bounded) until process `pid` sleeps in a blocking read of a
// terminal or pipe, so a signal sent next cannot land before the read.
bool wait_blocked_in_read(int pid, int timeout_ms = 5000);

// Path of a peer program that scripts/deps.sh unpacked under build/peers/root
// (relative: "usr/sbin/in.tftpd"), or "" when it is not there.
std::string peer_program(const std::string& relative);

bool is_root();
// True when the tests themselves run under user-mode emulation (MIPS build).
bool under_qemu();

// A pseudo-terminal with a child on its slave side.
class Pty {
public:
    Pty(int columns = 80, int rows = 24);
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    // Starts argv[0] (a path) with the slave as its controlling terminal and
    // standard descriptors; env entries are added to the environment.
    void spawn(const std::string& path, const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
    void resize(int columns, int rows);
    void send(const std::string& bytes);
    // Reads until `text` has been seen (returns all read so far, text
    // included) or the time-out passes (returns what was read).
    std::string read_until(const std::string& text, int timeout_ms = 5000);
    // Reads until the child closes the terminal or the time-out passes.
    std::string read_all(int timeout_ms = 5000);
    // Waits for the child; exit status or 128 + signal; -1 after time-out.
    int wait(int timeout_ms = 5000);
    int master() const { return master_; }
    const std::string& slave_name() const { return slave_name_; }
    int pid() const { return pid_; }

private:
    int master_ = -1;
    int pid_ = -1;
    std::string slave_name_;
};

} // namespace kxt
