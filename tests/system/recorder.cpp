// The stand-in for the login program and for a user's shell. Started under
// the name "fakelogin", "recsh" or "sh" (a leading '-' allowed), this test
// binary writes what it was given (arguments, identity, session, terminal
// modes, environment) to a record file and exits before any test runs. The
// file is $KXT_RECORD, else $HOME/record; it is complete once it holds the
// line "end=1".
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

// Decides, while the program's globals are being initialized, whether this process is a recorder
// or an ordinary test run. The arguments come from /proc, the first one selects the role, and a
// recorder leaves with record's result as its exit status. record gathers everything in one string
// before it touches the file, so a reader finds either no new record or a whole one.
extern char** environ;

namespace {

// No argc or argv is at hand before main. Each argument ends in a zero byte, so empty ones
// survive: "sh\0\0-c\0" gives "sh", "" and "-c". An unreadable file gives an empty list, and the
// test binary runs normally.
std::vector<std::string> own_arguments()
{
    std::vector<std::string> args;
    FILE* fp = std::fopen("/proc/self/cmdline", "r");
    if (!fp)
        return args;
    std::string arg;
    for (int c; (c = std::getc(fp)) != EOF;) {
        if (c) {
            arg += static_cast<char>(c);
        } else {
            args.push_back(arg);
            arg.clear();
        }
    }
    std::fclose(fp);
    return args;
}

bool is_recorder(const std::string& arg0)
{
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name.
    std::string base = arg0.substr(arg0.rfind('/') + 1);
    if (!base.empty() && base[0] == '-')
        base.erase(0, 1);
    return base == "fakelogin" || base == "recsh" || base == "sh";
}

// Returns the exit status: 120 with nowhere to write, 121 if the file cannot be opened, 122 if
// writing or renaming fails.
int record(const std::vector<std::string>& args)
{
    std::string path;
    if (const char* p = std::getenv("KXT_RECORD"))
        path = p;
    else if (const char* home = std::getenv("HOME"))
        path = std::string(home) + "/record";
    else
        return 120;
    std::string text;
    auto put = [&](const std::string& key, const std::string& value) { text += key + "=" + value + "\n"; };
    auto num = [](long v) { return std::to_string(v); };
    auto hex = [](unsigned long v) {
        char b[32];
        std::snprintf(b, sizeof b, "%#lx", v);
        return std::string(b);
    };

    put("argc", num(static_cast<long>(args.size())));
    for (size_t i = 0; i < args.size(); ++i)
        put("argv" + num(static_cast<long>(i)), args[i]);
    put("uid", num(getuid()));
    put("euid", num(geteuid()));
    put("gid", num(getgid()));
    put("egid", num(getegid()));
    gid_t groups[64];
    int n = getgroups(64, groups);
    // getgroups gives -1 on failure, also for more than 64 groups; the list is then empty. Sorting
    // makes it independent of the kernel's order.
    std::vector<long> sorted(groups, groups + std::max(n, 0));
    std::sort(sorted.begin(), sorted.end());
    std::string list;
    for (long g : sorted)
        list += (list.empty() ? "" : ",") + num(g);
    put("groups", list);
    char cwd[4096];
    put("cwd", getcwd(cwd, sizeof cwd) ? cwd : "?");

    put("pid", num(getpid()));
    put("sid", num(getsid(0)));
    put("pgrp", num(getpgrp()));
    put("foreground", num(tcgetpgrp(0)));
    const char* tty = ttyname(0);
    put("tty", tty ? tty : "none");
    struct stat st;
    if (tty && stat(tty, &st) == 0) {
        put("tty_owner", num(st.st_uid));
        char mode[16];
        std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
        put("tty_mode", mode);
    }
    struct termios t;
    // With no terminal on descriptor 0 these keys are absent. Control characters are decimal:
    // Ctrl-C is 3.
    if (tcgetattr(0, &t) == 0) {
        put("iflag", hex(t.c_iflag));
        put("oflag", hex(t.c_oflag));
        put("cflag", hex(t.c_cflag));
        put("lflag", hex(t.c_lflag));
        put("speed", num(static_cast<long>(cfgetospeed(&t))));
        put("erase", num(t.c_cc[VERASE]));
        put("kill", num(t.c_cc[VKILL]));
        put("intr", num(t.c_cc[VINTR]));
        put("quit", num(t.c_cc[VQUIT]));
        put("eof", num(t.c_cc[VEOF]));
        put("eol", num(t.c_cc[VEOL]));
    }
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.push_back(*e);
    std::sort(env.begin(), env.end());
    // Splits at the first "=", so "A=b=c" becomes "env.A=b=c".
    for (const auto& e : env)
        put("env." + e.substr(0, e.find('=')), e.substr(e.find('=') + 1));
    put("end", "1");

    // Whole or not at all: the test waits for the last line.
    std::string partial = path + ".part";
    FILE* fp = std::fopen(partial.c_str(), "w");
    if (!fp)
        return 121;
    bool ok = std::fwrite(text.data(), 1, text.size(), fp) == text.size();
    // fclose stands first so that it runs even after a short write; buffered data may fail only
    // there.
    ok = std::fclose(fp) == 0 && ok;
    if (!ok || std::rename(partial.c_str(), path.c_str()) != 0)
        return 122;
    return 0;
}

const int started = [] {
    std::vector<std::string> args = own_arguments();
    if (args.empty() || !is_recorder(args[0]))
        return 0;
    // _exit keeps main, and so the tests, from starting, and runs no exit handlers.
    _exit(record(args));
}();

} // namespace
