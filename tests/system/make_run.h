// `make run` as its user sees it: scripts/run.sh started on a terminal of
// the test, with the root tree and the neighbours' files in the test's
// folder; the console, the second terminal (through the host pty kxboot
// offers), and what the run leaves behind once it ended.
#pragma once

#include "harness.h"
#include "pty_screen.h"
#include "toolkit.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace mrt {

// Why `make run` of this build cannot be driven here ("" when it can).
std::string unavailable(const std::string& build);
// Why this boot is left to another build's tests ("" when it is this
// one's): the machine does not depend on the build the test is part of, so
// each boot runs once, in the tests of the build it boots.
std::string booted_elsewhere(const std::string& build);
// The first of the two reasons that holds.
std::string not_here(const std::string& build);

class Run {
public:
    // build: "host" or "mips".
    // A run that has not ended when the object goes is killed (SIGKILL to
    // run.sh): what it started dies with it.
    explicit Run(const std::string& build);
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // Takes the kernel log's turn (the machine's klogd reads it), starts
    // run.sh with env added and waits for the console's "Please
    // press Enter" (its text so far in boot_text()); false when it did not
    // come within the bound.
    bool boot(const std::vector<std::string>& env = {});
    const std::string& boot_text() const { return boot_text_; }
    bool mips() const { return build_ == "mips"; }

    kxt::PtySession& console() { return console_; }
    // Enter on the console, then its shell's first prompt.
    bool activate();
    // A command typed at the console's shell: what came back up to its
    // next prompt (the command's echo included).
    std::string shell(const std::string& command, int timeout_ms = 20000);

    // The second terminal, /dev/tty2 of the machine, through the host's pty.
    bool attach_tty2();
    kxt::PtySession& tty2() { return tty2_; }
    // Waits until the machine's /dev/tty2 reads with echo off (a password
    // is asked for).
    bool tty2_echo_off(int timeout_ms = 10000);

    pid_t init() const { return init_; }
    // Processes of the neighbours' network namespaces, as run.sh names them.
    pid_t isp() const { return isp_; }
    pid_t lan_host() const { return lan_; }
    std::string root() const { return dir_.path() + "/root"; }
    std::string run_dir() const { return dir_.path() + "/run"; }
    std::string file(const std::string& name) const; // a file of the run folder

    // run.sh's exit status (-1 after the bound).
    int wait(int timeout_ms = 30000) { return console_.wait(timeout_ms); }
    // Waits for kxboot's report of the machine's end on the console, then
    // for run.sh's exit: "" when both came and the status is `status`, else
    // what went wrong and what the console showed.
    std::string ended(const std::string& report, int status);
    // What of the run is still there once it ended: processes with the
    // test's folder on their command line, and processes in the machine's
    // or the neighbours' network namespaces ("" when nothing is).
    std::string left_over() const;

private:
    std::string build_;
    kxt::KernelLogTurn kernel_log_; // held until the run is gone
    kxt::TempDir dir_;
    kxt::PtySession console_;
    kxt::PtySession tty2_;
    std::string boot_text_;
    std::string tty2_path_;
    pid_t init_ = -1;
    pid_t isp_ = -1;
    pid_t lan_ = -1;
    std::vector<std::string> namespaces_; // "net:[N]" of the machine and the neighbours
};

} // namespace mrt
