// Host, network and port names against fixture databases bound over the
// real ones (no DNS), connections on loopback, and the raw ICMP socket as
// root and as an unprivileged user.
#include "harness.h"
#include "kx.h"
#include "sandbox.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Four fixture databases in one temporary directory, with a spec that binds each over its /etc
// counterpart. The bind sources lie in `dir`, so the object has to stay in scope until the sandbox
// call has returned.
struct NameFiles {
    kxt::TempDir dir;
    kxt::SandboxSpec spec;
    std::string hosts;
    // The protocols text is a parameter because the ICMP test runs once with only an icmp line and
    // once with an empty database.
    explicit NameFiles(const std::string& protocols = "ip 0 IP\nicmp 1 ICMP\ntcp 6 TCP\nudp 17 UDP\n")
    {
        hosts = dir.file("hosts",
                         "127.0.0.1 localhost\n"
                         "10.9.8.7 fixhost\n"
                         "10.9.8.8 averylonghostname\n"
                         "10.1.1.1 both\n");
        std::string networks = dir.file("networks", "fixnet 10.20.0.0\nboth 10.30.0.0\n");
        std::string services = dir.file("services", "tftp 69/udp\nfixsvc 4242/tcp\n");
        std::string protos = dir.file("protocols", protocols);
        spec.binds = {{hosts, "/etc/hosts"},
                      {networks, "/etc/networks"},
                      {services, "/etc/services"},
                      {protos, "/etc/protocols"}};
        spec.files_only = true;
    }
};

// inet_ntoa returns a static buffer that its next call overwrites; the std::string keeps a copy.
std::string dotted(const sockaddr_in& sin) { return inet_ntoa(sin.sin_addr); }

// The port stays 0 from the zero initialisation, which lets the connect test bind to a port the
// kernel picks.
sockaddr_in address(const char* text)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    inet_aton(text, &sin.sin_addr);
    return sin;
}

TEST(InetResolve, DefaultDottedHostsAndNetworks)
{
    KXT_REQUIRE_SANDBOX();
    NameFiles files;
    auto r = kxt::sandbox_call(files.spec, [] {
        struct {
            const char* name;
            int host_first;
        } cases[] = {{"default", 0}, {"10.1.2.3", 0}, {"fixhost", 0}, {"fixhost", 1},
                     {"fixnet", 1},  {"both", 1},     {"both", 0},    {"nothing", 1}};
        for (const auto& c : cases) {
            sockaddr_in sin;
            // Filled with ones so that a field the routine leaves alone shows: an untouched port
            // would print as 65535 instead of 0.
            std::memset(&sin, 0xff, sizeof sin);
            errno = 0;
            // The expected results are 0 for a host or dotted address, 1 for a network or
            // "default", and -1 when neither database knows the name.
            int rc = INET_resolve(c.name, &sin, c.host_first);
            std::printf("%s/%d=%d %s %d %d %d\n", c.name, c.host_first, rc, dotted(sin).c_str(),
                        sin.sin_family == AF_INET, sin.sin_port, rc < 0 ? errno : 0);
        }
        return 0;
    });
    ASSERT_EQ(r.refused, "");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "default/0=1 0.0.0.0 1 0 0\n"
              "10.1.2.3/0=0 10.1.2.3 1 0 0\n"
              "fixhost/0=0 10.9.8.7 1 0 0\n"
              "fixhost/1=0 10.9.8.7 1 0 0\n"
              "fixnet/1=1 10.20.0.0 1 0 0\n"
              "both/1=0 10.1.1.1 1 0 0\n"
              "both/0=1 10.30.0.0 1 0 0\n"
              "nothing/1=-1 0.0.0.0 1 0 " +
                  std::to_string(HOST_NOT_FOUND) + "\n");
}

TEST(InetRresolve, FlagsKindsAndTheCache)
{
    KXT_REQUIRE_SANDBOX();
    NameFiles files;
    std::string hosts = files.hosts;
    auto r = kxt::sandbox_call(files.spec, [&] {
        char buf[64];
        auto show = [&](const char* addr, int flags, const char* mask, size_t length = sizeof buf) {
            sockaddr_in sin = address(addr);
            std::memset(buf, 'z', sizeof buf);
            int rc = INET_rresolve(buf, length, &sin, flags, inet_addr(mask));
            std::printf("%s,", rc == 0 ? buf : "fail");
        };
        show("0.0.0.0", 0, "0.0.0.0");
        show("0.0.0.0", RRESOLVE_DEFAULT, "0.0.0.0");
        show("0.0.0.0", 1, "0.0.0.0");
        show("0.0.0.0", RRESOLVE_DEFAULT | 1, "0.0.0.0");
        show("10.9.8.7", 1, "255.255.255.255");
        std::printf("\n");
        show("10.9.8.7", 0, "0.0.0.0");                  // host: bits outside the mask
        show("10.20.0.0", 0, "255.255.0.0");             // network
        show("10.20.0.0", RRESOLVE_HOST, "255.255.0.0"); // as a host: unknown
        show("10.99.0.1", 0, "0.0.0.0");                 // unknown: dotted
        show("10.9.8.8", 0, "0.0.0.0", 4);               // cut to the buffer
        std::printf("\n");
        // The answers are kept: a changed database is not asked again for
        // the same address and kind, but is for the other kind.
        kxt::write_file(hosts,
                        "10.9.8.7 changed\n10.99.0.1 nowknown\n10.9.8.8 other\n"
                        "10.20.0.0 netashost\n");
        show("10.9.8.7", 0, "0.0.0.0");
        show("10.99.0.1", 0, "0.0.0.0");
        show("10.9.8.8", 0, "0.0.0.0");
        show("10.20.0.0", RRESOLVE_HOST, "255.255.0.0");
        // Flag 1 gives digits even for an address whose name is already kept.
        show("10.9.8.7", 1, "0.0.0.0");
        show("10.99.0.1", RRESOLVE_HOST, "255.255.255.255");
        show("10.20.0.0", RRESOLVE_HOST, "255.255.255.255");
        std::printf("\n");
        sockaddr_in other = address("10.9.8.7");
        other.sin_family = AF_INET6;
        errno = 0;
        int rc = INET_rresolve(buf, sizeof buf, &other, 0, 0);
        std::printf("%d %d\n", rc, errno == EAFNOSUPPORT);
        return 0;
    });
    ASSERT_EQ(r.refused, "");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "*,default,0.0.0.0,0.0.0.0,10.9.8.7,\n"
              "fixhost,fixnet,10.20.0.0,10.99.0.1,ave,\n"
              "fixhost,10.99.0.1,ave,10.20.0.0,10.9.8.7,10.99.0.1,10.20.0.0,\n"
              "-1 1\n");
}

TEST(InetRresolve, OtherKindOfTheSameAddressIsLookedUpAgain)
{
    KXT_REQUIRE_SANDBOX();
    NameFiles files;
    auto r = kxt::sandbox_call(files.spec, [] {
        char buf[64];
        // Only the networks file knows 10.30.0.0. Asked first as a network it is "both"; asked as
        // a host it must come out dotted, where a cache that ignored the kind would repeat "both".
        sockaddr_in sin = address("10.30.0.0");
        INET_rresolve(buf, sizeof buf, &sin, 0, inet_addr("255.255.0.0"));
        std::printf("%s,", buf);
        INET_rresolve(buf, sizeof buf, &sin, RRESOLVE_HOST, inet_addr("255.255.0.0"));
        std::printf("%s\n", buf);
        return 0;
    });
    ASSERT_EQ(r.refused, "");
    EXPECT_EQ(r.out, "both,10.30.0.0\n");
}

TEST(LookupPort, NumbersServicesAndDefaults)
{
    KXT_REQUIRE_SANDBOX();
    NameFiles files;
    auto r = kxt::sandbox_call(files.spec, [] {
        // "0" is a valid port and not a request for the default. Out of range, negative, empty,
        // trailing letters, an unknown service, or a service listed only for the other protocol
        // all give the default 7.
        struct {
            const char* text;
            const char* proto;
        } cases[] = {{nullptr, "udp"},
                     {"69", "udp"},
                     {"0", "udp"},
                     {"65535", "udp"},
                     {"tftp", "udp"},
                     {"fixsvc", "tcp"},
                     {"fixsvc", "udp"},
                     {"70000", "udp"},
                     {"-1", "udp"},
                     {"", "udp"},
                     {"nosuch", "udp"},
                     {"69x", "udp"},
                     {"99999999999999999999", "udp"}};
        for (const auto& c : cases) {
            // A marker value: "!" is printed if errno differs afterwards, so the expected output
            // also requires errno to be kept when the text is no port.
            errno = 1234;
            // The default goes in as a plain 7 while the result is in network byte order, hence
            // ntohs when printing.
            uint16_t port = kx_lookup_port(c.text, c.proto, 7);
            std::printf("%u%s ", ntohs(port), errno == 1234 ? "" : "!");
        }
        std::printf("\n");
        return 0;
    });
    ASSERT_EQ(r.refused, "");
    EXPECT_EQ(r.out, "7 69 0 65535 69 4242 7 7 7 7 7 7 7 \n");
}

TEST(HostByName, FixtureHostOrTheResolverMessage)
{
    KXT_REQUIRE_SANDBOX();
    NameFiles files;
    auto r = kxt::sandbox_call(files.spec, [] {
        sockaddr_in sin;
        std::memset(&sin, 0xff, sizeof sin);
        kx_lookup_host_addr(&sin, "fixhost");
        std::printf("%s %d %s\n", dotted(sin).c_str(), sin.sin_port, xgethostbyname("fixhost")->h_name);
        // Expected to end the process with status 1, so the return below is not reached.
        xgethostbyname("nothing");
        return 0;
    });
    ASSERT_EQ(r.refused, "");
    EXPECT_EQ(r.out, "10.9.8.7 0 fixhost\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kx: nothing: Unknown host\n");
}

TEST(ConnectOrDie, ConnectsOnLoopbackOrEndsWithTheAddress)
{
    KXT_REQUIRE_SANDBOX();
    kxt::SandboxSpec spec;
    spec.net = true;
    auto r = kxt::sandbox_call(spec, [] {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin = address("127.0.0.1");
        socklen_t length = sizeof sin;
        // Binding to port 0 makes the kernel choose a free port; getsockname writes it back into
        // `sin`, which both connects below use. Status 99 marks a failed setup, distinct from the
        // 1 of the routine under test.
        if (bind(listener, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&sin), &length) != 0)
            return 99;
        // One thread can connect before it accepts, because the kernel completes the connection in
        // the listen backlog.
        int fd = kx_connect_or_die(&sin);
        int peer = accept(listener, nullptr, nullptr);
        std::printf("%d\n", fd >= 0 && peer >= 0);
        std::fflush(stdout);
        close(listener); // nothing listens there now
        kx_connect_or_die(&sin);
        return 0;
    });
    ASSERT_EQ(r.refused, "");
    EXPECT_EQ(r.out, "1\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kx: Unable to connect to remote host (127.0.0.1): Connection refused\n");
}

// The socket's type and protocol, and the ids after it was made.
int report_icmp_socket()
{
    int fd = create_icmp_socket();
    int type = 0, proto = 0;
    socklen_t length = sizeof type;
    getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length);
    // getsockopt overwrites the length with the size it stored, so it is set again before the
    // second call.
    length = sizeof proto;
    getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &proto, &length);
    // The saved id matters as much as the other two: if it were still 0, the process could take
    // root back.
    uid_t ruid, euid, suid;
    getresuid(&ruid, &euid, &suid);
    std::printf("%d %d %d %d %d\n", type == SOCK_RAW, proto, (int)ruid, (int)euid, (int)suid);
    return 0;
}

TEST(IcmpSocket, AsRootAndAsASetUserIdProgramThatGivesUpPrivilege)
{
    KXT_REQUIRE_SANDBOX();
    // Both passes expect the same line, so the socket must get protocol 1 even when the database
    // has no icmp entry.
    for (const char* protocols : {"icmp 1 ICMP\n", ""}) {
        NameFiles files(protocols);
        auto r = kxt::sandbox_call(files.spec, [] { return report_icmp_socket(); });
        ASSERT_EQ(r.refused, "");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "1 1 0 0 0\n") << "protocols: " << protocols;
    }
    // Real user 65534, effective root: as started from a set-user-id file.
    kxt::SandboxSpec spec;
    auto r = kxt::sandbox_call(spec, [] {
        if (setresuid(65534, 0, 0) != 0)
            return 99;
        return report_icmp_socket();
    });
    ASSERT_EQ(r.refused, "");
    EXPECT_EQ(r.status, 0) << r.err;
    // The socket is raw and all three ids are 65534: it was opened with root's rights, which were
    // then given up for good.
    EXPECT_EQ(r.out, "1 1 65534 65534 65534\n");
}

TEST(IcmpSocket, AnUnprivilegedUserIsToldToBeRoot)
{
    KXT_REQUIRE_SANDBOX();
    kxt::SandboxSpec spec;
    auto r = kxt::sandbox_call(spec, [] {
        // The group ids go first, since after the user ids are changed the process no longer has
        // the right to set them.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            return 99;
        create_icmp_socket();
        return 0;
    });
    ASSERT_EQ(r.refused, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kx: permission denied. (are you root?)\n");
}

} // namespace
