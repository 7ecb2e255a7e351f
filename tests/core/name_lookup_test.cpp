// Name lookups through the executable, static as on the device, with an
// nsswitch.conf like a stock Debian one: it names services besides files and
// DNS (systemd's), which a static program cannot load.
#include "harness.h"
#include "sandbox.h"
#include "toolkit.h"

#include <arpa/inet.h>
#include <csignal>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr char stock_nsswitch[] = "passwd:         files systemd\n"
                                  "group:          files systemd\n"
                                  "shadow:         files systemd\n"
                                  "gshadow:        files systemd\n"
                                  "hosts:          files dns\n"
                                  "networks:       files\n"
                                  "protocols:      db files\n"
                                  "services:       db files\n";

class NameLookups : public ::testing::Test {
protected:
    void SetUp() override
    {
        spec.binds = {
            {dir.file("passwd", "root:x:0:0:root:/root:/bin/sh\ntester:x:4242:4242:Tester:/:/bin/sh\n"), "/etc/passwd"},
            {dir.file("group", "root:x:0:\ntesters:x:4242:\n"), "/etc/group"},
            {dir.file("hosts", "127.0.0.1\tlocalhost\n127.0.0.1\tloghost.test loghost\n192.0.2.2\tgw-host\n"),
             "/etc/hosts"},
            {dir.file("networks", "testnet 10.9.8.0\n"), "/etc/networks"},
            {dir.file("nsswitch.conf", stock_nsswitch), "/etc/nsswitch.conf"},
        };
    }
    kxt::TempDir dir;
    kxt::SandboxSpec spec;
};

// ps names the owner of each process: a name from the password file, the
// number for a user the file does not know (the case that reaches the
// services after files).
TEST_F(NameLookups, PsNamesKnownOwnersAndNumbersTheOthers)
{
    KXT_REQUIRE_SANDBOX();
    spec.pid = true; // ps is process 1 and the only process it sees
    // A link the other users can reach (under emulation the emulator opens
    // the executable as the user).
    chmod(dir.path().c_str(), 0755);
    const std::string ps = dir.path() + "/ps";
    ASSERT_EQ(symlink(kxt::executable().c_str(), ps.c_str()), 0);
    struct Row {
        std::vector<std::string> argv;
        std::string user;
    };
    const Row rows[] = {
        {{ps}, "root    "},
        {{"setpriv", "--reuid=4242", "--regid=4242", "--clear-groups", ps}, "tester  "},
        {{"setpriv", "--reuid=4343", "--regid=4343", "--clear-groups", ps}, "4343    "},
    };
    for (const Row& row : rows) {
        auto r = kxt::sandbox_exec(spec, row.argv);
        if (!r.refused.empty())
            GTEST_SKIP() << r.refused;
        EXPECT_EQ(r.status, 0) << row.user << r.err;
        EXPECT_EQ(r.err, "") << row.user;
        EXPECT_EQ(r.out.rfind("  PID  Uid     VmSize Stat Command\n    1 " + row.user + " ", 0), 0u) << r.out;
    }
}

// syslogd sends to a remote host given by name: the name comes from the
// hosts file.
TEST_F(NameLookups, SyslogdFindsItsRemoteHostByName)
{
    KXT_REQUIRE_SANDBOX();
    spec.net = true; // loopback of its own
    spec.tmpfs = {"/var"};
    const std::string syslogd = kxt::link("syslogd");
    auto r = kxt::sandbox_call(spec, [&] {
        int remote = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(5514);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(remote, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
            return 10;
        pid_t daemon = fork();
        if (daemon == 0) {
            execl(syslogd.c_str(), "syslogd", "-n", "-O", "/var/messages", "-R", "loghost:5514", nullptr);
            _exit(127);
        }
        bool up = kxt::wait_until([] {
            struct stat st;
            return stat("/var/log", &st) == 0 && S_ISSOCK(st.st_mode);
        });
        int status = 11;
        if (up) {
            int local = socket(AF_UNIX, SOCK_DGRAM, 0);
            sockaddr_un log{};
            log.sun_family = AF_UNIX;
            std::snprintf(log.sun_path, sizeof log.sun_path, "/var/log");
            const char message[] = "<13>Jan  1 00:00:05 by name";
            sendto(local, message, sizeof message - 1, 0, reinterpret_cast<sockaddr*>(&log), sizeof log);
            pollfd p{remote, POLLIN, 0};
            char got[512] = {};
            if (poll(&p, 1, 5000) == 1 && recv(remote, got, sizeof got - 1, 0) > 0) {
                std::printf("%s\n", got);
                status = 0;
            } else {
                status = 12;
            }
        }
        kill(daemon, SIGTERM);
        waitpid(daemon, nullptr, 0);
        return status;
    });
    if (!r.refused.empty())
        GTEST_SKIP() << r.refused;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("by name"), std::string::npos) << r.out << r.err;
}

// route takes a network and a gateway by name and lists them by name: the
// library's resolver routines over the networks and hosts files.
TEST_F(NameLookups, RouteAddsAndListsNetworksAndHostsByName)
{
    KXT_REQUIRE_SANDBOX();
    spec.net = true;
    const std::string route = kxt::link("route");
    auto r = kxt::sandbox_exec(spec,
                               {"dash", "-ec",
                                "ip link add va type veth peer name vb\n"
                                "ip addr add 192.0.2.1/24 dev va\n"
                                "ip link set va up\n"
                                "ip link set vb up\n"
                                "\"$0\" add -net testnet netmask 255.255.255.0 gw gw-host\n"
                                "\"$0\"\n",
                                route});
    if (!r.refused.empty())
        GTEST_SKIP() << r.refused;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("\ntestnet         gw-host         255.255.255.0   UG    0      0        0 va\n"),
              std::string::npos)
        << r.out;
}

} // namespace
