// The getty and login world: see login_sandbox.h.
#include "login_sandbox.h"

#include "toolkit.h"

#include <cerrno>
#include <crypt.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lgt {
namespace {

// Device nodes of the host that the world's /dev shows.
constexpr const char* devices[] = {"null", "zero", "tty", "urandom"};

// One row of the table from which the constructor derives the passwd, shadow and group rows and
// the home folder. id serves as both user id and group id.
struct Account {
    const char* name;
    int id;
    const char* password_field; // "x": the hash is in shadow
    // "root" and "alice" are markers the constructor replaces with a fresh hash; other text, such
    // as "*0", goes into shadow as it stands.
    const char* shadow;         // shadow hash; "" for none
    bool recorder_shell;
};

std::string self_path()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    // readlink writes no terminating null, so the string below is built from the returned length.
    if (n <= 0)
        throw std::runtime_error("cannot find the test binary");
    return std::string(buf, static_cast<size_t>(n));
}

void must(bool ok, const std::string& what)
{
    if (!ok)
        throw std::runtime_error(what + ": " + std::strerror(errno));
}

} // namespace

std::string yescrypt(const std::string& password)
{
    // A null salt source makes libcrypt draw its own random bytes, and a count of 0 takes the
    // default cost, so the same password hashes differently on each call.
    const char* setting = crypt_gensalt("$y$", 0, nullptr, 0);
    // crypt may report failure with a text beginning with "*" instead of null, hence both checks.
    // Its result lies in storage the library reuses; returning a std::string copies it.
    const char* hash = setting ? crypt(password.c_str(), setting) : nullptr;
    if (!hash || hash[0] == '*')
        throw std::runtime_error("cannot make a yescrypt hash");
    return hash;
}

// A missing key gives a visible text, so a failed comparison names the key. flags() and number()
// turn that text into 0.
std::string Record::operator[](const std::string& key) const
{
    auto it = fields.find(key);
    return it == fields.end() ? "<missing " + key + ">" : it->second;
}

unsigned long Record::flags(const std::string& key) const { return std::strtoul((*this)[key].c_str(), nullptr, 16); }

long Record::number(const std::string& key) const { return std::strtol((*this)[key].c_str(), nullptr, 10); }

// The names come out sorted because the map is ordered by key: "env.HOME" and "env.TERM" give
// "HOME", "TERM".
std::vector<std::string> Record::environment_names() const
{
    std::vector<std::string> names;
    for (const auto& [key, value] : fields)
        if (key.compare(0, 4, "env.") == 0)
            names.push_back(key.substr(4));
    return names;
}

World::World()
{
    root_ = dir_.path();
    // Users other than root reach their homes and shells through it.
    must(chmod(root_.c_str(), 0755) == 0, "chmod " + root_);
    bin_ = dir_.dir("bin");
    std::string self = self_path();
    for (const char* name : {"fakelogin", "recsh"})
        must(symlink(self.c_str(), (bin_ + "/" + name).c_str()) == 0, "symlink");

    dir_.dir("etc");
    dir_.dir("dev/pts");
    // A bind mount needs an existing target, so plain files stand where start() mounts the device
    // nodes.
    for (const char* d : devices)
        dir_.file(std::string("dev/") + d);

    // The accounts differ on purpose: bob has an empty password, carol a valid hash locked by "!",
    // dave no shell, and erin a shadow text that is no hash.
    const Account accounts[] = {
        {"root", 0, "x", "root", true}, {"alice", 1000, "x", "alice", true}, {"bob", 1001, "", "", true},
        {"carol", 1002, "!", "", true}, {"dave", 1003, "", "", false},       {"erin", 1004, "x", "*0", true},
    };
    std::string passwd, shadow, group = "root:x:0:\n";
    for (const auto& a : accounts) {
        std::string home = dir_.dir("home/" + std::string(a.name));
        // The recorder runs under the account's id and leaves its record in the home, so the
        // account must own that folder.
        must(chown(home.c_str(), static_cast<uid_t>(a.id), static_cast<gid_t>(a.id)) == 0, "chown " + home);
        std::string field = a.password_field;
        std::string hash = a.shadow;
        if (hash == "root")
            hash = yescrypt(root_password);
        else if (hash == "alice")
            hash = yescrypt(alice_password);
        if (field == "!")
            field += yescrypt(carol_password);
        // For bob this gives "bob::1001:1001:bob:HOME:BIN/recsh", with the real folders for HOME
        // and BIN; dave's row ends in an empty shell field.
        passwd += std::string(a.name) + ":" + field + ":" + std::to_string(a.id) + ":" + std::to_string(a.id) + ":" +
            a.name + ":" + home + ":" + (a.recorder_shell ? bin_ + "/recsh" : "") + "\n";
        if (field == "x")
            shadow += std::string(a.name) + ":" + hash + ":19000:0:99999:7:::\n";
        if (a.id != 0)
            group += std::string(a.name) + ":x:" + std::to_string(a.id) + ":\n";
    }
    group += "staff:x:50:alice\n";
    etc("passwd", passwd);
    etc("shadow", shadow);
    etc("group", group);
    etc("nsswitch.conf", "passwd: files\ngroup: files\nshadow: files\nhosts: files\n");

    // O_NOCTTY keeps the test itself from gaining this terminal. Holding the slave open until the
    // destructor lets the master still be read after the command has closed its own descriptors.
    int fd = open(pty_.slave_name().c_str(), O_RDWR | O_NOCTTY);
    must(fd >= 0, "open " + pty_.slave_name());
    slave_ = fd;

    log_fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    must(log_fd_ >= 0, "socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string log_path = root_ + "/dev/log";
    // The strict comparison leaves room for the terminating null that the copy below includes.
    must(log_path.size() < sizeof addr.sun_path, "log socket path too long");
    std::memcpy(addr.sun_path, log_path.c_str(), log_path.size() + 1);
    must(bind(log_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind " + log_path);
    // Sending to a Unix socket needs write permission on its file, so processes without root
    // rights can log too.
    must(chmod(log_path.c_str(), 0666) == 0, "chmod " + log_path);
}

// Destroying a thread that is still joinable ends the program, so the command is killed and the
// runner joined before any member goes.
World::~World()
{
    if (runner_.joinable())
        kill_and_finish();
    if (slave_ >= 0)
        close(slave_);
    if (log_fd_ >= 0)
        close(log_fd_);
}

std::string World::path(const std::string& inside) const { return root_ + inside; }

void World::etc(const std::string& name, const std::string& content) const { dir_.file("etc/" + name, content); }

void World::remove_etc(const std::string& name) const { unlink((root_ + "/etc/" + name).c_str()); }

std::string World::line() const { return pty_.slave_name().substr(std::strlen("/dev/")); }

std::string World::home(const std::string& user) const { return root_ + "/home/" + user; }

void World::start(const std::vector<std::string>& argv, Line line, int real_uid, const std::vector<std::string>& env,
                  int timeout_ms)
{
    kxt::SandboxSpec spec;
    spec.uts = true;
    spec.timeout_ms = timeout_ms;
    // A folder bound over /dev carries none of the mounts inside it: the
    // ptys and nodes are bound into the folder first, then again from
    // there over the world's own.
    std::vector<std::string> shown;
    if (!hide_ptys_)
        shown.push_back("pts");
    for (const char* d : devices)
        shown.push_back(d);
    // For "null" the binds are, in order, host /dev/null onto the folder's dev/null, the folder
    // over /dev, then the folder's dev/null onto /dev/null.
    for (const auto& d : shown)
        spec.binds.push_back({"/dev/" + d, root_ + "/dev/" + d});
    spec.binds.push_back({root_ + "/dev", "/dev"});
    for (const auto& d : shown)
        spec.binds.push_back({root_ + "/dev/" + d, "/dev/" + d});
    spec.binds.push_back({root_ + "/etc", "/etc"});
    if (recorder_as_sh_)
        spec.binds.push_back({bin_ + "/recsh", "/bin/sh"});

    int pids[2];
    if (pipe2(pids, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    int slave = slave_;
    std::string slave_name = pty_.slave_name();
    std::string program = argv.at(0).find('/') == std::string::npos ? kxt::link(argv[0]) : argv[0];
    // sandbox_call returns when the command has ended, so it runs on a thread while the test
    // drives the pty. The thread writes result_, which may be read only after a join; start()
    // itself sets pid_ from the pipe.
    runner_ = std::thread([this, spec, argv, program, line, real_uid, env, slave, slave_name, pids] {
        result_ = kxt::sandbox_call(spec, [&]() -> int {
            sethostname("kxtest", 6);
            setdomainname("kxdomain", 8);
            pid_t child = fork();
            if (child == 0) {
                int fd = slave;
                if (line == Line::read_only)
                    fd = open(slave_name.c_str(), O_RDONLY | O_NOCTTY);
                else if (line == Line::none)
                    fd = open("/dev/null", O_RDONLY);
                if (line == Line::controlling) {
                    // Only a session leader without a controlling terminal can take one, so
                    // setsid() must come before TIOCSCTTY.
                    setsid();
                    ioctl(fd, TIOCSCTTY, 0);
                    dup2(fd, 1);
                    dup2(fd, 2);
                }
                // Descriptors 1 and 2 are replaced only for Line::controlling; otherwise output
                // stays with the sandbox and shows up in its result.
                dup2(fd, 0);
                if (slave > 2)
                    close(slave);
                if (fd > 2)
                    close(fd);
                // Blocked and ignored signals survive exec, so both are reset here; otherwise the
                // command would inherit the settings of the test process.
                sigset_t all;
                sigfillset(&all);
                sigprocmask(SIG_UNBLOCK, &all, nullptr);
                for (int s = 1; s < NSIG; ++s)
                    signal(s, SIG_DFL);
                for (const auto& e : env)
                    putenv(const_cast<char*>(e.c_str()));
                // Real id 1000 with effective and saved id 0 is the state of a set-user-ID root
                // program started by user 1000. Status 126 marks a failure here, 127 a failed
                // exec.
                if (real_uid >= 0 && setresuid(static_cast<uid_t>(real_uid), 0, 0) != 0)
                    _exit(126);
                std::vector<char*> args;
                for (const auto& a : argv)
                    args.push_back(const_cast<char*>(a.c_str()));
                args.push_back(nullptr);
                execv(program.c_str(), args.data());
                _exit(127);
            }
            close(pids[0]);
            ssize_t put = write(pids[1], &child, sizeof child);
            (void)put;
            close(pids[1]);
            int ws = 0;
            while (waitpid(child, &ws, 0) < 0 && errno == EINTR) { }
            return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        });
        // Closing the write end wakes the poll in start() with end-of-file when no process id was
        // sent, instead of letting it run its full 20 seconds.
        close(pids[1]);
    });
    // Until the command's process id arrives, or the runner gave up.
    pollfd p{pids[0], POLLIN, 0};
    if (poll(&p, 1, 20000) > 0) {
        pid_t pid = -1;
        if (read(pids[0], &pid, sizeof pid) == sizeof pid)
            pid_ = pid;
    }
    close(pids[0]);
    // The join comes first because the runner may still be writing result_.
    if (pid_ < 0) {
        runner_.join();
        refused_ = result_.refused.empty() ? "the command did not start" : result_.refused;
    }
}

bool World::read_more(int timeout_ms)
{
    pollfd p{pty_.master(), POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return false;
    char buf[4096];
    ssize_t n = read(pty_.master(), buf, sizeof buf);
    if (n <= 0)
        return false;
    unread_.append(buf, static_cast<size_t>(n));
    return true;
}

// The deadline covers all reads together, and the search runs over everything unread, so text
// split between two reads is found. With "abc login: xyz" waiting, expecting "login: " returns
// "abc login: " and keeps "xyz".
std::string World::expect(const std::string& text, int timeout_ms)
{
    long deadline = kxt::now_ms() + timeout_ms;
    size_t at;
    while ((at = unread_.find(text)) == std::string::npos) {
        long left = deadline - kxt::now_ms();
        if (left <= 0 || !read_more(static_cast<int>(left)))
            break;
    }
    size_t taken = at == std::string::npos ? unread_.size() : at + text.size();
    std::string got = unread_.substr(0, taken);
    unread_.erase(0, taken);
    return got;
}

std::string World::pending()
{
    while (read_more(0)) { }
    std::string got;
    got.swap(unread_);
    return got;
}

kxt::SandboxResult World::finish()
{
    if (runner_.joinable())
        runner_.join();
    return result_;
}

// After a join the process id may belong to another process, so no signal is sent then and the
// stored result is returned.
kxt::SandboxResult World::kill_and_finish()
{
    if (pid_ > 0 && runner_.joinable())
        ::kill(pid_, SIGKILL);
    return finish();
}

LogLine World::log(int timeout_ms)
{
    LogLine line;
    pollfd p{log_fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return line;
    char buf[2048];
    ssize_t n = recv(log_fd_, buf, sizeof buf, 0);
    if (n <= 0)
        return line;
    std::string text(buf, static_cast<size_t>(n));
    // "<PRI>" then the 16 characters of "Mmm dd hh:mm:ss ".
    size_t close_angle = text.find('>');
    // Priority 0 makes received() true, so a malformed datagram stands apart from a time-out,
    // which leaves -1. In "<35>Dec 26 17:44:40 getty: text" the angle is at 3 and the message
    // starts at 20.
    if (text.empty() || text[0] != '<' || close_angle == std::string::npos || text.size() < close_angle + 17)
        return LogLine{0, "unparsed: " + text};
    line.priority = std::atoi(text.c_str() + 1);
    line.message = text.substr(close_angle + 17);
    return line;
}

// The row "end=1" marks a finished record. After a time-out the rows present are still parsed, and
// complete() tells the two cases apart.
Record World::record(const std::string& file, int timeout_ms) const
{
    Record r;
    kxt::wait_for_text(file, "end=1\n", timeout_ms);
    std::string text = kxt::read_file(file);
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        std::string row = text.substr(at, nl - at);
        // The split is at the first "=", so "env.X=a=b" gives the value "a=b". Rows without "="
        // are skipped, and a repeated key keeps its last value.
        size_t eq = row.find('=');
        if (eq != std::string::npos)
            r.fields[row.substr(0, eq)] = row.substr(eq + 1);
        at = nl + 1;
    }
    return r;
}

} // namespace lgt
