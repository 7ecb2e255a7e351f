// The NFS mount client against Debian's NFS server and a scripted peer,
// each in a network namespace of the test's. This kernel has no NFS
// client: everything up to the mount call is real, and there the kernel
// table shows the record the kernel is given, byte for byte.
#include "applets.h"
#include "in_process.h"
#include "netns.h"
#include "nfs.h"
#include "nfs_peers.h"
#include "toolkit.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// This is a macro because GTEST_SKIP returns from the function it stands in. Inside a helper
// function it would leave only the helper, and the test would go on without its peers. The
// do/while (0) makes it one statement that takes its semicolon.
#define REQUIRE_NFS()                                                                                                  \
    do {                                                                                                               \
        std::string why_ = nfst::unavailable();                                                                        \
        if (!why_.empty())                                                                                             \
            GTEST_SKIP() << why_;                                                                                      \
    } while (0)

// ---- what the kernel would be given ------------------------------------------

// The socket the record hands over: its kind and whether its port is a
// reserved one.
std::string socket_facts(int fd)
{
    // The descriptor has meaning only in the process that holds it, so the mount hook must call
    // this while the client still has the socket open. A port of 0 (a socket not bound) counts as
    // unreserved: 1023 gives "reserved", 0 and 1024 give "unreserved".
    int type = 0;
    socklen_t length = sizeof type;
    sockaddr_in own{};
    socklen_t own_length = sizeof own;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_length) != 0)
        return "no socket";
    std::string kind = type == SOCK_STREAM ? "stream" : type == SOCK_DGRAM ? "datagram" : "other";
    return kind + (ntohs(own.sin_port) > 0 && ntohs(own.sin_port) < 1024 ? " reserved" : " unreserved");
}

// This takes the place of mount(2) in kx_kernel and answers 0, as if the kernel had mounted. A
// status of 1 in a test therefore comes from the client's preparation and not from this call. The
// order of the notes matters: traced_record() takes everything after the "fd" line as the record's
// hex, so nothing may be noted after it.
int recorded_mount(const char* source, const char* target, const char* type, unsigned long flags, const void* data)
{
    syst::note("mount %s %s %s %#lx", source, target, type, flags);
    // The client's record begins with its version, 4 (a byte of 4 first on
    // this little-endian host, where the NFS client is built); after a
    // failed preparation the data is what is left of the option text.
    const char* text = static_cast<const char*>(data);
    // Null data leaves the "mount" line alone in the trace. An empty text is still noted, as data
    // "".
    if (text && text[0] != 4)
        syst::note("data \"%s\"", text);
    if (text && text[0] == 4) {
        // The bytes are copied into a real record before its members are read, because data comes
        // as an untyped pointer that promises no alignment.
        nfs_mount_args record;
        std::memcpy(&record, data, sizeof record);
        char address[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &record.addr.sin_addr, address, sizeof address);
        // Twenty characters of the host name are enough to recognise it and keep the line short
        // when a test uses a name of hundreds. The dots tell a cut name from one of exactly
        // twenty.
        syst::note("record v%d flags=%#x rsize=%d wsize=%d timeo=%d retrans=%d ac=%d,%d,%d,%d addr=%s:%u host=%.20s%s "
                   "namlen=%d root=%u",
                   record.version, static_cast<unsigned>(record.flags), record.rsize, record.wsize, record.timeo,
                   record.retrans, record.acregmin, record.acregmax, record.acdirmin, record.acdirmax, address,
                   ntohs(record.addr.sin_port), record.hostname, std::strlen(record.hostname) > 20 ? "..." : "",
                   record.namlen, record.root_size);
        syst::note("fd %d %s", record.fd, socket_facts(record.fd).c_str());
        syst::note("%s", syst::hex(&record, sizeof record).c_str());
    }
    return 0;
}

// The clock of the retries: it moves only when the client sleeps.
time_t fake_now = 1000000;
const char* appear_path;
int appear_after;

// This keeps the contract of time(2): the value is returned, and stored as well when out is given.
// A retry time of a minute thus passes without any real waiting.
time_t fake_time(time_t* out)
{
    if (out)
        *out = fake_now;
    return fake_now;
}

// The answer 0 means that the whole pause was slept. The mount point is made inside the pause that
// brings appear_after to 0: with 3, the first two pauses leave 2 and 1 and the third makes the
// folder. Later pauses go below 0, so it is made once. A count that starts at 0 goes straight to
// -1 and makes nothing.
unsigned int fake_sleep(unsigned int seconds)
{
    syst::note("sleep %u", seconds);
    fake_now += seconds;
    if (appear_path && --appear_after == 0)
        mkdir(appear_path, 0755);
    return 0;
}

// Where the client's names are looked up: only in these files.
struct Names {
    // The text of a whole hosts file, which nfs_mount() lays over /etc/hosts. The nsswitch.conf
    // that goes with it names "files" alone, so a name missing here fails at once and no DNS
    // server is asked.
    std::string hosts;
};

// mount's main inside the namespace netns, its mount call noted instead of
// made; appears (when given) is made by that many sleeps of the retries.
syst::Call nfs_mount(const std::string& netns, const std::vector<std::string>& args, const std::string& appears = "",
                     int appears_after = 0, const Names* names = nullptr, int uid = -1)
{
    std::vector<std::string> argv{"mount"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The folder must outlast call_main, because the bind mounts below take their sources from it.
    kxt::TempDir files;
    std::string hosts = names ? files.file("hosts", names->hosts) : "";
    std::string nsswitch = files.file("nsswitch.conf", "hosts: files\n");
    // The order of the setup is fixed by privilege. Entering the network namespace and mounting
    // over /etc need root, so both come before the change of user. Each step that can fail has an
    // exit status of its own (124, 123, 122), which tells a broken setup from mount's own 0 or 1.
    return syst::call_main(mount_main, argv, [&] {
        int fd = open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || setns(fd, CLONE_NEWNET) != 0)
            _exit(124);
        close(fd);
        // The new mount namespace is made private all the way down before anything is bound. Where
        // / is shared, the bind mounts would otherwise spread back and cover the host's own
        // /etc/hosts and /etc/nsswitch.conf.
        if (names &&
            (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
             mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0))
            _exit(123);
        // The group goes first: once setuid has given up root, the process may no longer change
        // its group. The default uid of -1 leaves the caller's user as it is.
        if (uid >= 0 && (setgid(static_cast<gid_t>(uid)) != 0 || setuid(static_cast<uid_t>(uid)) != 0))
            _exit(122);
        // The hooks are set last, after the setup's own mount calls, which go to the real system.
        kx_kernel.mount = recorded_mount;
        kx_kernel.time = fake_time;
        kx_kernel.sleep = fake_sleep;
        // The string is static because fake_sleep() reads appear_path long after this lambda has
        // returned. A local string would leave that pointer dangling.
        static std::string path;
        path = appears;
        appear_path = path.empty() ? nullptr : path.c_str();
        appear_after = appears_after;
    });
}

// The trace's line that begins with start, without its newline.
std::string line_of(const std::string& trace, const std::string& start)
{
    // A match counts only at the start of a line. The first line of the trace wins when it
    // matches, otherwise the last matching line is taken. In "mount a\nfd 5 x\n" the search for
    // "fd " finds the newline before it and steps one past, which gives "fd 5 x". No match gives
    // "".
    size_t at = trace.rfind("\n" + start);
    at = trace.compare(0, start.size(), start) == 0 ? 0 : at == std::string::npos ? at : at + 1;
    return at == std::string::npos ? "" : trace.substr(at, trace.find('\n', at) - at);
}

// The record a mount of the NFS server at 127.0.0.1 should hand over.
nfs_mount_args expected_record(int fd, int flags, int timeo, const std::string& host, const std::string& handle,
                               uint16_t port = 2049)
{
    // Everything not set below stays zero, and that is part of what is tested: the tests compare
    // the hex of the whole record, so a stray value in a member the client should leave alone also
    // fails them.
    nfs_mount_args r{};
    r.version = 4;
    r.fd = fd;
    r.flags = flags;
    r.timeo = timeo;
    r.retrans = 3;
    r.acregmin = 3;
    r.acregmax = 60;
    r.acdirmin = 30;
    r.acdirmax = 60;
    r.addr.sin_family = AF_INET;
    // The port and the address are in network byte order, as in any sockaddr_in.
    r.addr.sin_port = htons(port);
    r.addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Copying one byte less than the array holds leaves its last byte zero, so even a name that
    // fills the field is terminated.
    std::strncpy(r.hostname, host.c_str(), sizeof r.hostname - 1);
    r.namlen = 255;
    // A version 3 handle has its own length and leaves old_root zero. A version 2 handle is always
    // 32 bytes and is expected twice, in old_root and in root_data, so callers must pass at least
    // 32 bytes when the flag is absent.
    if (flags & NFS_MOUNT_VER3) {
        r.root_size = static_cast<uint16_t>(handle.size());
    } else {
        std::memcpy(r.old_root, handle.data(), 32);
        r.root_size = 32;
    }
    // The handle must fit root_data, and nothing here checks it. The callers keep to 64 bytes at
    // most: the test with the real server asserts it, and the scripted ones expect a record only
    // for handles up to that size.
    std::memcpy(r.root_data, handle.data(), handle.size());
    return r;
}

// The messages with the system's text after "nfsmount failed" left out:
// errno there is whatever the RPC library left.
std::string messages(const std::string& err)
{
    // For example "mount: nfsmount failed: Connection refused\n" becomes "mount: nfsmount failed:
    // ...\n", and messages before it stay as they are. The line must end in a newline, since
    // substr throws when end is npos.
    const std::string failed = "nfsmount failed: ";
    size_t at = err.find(failed);
    if (at == std::string::npos)
        return err;
    size_t end = err.find('\n', at);
    return err.substr(0, at + failed.size()) + "..." + err.substr(end);
}

// The socket's descriptor in the trace, and the record's bytes after it.
int traced_fd(const std::string& trace)
{
    // The number starts after the three characters of "fd " and atoi stops at the next space, so
    // "fd 5 datagram reserved" gives 5. Without such a line the -1 goes into the expected record,
    // and the comparison fails instead of the test crashing.
    std::string line = line_of(trace, "fd ");
    return line.empty() ? -1 : std::atoi(line.c_str() + 3);
}

std::string traced_record(const std::string& trace)
{
    // The newline in front keeps "fd " from matching inside another line. It is there because the
    // "mount" and "record" lines are noted first.
    size_t at = trace.find("\nfd ");
    if (at == std::string::npos)
        return "";
    std::string rest = trace.substr(trace.find('\n', at + 1) + 1);
    // The hex ends in a newline and the note adds one.
    return rest.substr(0, rest.size() - 1);
}

TEST(Ganesha, TheKernelIsGivenTheServersHandleForTheExport)
{
    REQUIRE_NFS();
    // The topology is declared before the server, so it is destroyed after it: the server stops
    // while its namespace still exists. The other tests keep the same order.
    kxt::Topology topology;
    std::string ns = topology.ns("nfs");
    nfst::Ganesha server(ns);
    ASSERT_TRUE(server.ok()) << server.why();
    // The handle comes from a MNT call of the test's own, so the expected record does not rest on
    // the client being tested. The server has to give the same handle each time it is asked for
    // the same folder.
    std::string handle = nfst::mnt3_handle(ns, "127.0.0.1", 20048, server.exported());
    ASSERT_FALSE(handle.empty());
    ASSERT_LE(handle.size(), 64u);

    struct Row {
        std::vector<std::string> options;
        int flags;
        int timeo;
        const char* socket;
    };
    // UDP expects a timeo of 7 and TCP 70, in tenths of a second. No options and
    // "vers=3,proto=udp" must end in the same record, so that row pins the defaults.
    const Row rows[] = {
        {{}, NFS_MOUNT_VER3, 7, "datagram"},
        {{"-o", "tcp"}, NFS_MOUNT_VER3 | NFS_MOUNT_TCP, 70, "stream"},
        {{"-o", "vers=3,proto=udp"}, NFS_MOUNT_VER3, 7, "datagram"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(kxt::show(row.options));
        std::vector<std::string> args = row.options;
        args.insert(args.end(), {"localhost:" + server.exported(), "/mnt"});
        syst::Call c = nfs_mount(ns, args);
        EXPECT_EQ(c.out + c.err, "");
        EXPECT_EQ(c.status, 0);
        // 0xc0ed0000 is MS_MGC_VAL, the old magic number in the upper half of the flags. With no
        // MS_ flag set, the lower half stays zero.
        EXPECT_EQ(line_of(c.trace, "mount "), "mount localhost:" + server.exported() + " /mnt nfs 0xc0ed0000");
        // The client picks the descriptor's number, so it is read from the trace and put into the
        // expected record. The next line then shows that the number stands for an open socket of
        // the right kind, on a reserved port.
        int fd = traced_fd(c.trace);
        EXPECT_EQ(line_of(c.trace, "fd "), "fd " + std::to_string(fd) + " " + row.socket + " reserved");
        nfs_mount_args want = expected_record(fd, row.flags, row.timeo, "localhost", handle);
        EXPECT_EQ(traced_record(c.trace), syst::hex(&want, sizeof want));
    }
}

TEST(Ganesha, VersionsOfTheMountProtocol)
{
    REQUIRE_NFS();
    kxt::Topology topology;
    std::string ns = topology.ns("nfs");
    nfst::Ganesha server(ns);
    ASSERT_TRUE(server.ok()) << server.why();
    std::string device = "127.0.0.1:" + server.exported();
    struct Row {
        std::string options;
        std::string first_error; // "" when the mount is prepared
        std::string record;
    };
    // Version 1 is asked for NFS version 2; this server does not serve its
    // MNT.
    const Row rows[] = {
        {"nfsvers=3", "", "record v4 flags=0x80"},
        {"mountvers=3,nfsvers=3", "", "record v4 flags=0x80"},
        {"nfsvers=2", "mount: RPC: Procedure unavailable\n", ""},
        {"mountvers=1", "mount: RPC: Procedure unavailable\n", ""},
        {"nfsvers=3,mountvers=2", "mount: RPC: Procedure unavailable\n", ""},
        {"tcp,vers=2", "mount: RPC: Procedure unavailable\n", ""},
        {"nfsvers=4", "mount: NFSv4 not supported!\n", ""},
        {"mountvers=4", "mount: NFSv0 not supported!\n", ""},
    };
    // The last two rows fail before any MNT: their versions are turned down by the client itself,
    // with a message that is not an RPC error.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.options);
        syst::Call c = nfs_mount(ns, {"-o", row.options, device, "/mnt"});
        EXPECT_EQ(c.out, "");
        EXPECT_EQ(c.status, row.first_error.empty() ? 0 : 1);
        // The comparison covers only the expected beginning, because the text after "nfsmount
        // failed: " depends on the errno left behind. For a mount that succeeds the prefix is
        // empty and this line checks nothing.
        EXPECT_EQ(c.err.substr(0, row.first_error.size()), row.first_error);
        if (row.first_error.empty()) {
            EXPECT_EQ(line_of(c.trace, "record ").substr(0, row.record.size()), row.record) << c.trace;
        } else {
            // The failure's message, then the mount call with what is left of
            // the option text.
            EXPECT_EQ(c.err.substr(row.first_error.size(), 24), "mount: nfsmount failed: ");
            // The client splits the option text in place, so what is left ends at the first
            // separator: "nfsvers=2" leaves "nfsvers" and "tcp,vers=2" leaves "tcp". The expected
            // text is cut at the same place.
            EXPECT_EQ(line_of(c.trace, "data "),
                      "data \"" + row.options.substr(0, row.options.find_first_of("=,")) + "\"");
        }
    }
}

TEST(Ganesha, InTheBackgroundTheClientWaitsForTheMountPoint)
{
    REQUIRE_NFS();
    kxt::Topology topology;
    std::string ns = topology.ns("nfs");
    nfst::Ganesha server(ns);
    ASSERT_TRUE(server.ok()) << server.why();
    kxt::TempDir dir;
    // The folder "later" is not made here. While it is missing, a background mount waits instead
    // of asking the server.
    std::string device = "127.0.0.1:" + server.exported(), point = dir.path() + "/later";

    // Pauses of 1, 2, 4, 8, 16 and then 30 seconds, until the retry time
    // (one minute) has passed.
    syst::Call c = nfs_mount(ns, {"-o", "bg,retry=1", device, point});
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err, "mount: nfsmount failed: No such file or directory\n");
    EXPECT_EQ(c.status, 1);
    // The first five pauses add up to 31 seconds, less than the minute, so another pause of 30
    // follows and brings the clock to 61. The leftover text "bg" and the absence of a record show
    // that the server's answer never came into it.
    EXPECT_EQ(c.trace,
              "sleep 1\nsleep 2\nsleep 4\nsleep 8\nsleep 16\nsleep 30\nmount " + device + " " + point +
                  " nfs 0xc0ed0000\ndata \"bg\"\n");

    // The mount point appears after the third pause: the server is asked.
    c = nfs_mount(ns, {"-o", "bg,retry=1", device, point}, point, 3);
    EXPECT_EQ(c.out + c.err, "");
    EXPECT_EQ(c.status, 0);
    // The trace is cut at the record because its descriptor and handle differ between runs. With
    // no record the whole trace is compared, and the test still fails.
    EXPECT_EQ(c.trace.substr(0, c.trace.find("record")),
              "sleep 1\nsleep 2\nsleep 4\nmount " + device + " " + point + " nfs 0xc0ed0000\n");
    EXPECT_EQ(line_of(c.trace, "record ").substr(0, 20), "record v4 flags=0x80");
}

// The calls of the real executable that make the exchange, from strace:
// where each connection and datagram went, and the mount call's answer.
std::string exchange(const std::string& strace_log)
{
    std::string story;
    std::istringstream lines(strace_log);
    std::string line;
    while (std::getline(lines, line)) {
        // Calls on sockets of other families, such as a Unix socket of the name service, have no
        // such port and leave no trace in the story.
        size_t port = line.find("sin_port=htons(");
        bool inet = line.find("sa_family=AF_INET") != std::string::npos && port != std::string::npos;
        // Fifteen is the length of "sin_port=htons(", so atoi starts at the port's first digit and
        // stops at the closing bracket.
        int number = inet ? std::atoi(line.c_str() + port + 15) : 0;
        // A bind is counted only when it succeeded: a search for a free reserved port can fail a
        // few times first, and those attempts would make the story differ between runs. The port
        // itself is reduced to its range for the same reason. Of the mount call the part from the
        // last " = " is kept, giving "mount = -1 ENODEV (No such device)".
        if (inet && line.find("connect(") != std::string::npos)
            story += "connect " + std::to_string(number) + "\n";
        else if (inet && line.find("sendto(") != std::string::npos)
            story += "sendto " + std::to_string(number) + "\n";
        else if (inet && line.find("bind(") != std::string::npos && line.find(" = 0") != std::string::npos)
            story += std::string("bind ") + (number < 1024 ? "reserved" : "unreserved") + "\n";
        else if (line.find("mount(") != std::string::npos)
            story += "mount" + line.substr(line.rfind(" = ")) + "\n";
    }
    return story;
}

// Unlike the tests above, this one runs the real executable, so the mount call does reach the
// kernel. Its ENODEV is the expected end of an exchange that went well.
TEST(Ganesha, MountAsksThePortmapperThenTheMountServiceOverUdpOrTcp)
{
    REQUIRE_NFS();
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "strace is not installed";
    kxt::Topology topology;
    std::string ns = topology.ns("nfs");
    nfst::Ganesha server(ns);
    ASSERT_TRUE(server.ok()) << server.why();
    kxt::TempDir dir;
    std::string device = "localhost:" + server.exported();
    struct Row {
        std::vector<std::string> options;
        std::string story;
    };
    const Row rows[] = {
        // Portmapper list over TCP, MNT over UDP, the NFS socket, the NFS
        // port from the portmapper over UDP, and the kernel's answer.
        {{},
         "bind reserved\nconnect 111\nbind reserved\nsendto 20048\nbind reserved\nbind reserved\nsendto 111\n"
         "mount = -1 ENODEV (No such device)\n"},
        {{"-o", "tcp"},
         "bind reserved\nconnect 111\nbind reserved\nconnect 20048\nbind reserved\nbind reserved\n"
         "sendto 111\nmount = -1 ENODEV (No such device)\n"},
        // Fake: the same exchange without the mount call.
        {{"-f", "-o", "proto=tcp"},
         "bind reserved\nconnect 111\nbind reserved\nconnect 20048\nbind reserved\nbind reserved\nsendto 111\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(kxt::show(row.options));
        std::string log = dir.path() + "/strace";
        // Without this, a row whose strace failed to start would be judged by the log of the row
        // before.
        unlink(log.c_str());
        // The option -f follows child processes, -qq silences strace's own remarks, and -o keeps
        // the trace out of standard error. What is left in r.err is mount's text alone.
        std::vector<std::string> argv = {
            "strace", "-f", "-qq", "-o", log, "-e", "trace=connect,sendto,bind,mount", kxt::link("mount")};
        argv.insert(argv.end(), row.options.begin(), row.options.end());
        argv.insert(argv.end(), {device, dir.path()});
        kxt::Result r = topology.exec(ns, argv);
        bool fake = !row.options.empty() && row.options[0] == "-f";
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, fake ? "" : "mount: Mounting " + device + " on " + dir.path() + " failed: No such device\n");
        EXPECT_EQ(r.status, fake ? 0 : 1);
        EXPECT_EQ(exchange(kxt::read_file(log)), row.story);
    }
}

// ---- the scripted peer ---------------------------------------------------------

constexpr uint32_t udp = IPPROTO_UDP, tcp = IPPROTO_TCP;

// A namespace with the scripted peer at 127.0.0.1 in it.
struct ScriptedWorld {
    explicit ScriptedWorld(const nfst::Script& script)
        : ns(topology.ns("nfs"))
        , peer(ns, script)
    {
    }
    // The order of these members matters. The constructor needs topology to make ns and ns to
    // start the peer, and members are initialised in the order of declaration, whatever the
    // initialiser list says. Destruction runs backwards, so the peer stops before its namespace
    // goes.
    kxt::Topology topology;
    std::string ns;
    nfst::Scripted peer;
};

// MOUNT version 3 over UDP and TCP at 20048, NFS at 2049.
nfst::Script plain_script()
{
    nfst::Script s;
    // Program 100005 is MOUNT and 100003 is NFS. The list answers the client's dump; the question
    // for the NFS port is answered from nfs_port, so that is set as well.
    s.registrations = {{100005, 3, udp, 20048}, {100005, 3, tcp, 20048}, {100003, 3, udp, 2049}};
    s.mount_ports = {20048};
    s.nfs_port = 2049;
    return s;
}

TEST(Scripted, NfsOptionsFillTheRecord)
{
    REQUIRE_NFS();
    ScriptedWorld w(plain_script());
    ASSERT_TRUE(w.peer.ok()) << w.peer.why();
    const std::string tail = " addr=127.0.0.1:2049 host=127.0.0.1 namlen=255 root=";
    struct Row {
        std::string options;
        std::string out;
        std::string record;
    };
    // The flags add up bit by bit: in 0xbb, version 3 gives 0x80, noac 0x20, nocto 0x10, posix
    // 0x08, intr 0x02 and soft 0x01. Later options win: "soft,hard" leaves the soft bit clear, and
    // acdirmax=99 after actimeo=10 changes one of the four times. A given timeo beats TCP's
    // default of 70. An addr option and empty options change nothing, and an unknown proto= only
    // warns and leaves UDP in use.
    const Row rows[] = {
        {"", "", "flags=0x80 rsize=0 wsize=0 timeo=7 retrans=3 ac=3,60,30,60" + tail + "32"},
        {"soft,intr,posix,nocto,noac", "", "flags=0xbb rsize=0 wsize=0 timeo=7 retrans=3 ac=3,60,30,60" + tail + "32"},
        {"soft,hard,nolock", "", "flags=0x280 rsize=0 wsize=0 timeo=7 retrans=3 ac=3,60,30,60" + tail + "32"},
        {"cto,ac,lock,fg,udp,intr,nointr,addr=10.9.9.9,,", "",
         "flags=0x80 rsize=0 wsize=0 timeo=7 retrans=3 ac=3,60,30,60" + tail + "32"},
        {"tcp", "", "flags=0xc0 rsize=0 wsize=0 timeo=70 retrans=3 ac=3,60,30,60" + tail + "32"},
        {"proto=tcp,timeo=5", "", "flags=0xc0 rsize=0 wsize=0 timeo=5 retrans=3 ac=3,60,30,60" + tail + "32"},
        {"notcp,proto=sctp", "Warning: Unrecognized proto= option.\n",
         "flags=0x80 rsize=0 wsize=0 timeo=7 retrans=3 ac=3,60,30,60" + tail + "32"},
        {"rsize=8192,wsize=4096,retrans=5,actimeo=10,acdirmax=99", "",
         "flags=0x80 rsize=8192 wsize=4096 timeo=7 retrans=5 ac=10,10,10,99" + tail + "32"},
        {"namlen=200,port=3049", "",
         "flags=0x80 rsize=0 wsize=0 timeo=7 retrans=3 ac=3,60,30,60 addr=127.0.0.1:3049 host=127.0.0.1 namlen=200 "
         "root=32"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.options);
        std::vector<std::string> args;
        if (!row.options.empty())
            args = {"-o", row.options};
        args.insert(args.end(), {"127.0.0.1:/export", "/mnt"});
        syst::Call c = nfs_mount(w.ns, args);
        EXPECT_EQ(c.out, row.out);
        EXPECT_EQ(c.err, "");
        EXPECT_EQ(c.status, 0);
        EXPECT_EQ(line_of(c.trace, "record "), "record v4 " + row.record);
    }
}

TEST(Scripted, UnknownNfsOptionsEndThePreparation)
{
    REQUIRE_NFS();
    ScriptedWorld w(plain_script());
    ASSERT_TRUE(w.peer.ok()) << w.peer.why();
    struct Row {
        std::string options;
        std::string out;
        std::string data; // what the mount call is given
    };
    // Option names are case sensitive. A parameter's value is read as a number before its name is
    // looked up, so "foo=bar" is reported as foo=0. A word starting with "no" is reported whole
    // when the rest is unknown.
    const Row rows[] = {
        {"foo=1", "unknown nfs mount parameter: foo=1\n", "foo"},
        {"soft,foo=bar", "unknown nfs mount parameter: foo=0\n", "soft"},
        {"nofoo", "unknown nfs mount option: nofoo\n", "nofoo"},
        {"Soft", "unknown nfs mount option: Soft\n", "Soft"},
        {"RSIZE=1", "unknown nfs mount parameter: RSIZE=1\n", "RSIZE"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.options);
        syst::Call c = nfs_mount(w.ns, {"-o", row.options, "127.0.0.1:/export", "/mnt"});
        EXPECT_EQ(c.out, row.out);
        EXPECT_EQ(c.err, "mount: nfsmount failed: No such file or directory\n");
        EXPECT_EQ(c.status, 1);
        EXPECT_EQ(c.trace, "mount 127.0.0.1:/export /mnt nfs 0xc0ed0000\ndata \"" + row.data + "\"\n");
    }
    // The log covers all the rows: the options are read before the portmapper is asked, so a bad
    // one costs the server no call.
    EXPECT_EQ(w.peer.log(), "");
}

TEST(Scripted, TheRegistrationThatFitsWhatWasAsked)
{
    REQUIRE_NFS();
    nfst::Script script;
    // Each MOUNT registration has a port of its own, so the port in the peer's log tells which one
    // the client chose.
    script.registrations = {{100005, 1, udp, 701}, {100005, 2, udp, 702},  {100005, 3, udp, 703},
                            {100005, 3, tcp, 704}, {100005, 4, udp, 705},  {100005, 2, tcp, 706},
                            {100004, 3, udp, 707}, {100003, 3, udp, 2049}, {100003, 2, udp, 2049}};
    // Port 635 is listened on but not registered. It is there for the row whose program is in no
    // registration, where the client falls back to that port.
    script.mount_ports = {701, 702, 703, 704, 705, 706, 707, 635};
    script.nfs_port = 2049;
    ScriptedWorld w(script);
    ASSERT_TRUE(w.peer.ok()) << w.peer.why();
    struct Row {
        std::string options;
        std::string log;   // what the peer was asked
        std::string flags; // of the record; "" when the MNT failed
    };
    // With "nfsvers=2", the UDP entries of program 100005 up to version 2 are 701 and 702, and the
    // higher version wins. "mountvers=1" has the same limit of 2 and so ends at 702 too.
    // "mountport=701" leaves only version 1. Port 704 is registered for TCP alone, so asking for
    // it over UDP fits nothing. The version of the MNT call then decides the NFS version asked for
    // in getport and the 0x80 in the flags.
    const Row rows[] = {
        // The highest version up to 3 over UDP.
        {"", "tcp 111: pmap dump\nudp 703: mnt v3 uid=0 /export\nudp 111: pmap getport 100003 v3 udp\n", "0x80"},
        // Up to version 2: the last of them in the list.
        {"nfsvers=2", "tcp 111: pmap dump\nudp 702: mnt v2 uid=0 /export\nudp 111: pmap getport 100003 v2 udp\n", "0"},
        {"mountvers=1", "tcp 111: pmap dump\nudp 702: mnt v2 uid=0 /export\nudp 111: pmap getport 100003 v2 udp\n",
         "0"},
        {"tcp", "tcp 111: pmap dump\ntcp 704: mnt v3 uid=0 /export\nudp 111: pmap getport 100003 v3 tcp\n", "0xc0"},
        {"tcp,nfsvers=2", "tcp 111: pmap dump\ntcp 706: mnt v2 uid=0 /export\nudp 111: pmap getport 100003 v2 tcp\n",
         "0x40"},
        {"mountport=701", "tcp 111: pmap dump\nudp 701: mnt v1 uid=0 /export\nudp 111: pmap getport 100003 v2 udp\n",
         "0"},
        // Nothing fits: what was asked, over UDP.
        {"mountvers=3,mountport=704",
         "tcp 111: pmap dump\nudp 704: mnt v3 uid=0 /export\nudp 111: pmap getport 100003 v3 udp\n", "0x80"},
        // Another program: version 1 at port 635.
        {"mountprog=100004", "tcp 111: pmap dump\nudp 707: prog 100004 v3 proc 1\n", ""},
        {"mountprog=100099", "tcp 111: pmap dump\nudp 635: prog 100099 v1 proc 1\n", ""},
        // The NFS port given: no question for it.
        {"port=2050", "tcp 111: pmap dump\nudp 703: mnt v3 uid=0 /export\n", "0x80"},
    };
    // The peer's log grows over all the rows. This marks where the last row ended, so each row is
    // compared with its own calls only.
    size_t seen = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.options);
        std::vector<std::string> args;
        if (!row.options.empty())
            args = {"-o", row.options};
        args.insert(args.end(), {"127.0.0.1:/export", "/mnt"});
        syst::Call c = nfs_mount(w.ns, args);
        std::string log = w.peer.log();
        EXPECT_EQ(log.substr(seen), row.log);
        seen = log.size();
        if (row.flags.empty()) {
            // The scripted service speaks only the MOUNT program, so a call to any other reaches
            // it, is logged, and comes back as an RPC error.
            EXPECT_EQ(messages(c.err), "mount: RPC: Program unavailable\nmount: nfsmount failed: ...\n");
            EXPECT_EQ(c.status, 1);
        } else {
            EXPECT_EQ(c.err, "");
            // "record v4 flags=" has 16 characters, and the 17th to be added is the space after
            // the value. The space matters: without it, an expected "0" would also accept "0x80".
            EXPECT_EQ(line_of(c.trace, "record ").substr(0, 17 + row.flags.size()),
                      "record v4 flags=" + row.flags + " ");
        }
    }
}

TEST(Scripted, TheHandleOfVersionsOneAndTwo)
{
    REQUIRE_NFS();
    nfst::Script script = plain_script();
    script.registrations = {{100005, 1, udp, 20048}, {100003, 2, udp, 2049}};
    ScriptedWorld w(script);
    ASSERT_TRUE(w.peer.ok()) << w.peer.why();
    syst::Call c = nfs_mount(w.ns, {"-o", "nfsvers=2", "127.0.0.1:/export", "/mnt"});
    EXPECT_EQ(c.out + c.err, "");
    EXPECT_EQ(c.status, 0);
    int fd = traced_fd(c.trace);
    // Flags of 0 mean UDP and NFS version 2. The script's default handle has exactly the 32 bytes
    // that expected_record() copies for that version.
    nfs_mount_args want = expected_record(fd, 0, 7, "127.0.0.1", script.reply.handle);
    EXPECT_EQ(traced_record(c.trace), syst::hex(&want, sizeof want));
}

TEST(Scripted, TheServersStatusIsReportedByItsText)
{
    REQUIRE_NFS();
    struct Row {
        uint32_t version;
        uint32_t status;
        std::string reason;
    };
    // The numbers are NFS statuses and not errno values, though 2 and 13 agree with both. 70 does
    // not: on Linux a stale handle is another errno, so the client needs a table of its own to
    // give this text. 99 is in no table and is reported by its number.
    const Row rows[] = {
        {3, 13, "Permission denied"},
        {3, 2, "No such file or directory"},
        {3, 99, "unknown nfs status return value: 99"},
        {1, 70, "Stale file handle"},
        {1, 13, "Permission denied"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.version) + " " + std::to_string(row.status));
        nfst::Script script = plain_script();
        // The client asks for no version, so the one registration decides whether MNT is sent as
        // version 1 or 3. NFS is left out of the list because a refused MNT ends the exchange
        // before its port is asked for.
        script.registrations = {{100005, row.version, udp, 20048}};
        script.reply.status = row.status;
        ScriptedWorld w(script);
        ASSERT_TRUE(w.peer.ok()) << w.peer.why();
        syst::Call c = nfs_mount(w.ns, {"127.0.0.1:/export", "/mnt"});
        EXPECT_EQ(c.out, "");
        EXPECT_EQ(messages(c.err),
                  "mount: 127.0.0.1:/export failed, reason given by server: " + row.reason +
                      "\nmount: nfsmount failed: ...\n");
        EXPECT_EQ(c.status, 1);
    }
}

// What a reply of the server may hold, at its bounds and past them.
TEST(Scripted, AReplyPastItsBoundsIsRefusedWhole)
{
    REQUIRE_NFS();
    struct Row {
        size_t handle;
        uint32_t count;
        uint32_t sent;
        bool accepted;
    };
    // The rows stand on both sides of each limit: 64 bytes of handle and 64 flavours are taken, 65
    // of either are refused. An empty handle is taken as well. At four bytes a flavour, 0x40000000
    // of them make 4 GiB, which is 0 in 32 bits, so a size computed without checking the count
    // first would look harmless.
    const Row rows[] = {
        {64, 1, 1, true},
        {65, 1, 1, false},
        {1000, 1, 1, false},
        {0, 1, 1, true},
        {24, 64, 64, true},
        {24, 65, 65, false},
        // A count that would ask for gigabytes, with one flavour sent.
        {24, 0x40000000, 1, false},
        {24, 0xffffffff, 1, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.handle) + " " + std::to_string(row.count));
        nfst::Script script = plain_script();
        script.reply.handle = std::string(row.handle, 'h');
        script.reply.flavour_count = row.count;
        script.reply.flavours_sent = row.sent;
        ScriptedWorld w(script);
        ASSERT_TRUE(w.peer.ok()) << w.peer.why();
        syst::Call c = nfs_mount(w.ns, {"127.0.0.1:/export", "/mnt"});
        EXPECT_EQ(c.out, "");
        if (row.accepted) {
            EXPECT_EQ(c.err, "");
            EXPECT_EQ(c.status, 0);
            int fd = traced_fd(c.trace);
            nfs_mount_args want = expected_record(fd, NFS_MOUNT_VER3, 7, "127.0.0.1", script.reply.handle);
            EXPECT_EQ(traced_record(c.trace), syst::hex(&want, sizeof want));
        } else {
            // A reply past its limits counts as one that cannot be decoded. There is no record cut
            // down to fit, and the message is the same for a long handle and for too many
            // flavours.
            EXPECT_EQ(messages(c.err), "mount: RPC: Can't decode result\nmount: nfsmount failed: ...\n");
            EXPECT_EQ(c.status, 1);
        }
    }
}

TEST(Scripted, ARefusedMountServiceIsRetriedInTheBackground)
{
    REQUIRE_NFS();
    nfst::Script script = plain_script();
    // Registered, but nothing listens there.
    script.registrations = {{100005, 3, udp, 799}};
    ScriptedWorld w(script);
    ASSERT_TRUE(w.peer.ok()) << w.peer.why();

    // In the foreground the refusal ends the preparation, without a word of
    // its own.
    syst::Call c = nfs_mount(w.ns, {"127.0.0.1:/export", "/mnt"});
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(messages(c.err), "mount: nfsmount failed: ...\n");
    EXPECT_EQ(c.status, 1);
    // The portmapper was asked, but the MNT call reached no one, so the list is all that the peer
    // saw.
    EXPECT_EQ(w.peer.log(), "tcp 111: pmap dump\n");

    // With bg: two attempts at once, then a pause before every second one,
    // until the retry time (a minute) has passed.
    c = nfs_mount(w.ns, {"-o", "bg,retry=1", "127.0.0.1:/export", "/mnt"});
    EXPECT_EQ(c.status, 1);
    // Two pauses of 30 seconds make up the minute. Here the pause has a fixed length, unlike the
    // growing ones used while a mount point is missing.
    EXPECT_EQ(c.trace.substr(0, c.trace.find("mount ")), "sleep 30\nsleep 30\n");
    // The 1 is the foreground attempt above, as the log is never emptied. The 5 are two attempts
    // at once, two after the first pause and one after the second, when the minute is over.
    EXPECT_EQ(kxt::count_of(w.peer.log(), "pmap dump"), 1 + 5);
}

TEST(Scripted, TheMountServiceMayBeOnAnotherHost)
{
    REQUIRE_NFS();
    // The NFS server answers only for NFS's port.
    nfst::Script nfs_side;
    // This side has no registrations and no MOUNT port. A client that sent its dump or MNT to the
    // wrong address would get no usable answer from it.
    nfs_side.nfs_port = 2049;
    nfst::Script mount_side = plain_script();
    mount_side.address = "127.0.0.2";
    kxt::Topology topology;
    std::string ns = topology.ns("nfs");
    // Both peers use port 111 in one namespace. They can, because each binds its own loopback
    // address.
    nfst::Scripted nfs_peer(ns, nfs_side), mount_peer(ns, mount_side);
    ASSERT_TRUE(nfs_peer.ok()) << nfs_peer.why();
    ASSERT_TRUE(mount_peer.ok()) << mount_peer.why();

    syst::Call c = nfs_mount(ns, {"-o", "mounthost=127.0.0.2", "127.0.0.1:/export", "/mnt"});
    EXPECT_EQ(c.out + c.err, "");
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(mount_peer.log(), "tcp 111: pmap dump\nudp 20048: mnt v3 uid=0 /export\n");
    EXPECT_EQ(nfs_peer.log(), "udp 111: pmap getport 100003 v3 udp\n");
    EXPECT_EQ(line_of(c.trace, "record ").substr(0, 77),
              "record v4 flags=0x80 rsize=0 wsize=0 timeo=7 retrans=3 ac=3,60,30,60 addr=127");

    // A text that is no address is never taken for the broadcast address.
    for (const char* bad : {"999.1.1.1", "1.2.3.4.5", "255.255.255.256"}) {
        c = nfs_mount(ns, {"-o", std::string("mounthost=") + bad, "127.0.0.1:/export", "/mnt"});
        EXPECT_EQ(c.err,
                  std::string("mount: ") + bad + ": Unknown host\nmount: nfsmount failed: No such file or directory\n");
        EXPECT_EQ(c.status, 1);
    }
    // The two lines are those of the first mount. None of the bad addresses led to a call.
    EXPECT_EQ(kxt::count_of(mount_peer.log(), "\n"), 2);
}

TEST(Scripted, ARemountAsksNoServer)
{
    REQUIRE_NFS();
    ScriptedWorld w(plain_script());
    ASSERT_TRUE(w.peer.ok()) << w.peer.why();
    syst::Call c = nfs_mount(w.ns, {"-o", "remount,tcp,rsize=1024", "127.0.0.1:/export", "/mnt"});
    EXPECT_EQ(c.out + c.err, "");
    EXPECT_EQ(c.status, 0);
    // The 0x20 is MS_REMOUNT, added to the magic number by the remount option.
    EXPECT_EQ(line_of(c.trace, "mount "), "mount 127.0.0.1:/export /mnt nfs 0xc0ed0020");
    // The options are still read, so TCP brings its timeo of 70, but all that comes from a server
    // stays zero: address, host name, handle and descriptor. The version 3 flag is missing too, as
    // that follows from the MNT call.
    nfs_mount_args want{};
    want.version = 4;
    want.flags = NFS_MOUNT_TCP;
    want.rsize = 1024;
    want.timeo = 70;
    want.retrans = 3;
    want.acregmin = 3;
    want.acregmax = 60;
    want.acdirmin = 30;
    want.acdirmax = 60;
    want.namlen = 255;
    EXPECT_EQ(traced_record(c.trace), syst::hex(&want, sizeof want));
    EXPECT_EQ(w.peer.log(), "");
}

TEST(Scripted, TheDeviceAndTheHostName)
{
    REQUIRE_NFS();
    ScriptedWorld w(plain_script());
    ASSERT_TRUE(w.peer.ok()) << w.peer.why();
    std::string long_name(300, 'n');
    // The long name has to resolve, or the test would end at an unknown host before reaching the
    // record. Putting it in the hosts file does that without DNS.
    Names names{"127.0.0.1 localhost " + long_name + "\n"};

    // The host part is cut to what the record holds, with its end.
    syst::Call c = nfs_mount(w.ns, {long_name + ":/export", "/mnt"}, "", 0, &names);
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(c.status, 0);
    int fd = traced_fd(c.trace);
    // Of the 300 letters 255 are kept, which leaves the last byte of the host name field for the
    // terminating zero.
    nfs_mount_args want = expected_record(fd, NFS_MOUNT_VER3, 7, long_name.substr(0, 255), plain_script().reply.handle);
    EXPECT_EQ(traced_record(c.trace), syst::hex(&want, sizeof want));

    // Only the first of several hosts.
    c = nfs_mount(w.ns, {"localhost,other:/export", "/mnt"}, "", 0, &names);
    EXPECT_EQ(c.err, "mount: warning: multiple hostnames not supported\n");
    EXPECT_EQ(c.status, 0);
    // The spaces on both sides matter: "localhost,other" or any longer name would not match.
    EXPECT_NE(line_of(c.trace, "record ").find(" host=localhost "), std::string::npos) << c.trace;

    const std::string failed = "mount: nfsmount failed: No such file or directory\n";
    c = nfs_mount(w.ns, {"nowhere.invalid:/export", "/mnt"}, "", 0, &names);
    EXPECT_EQ(messages(c.err), "mount: nowhere.invalid: Unknown host\nmount: nfsmount failed: ...\n");
    c = nfs_mount(w.ns, {"127.0.0.1:/" + std::string(1014, 'd'), "/mnt"});
    EXPECT_EQ(c.err, "mount: excessively long host:dir argument\n" + failed);
    // The option text and the server's address with room to spare.
    c = nfs_mount(w.ns, {"-o", std::string(1005, 'o'), "127.0.0.1:/export", "/mnt"});
    EXPECT_EQ(c.err, "mount: excessively long option argument\n" + failed);
    EXPECT_EQ(c.out, "");
    // One character less is accepted. The option is then read and turned down for its name, which
    // shows that the limit lies between 1004 and 1005.
    c = nfs_mount(w.ns, {"-o", std::string(1004, 'o'), "127.0.0.1:/export", "/mnt"});
    EXPECT_EQ(c.out, "unknown nfs mount option: " + std::string(1004, 'o') + "\n");
    EXPECT_EQ(c.err, failed);
}

TEST(Scripted, WithoutRootTheKernelsSocketGetsNoReservedPort)
{
    REQUIRE_NFS();
    ScriptedWorld w(plain_script());
    ASSERT_TRUE(w.peer.ok()) << w.peer.why();
    // The MOUNT call still goes, as the calling user.
    syst::Call c = nfs_mount(w.ns, {"127.0.0.1:/export", "/mnt"}, "", 0, nullptr, 65534);
    EXPECT_EQ(c.out, "");
    // Binding a port below 1024 needs a privilege that this user lacks. The client's RPC calls can
    // do with any port, but for the socket handed to the kernel a reserved port is required, and
    // without one the preparation ends.
    EXPECT_EQ(messages(c.err), "nfs bindresvport: Permission denied\nmount: nfsmount failed: ...\n");
    EXPECT_EQ(c.status, 1);
    // The log ends at MNT: the socket is bound before the portmapper is asked for the NFS port, so
    // that question is never sent.
    EXPECT_EQ(w.peer.log(), "tcp 111: pmap dump\nudp 20048: mnt v3 uid=65534 /export\n");
}

TEST(NfsAbsent, ABuildWithoutTheClientSaysSo)
{
    // This is the one test for builds without the client and the others need it, so it does not
    // use REQUIRE_NFS. It needs no namespace and no peer either.
    if (KX_NFS)
        GTEST_SKIP() << "this build has the NFS client";
    // Fake: nothing but the preparation, which cannot be made.
    kxt::Result r = kxt::run("mount", {"-f", "10.0.0.1:/export", "/mnt"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "mount: NFS is not in this build\nmount: nfsmount failed: Protocol not supported\n");
    EXPECT_EQ(r.status, 1);
}

} // namespace
