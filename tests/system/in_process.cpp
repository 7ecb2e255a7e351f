/*
 * Runs a command's main in a forked child and hands its output, trace and exit status back to the
 * test. The child writes to files in a temporary folder, which the parent reads after reaping it,
 * so no full pipe can block the child. Functions put in place by prepare can report through note,
 * whose descriptor is opened in the child alone.
 */
#include "in_process.h"

#include "kx.h"
#include "toolkit.h"

#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <getopt.h>
#include <sys/wait.h>
#include <unistd.h>

namespace syst {
namespace {

int trace_fd = -1;

// A child killed by SIGKILL (9) gives 137.
int status_of(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

// The child ends before any exit handler of the test process can run (one
// removes the folder of command links).
void end_child(int status, void*)
{
    std::fflush(nullptr);
    _exit(status);
}

} // namespace

void note(const char* format, ...)
{
    char line[4096];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (n < 0)
        return;
    // vsnprintf returns the untruncated length: for n = 5000 only 4094 characters were stored, so
    // the newline goes to index 4094 and 4095 bytes are written.
    size_t length = static_cast<size_t>(n) < sizeof line - 1 ? static_cast<size_t>(n) : sizeof line - 2;
    line[length++] = '\n';
    if (trace_fd >= 0 && write(trace_fd, line, length) < 0) { }
}

std::string hex(const void* data, size_t length)
{
    std::string text;
    const auto* bytes = static_cast<const unsigned char*>(data);
    char two[4];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        text += two;
        text += (i % 16 == 15 || i + 1 == length) ? "\n" : " ";
    }
    return text;
}

Call call_main(main_fn main, const std::vector<std::string>& argv, const std::function<void()>& prepare, int timeout_ms)
{
    kxt::TempDir dir;
    std::string out = dir.path() + "/out", err = dir.path() + "/err", trace = dir.path() + "/trace";
    // Text still buffered here would be duplicated by fork and written a second time by the child.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        trace_fd = open(trace.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        int in = open("/dev/null", O_RDONLY);
        if (o < 0 || e < 0 || trace_fd < 0 || in < 0)
            _exit(125);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        signal(SIGPIPE, SIG_DFL);
        // Handlers run in reverse order of registration, so this one comes before those inherited
        // from the test process, and its _exit skips them.
        on_exit(end_child, nullptr);
        if (prepare)
            prepare();
        std::vector<std::string> copy = argv;
        std::vector<char*> args;
        for (auto& a : copy)
            args.push_back(a.data());
        args.push_back(nullptr);
        kx_applet_name = args[0];
        optind = 0; // a fresh scan, whatever the test process did
        int status = main(static_cast<int>(copy.size()), args.data());
        // A plain return from main does not pass through exit here, and _exit leaves stdio buffers
        // unflushed.
        std::fflush(nullptr);
        _exit(status);
    }
    Call c;
    long deadline = kxt::now_ms() + timeout_ms;
    int st = 0;
    for (;;) {
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid)
            break;
        // Checked only after waitpid found the child still running, so one that has already ended
        // is not reported as timed out.
        if (kxt::now_ms() > deadline) {
            c.timed_out = true;
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            break;
        }
        usleep(2000);
    }
    c.status = status_of(st);
    c.out = kxt::read_file(out);
    c.err = kxt::read_file(err);
    c.trace = kxt::read_file(trace);
    return c;
}

} // namespace syst
