/*
 * Supplies the NFS servers that tests talk to: a real nfs-ganesha with its rpcbind, and a scripted
 * peer that answers portmapper and mount calls as a Script tells it. Both run in processes of
 * their own inside a network namespace. Their constructors wait for a line in a log and leave the
 * reason in why_ when it does not come. The scripted peer reads a call with In, builds its answer
 * with Out and logs what was asked, and Scripted::log returns that record. mnt3_handle is a small
 * client that asks a server for the handle of a path.
 */
#include "nfs_peers.h"

#include "toolkit.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace nfst {
namespace {

// Has to stay above lib_path, which is built from it: within one source file such objects are
// initialized in the order they are written.
const std::string peers = KX_PEERS;
// Goes into LD_LIBRARY_PATH in start, because the unpacked programs bring libraries that lie
// outside the loader's own folders.
const std::string lib_path = peers + "/usr/lib/ganesha:" + peers + "/usr/lib/x86_64-linux-gnu:" + peers +
    "/usr/lib/x86_64-linux-gnu/libnfsidmap";

constexpr uint32_t portmapper_program = 100000;
constexpr uint32_t mount_program = 100005;
constexpr uint32_t nfs_program = 100003;
// Written into ganesha's configuration, so the mount service has a known port.
constexpr uint16_t ganesha_mount_port = 20048;

// ---- XDR, written out by hand (the peer must be able to say anything) -------

struct Out {
    std::string bytes;
    void u32(uint32_t v)
    {
        // XDR numbers are four bytes with the high byte first.
        uint32_t n = htonl(v);
        bytes.append(reinterpret_cast<const char*>(&n), 4);
    }
    // With counted false the length is left out, as XDR does for data whose size both sides know.
    // The padding is added either way.
    void opaque(const std::string& data, bool counted = true)
    {
        if (counted)
            u32(static_cast<uint32_t>(data.size()));
        bytes += data;
        // Fills up to a multiple of four: 5 bytes get 3 zeros and 8 bytes get none. The outer
        // remainder is what keeps a full multiple from getting four more.
        bytes.append((4 - data.size() % 4) % 4, '\0');
    }
};

// Reads a message from front to back. A read past the end clears ok and nothing sets it again, so
// a caller can take a whole header and check once. It refers to the caller's string, which has to
// outlive it.
struct In {
    const std::string& bytes;
    size_t at = 0;
    bool ok = true;
    uint32_t u32()
    {
        if (at + 4 > bytes.size()) {
            ok = false;
            return 0;
        }
        uint32_t n;
        std::memcpy(&n, bytes.data() + at, 4);
        at += 4;
        return ntohl(n);
    }
    std::string opaque(size_t fixed = SIZE_MAX)
    {
        // SIZE_MAX stands for "no fixed size given"; the length is then the next word of the
        // message.
        size_t length = fixed == SIZE_MAX ? u32() : fixed;
        // ok is looked at as well, because a length that could not be read comes back as 0 and
        // would pass for empty data.
        if (!ok || at + length > bytes.size()) {
            ok = false;
            return "";
        }
        std::string data = bytes.substr(at, length);
        // Steps over the padding without asking for it to be there. If it is missing, at lies
        // beyond the end and the next read fails its own check.
        at += length + (4 - length % 4) % 4;
        return data;
    }
};

// Six words that open each reply. With accept_stat 0 the results follow; with 1 the header is the
// whole answer.
std::string reply_header(uint32_t xid, uint32_t accept_stat = 0)
{
    Out o;
    o.u32(xid);
    o.u32(1); // reply
    o.u32(0); // accepted
    o.u32(0); // verifier: none
    // The length of the verifier's body, which is empty.
    o.u32(0);
    o.u32(accept_stat);
    return o.bytes;
}

// Moves the caller for good, so both users call it in a forked child and the test process stays in
// its own namespace.
bool join_netns(const std::string& netns)
{
    int fd = open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

// Each line is opened, written and closed by itself, without a buffer. The test can therefore read
// the log while the peer runs, and nothing is lost when the peer is killed.
void append(const std::string& path, const std::string& line)
{
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (write(fd, line.data(), line.size()) < 0) { }
    close(fd);
}

// ---- the scripted peer -------------------------------------------------------

class Peer {
public:
    Peer(const Script& script, std::string log)
        : script_(script)
        , log_(std::move(log))
    {
    }

    // One call's answer ("" for none); the call goes into the log.
    std::string answer(const std::string& call, const char* transport, uint16_t port)
    {
        In in{call};
        // Separate declarators are evaluated from left to right, so the words are taken in the
        // order in which they were sent.
        uint32_t xid = in.u32(), type = in.u32(), rpcvers = in.u32();
        uint32_t prog = in.u32(), vers = in.u32(), proc = in.u32();
        uint32_t flavour = in.u32();
        std::string cred = in.opaque();
        // The verifier, a flavour and a body, is read only to reach the arguments behind it.
        in.u32();
        in.opaque();
        // A cut header, a message that is not a call and an RPC version other than 2 get no
        // answer, and nothing is logged.
        if (!in.ok || type != 0 || rpcvers != 2)
            return "";
        // Flavour 1 is AUTH_SYS, whose body names a user, so user 1000 is logged as uid=1000. For
        // the others only the flavour's number is noted.
        std::string who = flavour == 1 ? " uid=" + std::to_string(uid_of(cred)) : " auth=" + std::to_string(flavour);
        std::string line = std::string(transport) + " " + std::to_string(port) + ": ";
        if (prog == portmapper_program && proc == 4) {
            append(log_, line + "pmap dump\n");
            Out o;
            o.bytes = reply_header(xid);
            for (const Registration& r : script_.registrations) {
                // In an XDR list a 1 announces each entry and a 0 ends it. Without registrations
                // the answer is that 0 alone.
                o.u32(1);
                o.u32(r.prog);
                o.u32(r.vers);
                o.u32(r.prot);
                o.u32(r.port);
            }
            o.u32(0);
            return o.bytes;
        }
        if (prog == portmapper_program && proc == 3) {
            uint32_t p = in.u32(), v = in.u32(), prot = in.u32();
            append(log_,
                   line + "pmap getport " + std::to_string(p) + " v" + std::to_string(v) + " " +
                       (prot == IPPROTO_TCP ? "tcp" : "udp") + "\n");
            Out o;
            o.bytes = reply_header(xid);
            // Port 0 means "not registered". Only the NFS program is found this way, whatever the
            // list of registrations says.
            o.u32(p == nfs_program ? script_.nfs_port : 0);
            return o.bytes;
        }
        if (prog == mount_program && proc == 1) {
            std::string path = in.opaque();
            append(log_, line + "mnt v" + std::to_string(vers) + who + " " + path + "\n");
            const MountReply& m = script_.reply;
            Out o;
            o.bytes = reply_header(xid);
            // A nonzero status ends the reply, as no handle follows a refusal.
            o.u32(m.status);
            if (m.status != 0)
                return o.bytes;
            // Before version 3 a handle is exactly 32 bytes without a count, so a longer one is
            // cut and a shorter one is filled with zeros.
            if (vers < 3) {
                std::string handle = m.handle.substr(0, 32);
                handle.resize(32, '\0');
                o.opaque(handle, false);
                return o.bytes;
            }
            o.opaque(m.handle);
            // The count and the number of flavours sent are separate in the script, so a reply may
            // promise more than it holds, say 4 with only 1 behind it.
            o.u32(m.flavour_count);
            // The first is 1, AUTH_SYS, and the next are 390001, 390002 and so on.
            for (uint32_t i = 0; i < m.flavours_sent; ++i)
                o.u32(i == 0 ? 1 : 390000 + i);
            return o.bytes;
        }
        append(log_,
               line + "prog " + std::to_string(prog) + " v" + std::to_string(vers) + " proc " + std::to_string(proc) +
                   "\n");
        return reply_header(xid, 1); // program unavailable
    }

private:
    // The body begins with a stamp and the machine's name; both are read to get to the user behind
    // them.
    static uint32_t uid_of(const std::string& cred)
    {
        In in{cred};
        in.u32();
        in.opaque();
        return in.u32();
    }

    // Held by reference, so the script has to outlive the peer. serve never returns, which keeps
    // its own parameter alive long enough.
    const Script& script_;
    std::string log_;
};

int bound(int type, const std::string& address, uint16_t port)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets a new peer take a port on which connections of an earlier one are still timing out.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &sin.sin_addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0)
        return -1;
    // Only a stream socket listens; a datagram socket is ready once it is bound.
    if (type == SOCK_STREAM && listen(fd, 8) != 0)
        return -1;
    return fd;
}

// A TCP connection's bytes until a whole record is there.
bool whole_record(const std::string& buffer, std::string* record, size_t* used)
{
    std::string data;
    size_t at = 0;
    for (;;) {
        // False means "wait for more bytes". Nothing has been taken from the buffer, so the next
        // call starts again at its front.
        if (buffer.size() < at + 4)
            return false;
        uint32_t mark;
        std::memcpy(&mark, buffer.data() + at, 4);
        mark = ntohl(mark);
        // The top bit of a mark flags the last fragment and the other 31 bits are its length:
        // 0x80000028 is a last fragment of 40 bytes.
        size_t length = mark & 0x7fffffff;
        if (buffer.size() < at + 4 + length)
            return false;
        data += buffer.substr(at + 4, length);
        at += 4 + length;
        // The record is the fragments without their marks, while used counts the marks too.
        // Fragments of 4 and 6 bytes give a record of 10 and a used of 18.
        if (mark & 0x80000000) {
            *record = data;
            *used = at;
            return true;
        }
    }
}

// A reply goes out as one fragment, so the last-fragment bit is always set.
std::string marked(const std::string& record)
{
    Out o;
    o.u32(0x80000000u | static_cast<uint32_t>(record.size()));
    return o.bytes + record;
}

// The peer's life: bounded, and over when the test goes.
[[noreturn]] void serve(const Script& script, const std::string& log)
{
    Peer peer(script, log);
    struct Listener {
        int fd;
        int type;
        uint16_t port;
    };
    std::vector<Listener> listeners;
    std::vector<uint16_t> ports = script.mount_ports;
    // The portmapper's port is served whatever the script lists.
    ports.insert(ports.begin(), 111);
    for (uint16_t port : ports) {
        // Each port is opened for UDP and for TCP, so two mount ports make six listeners with 111
        // included.
        for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
            int fd = bound(type, script.address, port);
            if (fd < 0) {
                // The constructor of Scripted copies the log into why_ when "ready" does not come,
                // so this line reaches the test.
                append(log, "cannot bind " + std::to_string(port) + ": " + std::strerror(errno) + "\n");
                _exit(1);
            }
            listeners.push_back({fd, type, port});
        }
    }
    struct Connection {
        int fd;
        uint16_t port;
        std::string buffer;
    };
    std::vector<Connection> connections;
    // Must come after the last bind: the constructor waits for this line, and log() returns only
    // what follows it.
    append(log, "ready\n");
    long end = kxt::now_ms() + 120000;
    while (kxt::now_ms() < end) {
        // Built anew each turn with the listeners first, so connection i is found at
        // listeners.size() + i.
        std::vector<pollfd> fds;
        for (const Listener& l : listeners)
            fds.push_back({l.fd, POLLIN, 0});
        for (const Connection& c : connections)
            fds.push_back({c.fd, POLLIN, 0});
        // The wait ends after 200 ms even without traffic, so that the deadline is looked at
        // again.
        if (poll(fds.data(), fds.size(), 200) <= 0)
            continue;
        size_t polled = connections.size(); // those accepted now wait for the next turn
        char buf[65536];
        for (size_t i = 0; i < listeners.size(); ++i) {
            if (!fds[i].revents)
                continue;
            const Listener& l = listeners[i];
            if (l.type == SOCK_STREAM) {
                int fd = accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0)
                    connections.push_back({fd, l.port, ""});
                continue;
            }
            sockaddr_in from{};
            socklen_t length = sizeof from;
            // A datagram is one whole call and has no record mark. The sender's address is kept
            // for the reply.
            ssize_t n = recvfrom(l.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n <= 0)
                continue;
            std::string reply = peer.answer(std::string(buf, static_cast<size_t>(n)), "udp", l.port);
            if (!reply.empty())
                sendto(l.fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
        }
        for (size_t i = 0; i < polled; ++i) {
            if (!fds[listeners.size() + i].revents)
                continue;
            Connection& c = connections[i];
            ssize_t n = read(c.fd, buf, sizeof buf);
            // The other side has closed, or the read failed. The entry is only marked here and
            // removed after the loop, because erasing it now would shift the later ones away from
            // their places in fds.
            if (n <= 0) {
                close(c.fd);
                c.fd = -1;
                continue;
            }
            c.buffer.append(buf, static_cast<size_t>(n));
            std::string record;
            size_t used;
            // One read may bring several records or part of one. Each whole record is answered,
            // and the rest stays for a later turn.
            while (whole_record(c.buffer, &record, &used)) {
                c.buffer.erase(0, used);
                std::string reply = peer.answer(record, "tcp", c.port);
                if (!reply.empty()) {
                    std::string out = marked(reply);
                    if (write(c.fd, out.data(), out.size()) < 0) { }
                }
            }
        }
        std::erase_if(connections, [](const Connection& c) { return c.fd < 0; });
    }
    // Ends the forked child without running the exit handlers it inherited from the test process.
    _exit(0);
}

// ---- the real server ---------------------------------------------------------

std::string ganesha_config(const std::string& dir, const std::string& exported)
{
    // Recovery data and the idmap file are pointed into the test's own folder. The ports are
    // fixed, and only version 3 is served.
    return "NFS_CORE_PARAM {\n"
           "    Plugins_Dir = " +
        peers +
        "/usr/lib/x86_64-linux-gnu/ganesha;\n"
        "    NFS_Protocols = 3;\n"
        "    MNT_Port = " +
        std::to_string(ganesha_mount_port) +
        ";\n"
        "    NFS_Port = 2049;\n"
        "    Enable_NLM = false;\n"
        "    Enable_RQUOTA = false;\n"
        "}\n"
        "NFSV4 { IdmapConf = " +
        dir + "/idmapd.conf; RecoveryBackend = fs; RecoveryRoot = " + dir +
        "/recovery; Graceless = true; }\n"
        "EXPORT {\n"
        "    Export_Id = 1;\n"
        "    Path = " +
        exported +
        ";\n"
        "    Pseudo = /export;\n"
        "    Access_Type = RW;\n"
        "    Squash = No_Root_Squash;\n"
        "    Protocols = 3;\n"
        "    Transports = UDP, TCP;\n"
        "    SecType = sys;\n"
        "    FSAL { Name = VFS; }\n"
        "}\n"
        "LOG { Default_Log_Level = EVENT; }\n";
}

// Starts a program in the background and returns its process id. Standard output and error share
// one file, so a failure at start can be read back later.
pid_t start(const std::vector<std::string>& argv, const std::string& output)
{
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        setenv("LD_LIBRARY_PATH", lib_path.c_str(), 1);
        std::vector<char*> args;
        // The pointers refer to the strings in argv, which stay alive in the child until execv
        // replaces it. execv needs the null at the end.
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only when execv failed.
        _exit(127);
    }
    return pid;
}

// Tests the loopback of the namespace the caller is in. A connection that succeeds shows that
// something listens, and it is closed at once.
bool port_open(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
    close(fd);
    return ok;
}

} // namespace

// An empty string means that the peers can be used; otherwise it is the reason why not.
std::string unavailable()
{
    std::string why = kxt::netns_unavailable();
    if (!why.empty())
        return why;
#if !KX_NFS
    return "NFS is not in this build";
#endif
    if (access((peers + "/usr/bin/ganesha.nfsd").c_str(), X_OK) != 0 || access((peers + "/sbin/rpcbind").c_str(), X_OK))
        return "nfs-ganesha and rpcbind are not unpacked into " + peers + " (scripts/deps.sh)";
    return "";
}

Ganesha::Ganesha(const std::string& netns)
{
    std::string dir = dir_.path();
    exported_ = dir_.dir("export");
    dir_.dir("recovery");
    kxt::write_file(exported_ + "/file", "exported\n");
    std::string conf = dir_.file("ganesha.conf", ganesha_config(dir, exported_));
    dir_.file("idmapd.conf", "[General]\nDomain = localdomain\n[Translation]\nMethod = nsswitch\n");
    // rpcbind runs as _rpc, which the host may lack.
    std::string passwd = dir_.file("passwd", kxt::read_file("/etc/passwd") + "_rpc:x:65534:65534::/run:/bin/false\n");
    std::string log = dir + "/ganesha.log", rpcbind_log = dir + "/rpcbind.log";

    box_ = std::make_unique<kxt::Sandbox>(netns);
    // The paths are captured by copy. The mounts are made private before anything is mounted, or
    // the new /run and /etc/passwd could spread to the host's mount namespace.
    box_->start([=] {
        // rpcbind keeps its state under /run: a private one.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 ||
            mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
            return 120;
        pid_t rpcbind = start({peers + "/sbin/rpcbind", "-f", "-w"}, rpcbind_log);
        // ganesha registers its services with rpcbind when it starts, so port 111 has to answer
        // first.
        if (!kxt::wait_until([] { return port_open(111); }, 10000))
            return 121;
        // -F keeps ganesha in the foreground, so the waitpid below holds this body until the
        // server ends.
        pid_t ganesha = start({peers + "/usr/bin/ganesha.nfsd", "-F", "-f", conf, "-L", log, "-p", dir + "/pid"}, log);
        int st;
        waitpid(ganesha, &st, 0);
        // rpcbind is stopped and reaped only after ganesha has gone.
        kill(rpcbind, SIGTERM);
        waitpid(rpcbind, &st, 0);
        return 0;
    });
    // A failed start does not throw. The reason goes into why_, with both logs, since either
    // program may be the cause.
    if (!kxt::wait_for_text(log, "NFS SERVER INITIALIZED", 20000))
        why_ = "nfs-ganesha did not start:\n" + kxt::read_file(rpcbind_log) + kxt::read_file(log);
}

Ganesha::~Ganesha() = default;

Scripted::Scripted(const std::string& netns, const Script& script)
{
    std::string log = dir_.path() + "/log";
    // Output still waiting in stdio would otherwise be copied into the child by fork.
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        // The peer dies with its parent, even when the test ends without running the destructor.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (!join_netns(netns))
            _exit(1);
        // Does not return, so the child cannot run on into the parent's wait below.
        serve(script, log);
    }
    if (!kxt::wait_for_text(log, "ready\n", 5000))
        why_ = "the scripted peer did not start: " + kxt::read_file(log);
}

Scripted::~Scripted()
{
    // The check matters after a failed fork: kill with -1 would signal every process the test is
    // allowed to reach.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        // Reaps the child, so no zombie stays behind.
        waitpid(pid_, nullptr, 0);
    }
}

std::string Scripted::log() const
{
    std::string text = kxt::read_file(dir_.path() + "/log");
    // Skips the line "ready", whose length with its newline is 6, so what is left starts with the
    // first call.
    return text.substr(text.find("ready\n") + 6);
}

// Asks for the handle over UDP with mount version 3 and returns an empty string when that fails.
// The call is made in a child, because joining the namespace would move the test itself, and the
// handle comes back through a pipe.
std::string mnt3_handle(const std::string& netns, const std::string& server, uint16_t port, const std::string& path)
{
    int result[2];
    if (pipe(result) != 0)
        return "";
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(result[0]);
        if (!join_netns(netns))
            _exit(1);
        Out call;
        call.u32(0x4b580001); // xid
        call.u32(0);          // call
        // The RPC version, the one that Peer::answer also insists on.
        call.u32(2);
        call.u32(mount_program);
        call.u32(3);
        call.u32(1); // MNT
        Out cred;
        // The body of AUTH_SYS: a stamp, the machine's name, user 0, group 0 and no further
        // groups.
        cred.u32(0);
        cred.opaque("test");
        cred.u32(0);
        cred.u32(0);
        cred.u32(0);
        call.u32(1); // AUTH_SYS
        call.opaque(cred.bytes);
        // An empty verifier, flavour and length.
        call.u32(0);
        call.u32(0);
        call.opaque(path);
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        inet_pton(AF_INET, server.c_str(), &sin.sin_addr);
        sendto(fd, call.bytes.data(), call.bytes.size(), 0, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
        pollfd p{fd, POLLIN, 0};
        // The call is sent once, so a lost datagram ends here after 5 seconds, and the parent gets
        // an empty handle.
        if (poll(&p, 1, 5000) != 1)
            _exit(2);
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        std::string reply(buf, n > 0 ? static_cast<size_t>(n) : 0);
        In in{reply};
        for (int i = 0; i < 6; ++i)
            in.u32(); // xid, reply, accepted, verifier, accept_stat
        uint32_t status = in.u32();
        std::string handle = in.opaque();
        // The handle is passed on only when the whole reply could be read and the server granted
        // the mount.
        if (in.ok && status == 0 && write(result[1], handle.data(), handle.size()) < 0)
            _exit(3);
        _exit(0);
    }
    // The parent's copy of the write end must be closed, or the loop below would not see the end
    // of the pipe after the child exits.
    close(result[1]);
    std::string handle;
    char buf[256];
    ssize_t n;
    while ((n = read(result[0], buf, sizeof buf)) > 0)
        handle.append(buf, static_cast<size_t>(n));
    close(result[0]);
    waitpid(pid, nullptr, 0);
    return handle;
}

} // namespace nfst
