/*
 * Boots a machine through scripts/run.sh on a pseudo-terminal and drives it by sending text and
 * waiting for expected output. The free functions tell beforehand why a boot can't happen here, as
 * text that is empty when nothing stands in the way. boot() has to come first: the pids,
 * namespaces and terminal path it reads from the console's text are what tty2_echo_off(),
 * left_over() and attach_tty2() work from. ended() then collects the exit status, after which
 * left_over() searches /proc for remains.
 */
#include "make_run.h"

#include "toolkit.h"

#include <cctype>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace mrt {
namespace {

const std::string top = KX_SOURCE_DIR;

std::string net_namespace(pid_t pid)
{
    char link[64] = {};
    std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
    // readlink() writes no terminator, so the zeroed buffer and the byte kept back supply it; a
    // process that is gone gives "".
    return readlink(path.c_str(), link, sizeof link - 1) > 0 ? link : "";
}

// The number that follows `label` in text, or -1.
long number_after(const std::string& text, const std::string& label)
{
    size_t at = text.find(label);
    // With the label at the very end of text, the character read is the terminating null, which is
    // no digit: the result is -1, and stol() runs only where a number starts.
    if (at == std::string::npos || !std::isdigit(static_cast<unsigned char>(text[at + label.size()])))
        return -1;
    return std::stol(text.substr(at + label.size()));
}

} // namespace

std::string unavailable(const std::string& build)
{
    if (!kxt::is_root())
        return "booting a machine needs root";
    if (access((top + "/build/" + build + "/kestrix").c_str(), X_OK) != 0)
        return top + "/build/" + build + "/kestrix is not built";
    if (access((top + "/build/host/tools/boot/kxboot").c_str(), X_OK) != 0)
        return "the host build's kxboot is not built";
    for (const char* program : {"dnsmasq", "dhclient", "ip", "ethtool", "nsenter", "setpriv"})
        if (kxt::run_host({"sh", "-c", std::string("command -v ") + program}).status != 0)
            return std::string("the neighbours need ") + program + " (scripts/deps.sh)";
    return "";
}

std::string booted_elsewhere([[maybe_unused]] const std::string& build)
{
#ifdef __SANITIZE_ADDRESS__
    return "run.sh boots the same machines whichever build's tests start it: the host and MIPS builds' tests do";
#else
    // Each boot in the tests of its own build, which `make check` runs once
    // that build is there.
    const std::string own = kxt::under_qemu() ? "mips" : "host";
    if (build != own)
        return "the " + build + " boot is driven by the " + build + " build's own tests";
    return "";
#endif
}

std::string not_here(const std::string& build)
{
    std::string why = booted_elsewhere(build);
    return why.empty() ? unavailable(build) : why;
}

Run::Run(const std::string& build)
    : build_(build)
{
}

bool Run::boot(const std::vector<std::string>& env)
{
    if (!kernel_log_.take()) {
        boot_text_ = "another reader of the kernel log kept its turn";
        return false;
    }
    std::vector<std::string> full = {"TERM=vt100"};
    full.insert(full.end(), env.begin(), env.end());
    console_.start({"/bin/bash", top + "/scripts/run.sh", top + "/build/" + build_, root(), run_dir()}, full);
    boot_text_ = console_.until("Please press Enter to activate this console. ", 60000);
    if (console_.timed_out())
        return false;
    init_ = static_cast<pid_t>(number_after(boot_text_, "process 1 is pid "));
    isp_ = static_cast<pid_t>(number_after(boot_text_, "the ISP is the network namespace of pid "));
    lan_ = static_cast<pid_t>(number_after(boot_text_, "the LAN host that of pid "));
    for (pid_t pid : {init_, isp_, lan_})
        if (pid > 0)
            namespaces_.push_back(net_namespace(pid));
    size_t at = boot_text_.find("/dev/tty2 is ");
    // 13 is the length of the searched text: "/dev/tty2 is /dev/pts/5 " gives "/dev/pts/5", cut
    // before the next space. Without such a line the path stays empty, which attach_tty2() turns
    // into false, while boot() can still succeed.
    if (at != std::string::npos)
        tty2_path_ = boot_text_.substr(at + 13, boot_text_.find(' ', at + 13) - at - 13);
    // A label that was not found left -1 and added no namespace, so three entries mean that three
    // pids were read.
    return init_ > 0 && namespaces_.size() == 3;
}

bool Run::activate()
{
    console_.send("\r");
    console_.until("\n# ", 20000);
    return !console_.timed_out();
}

std::string Run::shell(const std::string& command, int timeout_ms)
{
    console_.send(command + "\r");
    // The prompt has to start a line: after output without a final newline, "# " would stay
    // unmatched until the timeout.
    return console_.until("\r\n# ", timeout_ms);
}

bool Run::attach_tty2() { return !tty2_path_.empty() && tty2_.attach(tty2_path_); }

bool Run::tty2_echo_off(int timeout_ms)
{
    std::string path = "/proc/" + std::to_string(init_) + "/root/dev/tty2";
    // O_NOCTTY keeps the machine's terminal from becoming the test's controlling terminal.
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool off = kxt::wait_until(
        [fd] {
            struct termios t;
            return tcgetattr(fd, &t) == 0 && !(t.c_lflag & ECHO);
        },
        timeout_ms);
    close(fd);
    return off;
}

std::string Run::ended(const std::string& report, int status)
{
    std::string end = console_.until(report, 30000);
    if (console_.timed_out())
        return "no \"" + report + "\" in\n" + end;
    int got = wait();
    return got == status ? "" : "run.sh ended with " + std::to_string(got) + " after\n" + end;
}

std::string Run::file(const std::string& name) const { return kxt::read_file(run_dir() + "/" + name); }

std::string Run::left_over() const
{
    std::string found;
    DIR* proc = opendir("/proc");
    while (dirent* e = proc ? readdir(proc) : nullptr) {
        if (!std::isdigit(static_cast<unsigned char>(e->d_name[0])))
            continue;
        pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
        std::string command = kxt::read_file("/proc/" + std::to_string(pid) + "/cmdline");
        // Arguments in cmdline are separated by null bytes; spaces make the report readable.
        for (char& c : command)
            if (c == '\0')
                c = ' ';
        std::string ns = net_namespace(pid);
        bool ours = command.find(dir_.path()) != std::string::npos;
        // An unreadable link reads as "" on both sides, so empty entries are skipped; one would
        // otherwise claim each process whose namespace cannot be read.
        for (const std::string& n : namespaces_)
            ours |= !n.empty() && n == ns;
        if (ours)
            found += std::to_string(pid) + " " + ns + " " + command + "\n";
    }
    if (proc)
        closedir(proc);
    return found;
}

} // namespace mrt
