// The sandbox runner keeps what the child does away from the host.
#include "harness.h"
#include "sandbox.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <pwd.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

TEST(Sandbox, BindsFixtureOverHostFileOnlyInside)
{
    KXT_REQUIRE_SANDBOX();
    kxt::TempDir dir;
    std::string fixture = dir.file("passwd", "sandboxer:x:4321:4321::/nonexistent:/bin/false\n");
    std::string before = kxt::read_file("/etc/passwd");

    kxt::SandboxSpec spec;
    spec.binds = {{fixture, "/etc/passwd"}};
    spec.files_only = true;
    auto r = kxt::sandbox_call(spec, [] {
        struct passwd* pw = getpwnam("sandboxer");
        std::printf("%s\n", pw ? pw->pw_dir : "none");
        // The fixture has no root row, so finding root means the lookup still reached the host's
        // accounts; status 3 tells that apart from other failures.
        return getpwnam("root") ? 3 : 0;
    });
    ASSERT_EQ(r.refused, "");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "/nonexistent\n");
    // The text is read again after the child has ended, so a bind mount or a write that reached
    // the host would show here.
    EXPECT_EQ(kxt::read_file("/etc/passwd"), before);
    EXPECT_EQ(getpwnam("sandboxer"), nullptr);
}

TEST(Sandbox, PidNamespaceMakesChildProcessOneWithItsOwnProc)
{
    KXT_REQUIRE_SANDBOX();
    kxt::SandboxSpec spec;
    spec.pid = true;
    auto r = kxt::sandbox_call(spec, [] {
        char self[64] = {};
        // readlink adds no terminator. The zeroed buffer and the size less one leave a NUL at the
        // end.
        ssize_t n = readlink("/proc/self", self, sizeof self - 1);
        std::printf("%d %s\n", static_cast<int>(getpid()), n > 0 ? self : "?");
        return 7;
    });
    ASSERT_EQ(r.refused, "");
    EXPECT_EQ(r.status, 7);
    // The first 1 comes from getpid and the second from the /proc/self link. With the host's /proc
    // still mounted the link would name the child's pid on the host instead.
    EXPECT_EQ(r.out, "1 1\n");
}

TEST(Sandbox, UtsNamespaceKeepsHostNameAndFeedsInput)
{
    KXT_REQUIRE_SANDBOX();
    // gethostname need not terminate a name that it cuts, so the last byte of the zeroed buffer is
    // kept out of its reach.
    char host[HOST_NAME_MAX + 1] = {};
    gethostname(host, sizeof host - 1);
    kxt::SandboxSpec spec;
    spec.uts = true;
    spec.input = "from stdin\n";
    auto r = kxt::sandbox_call(spec, [] {
        char line[64] = {};
        // Status 2 stands for input that did not arrive, and 1 further down for a refused host
        // name.
        if (!std::fgets(line, sizeof line, stdin))
            return 2;
        // Sending the line back on the error stream checks the input and the capture of stderr in
        // one step.
        std::fputs(line, stderr);
        return sethostname("kx-sandbox", 10) == 0 ? 0 : 1;
    });
    ASSERT_EQ(r.refused, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "from stdin\n");
    char after[HOST_NAME_MAX + 1] = {};
    gethostname(after, sizeof after - 1);
    EXPECT_STREQ(after, host);
}

TEST(Sandbox, TimeOutKillsTheChild)
{
    KXT_REQUIRE_SANDBOX();
    kxt::SandboxSpec spec;
    spec.timeout_ms = 300;
    // The sleep lasts a hundred times longer than the limit, so an early end can come only from
    // the kill.
    auto r = kxt::sandbox_exec(spec, {"sleep", "30"});
    ASSERT_EQ(r.refused, "");
    EXPECT_TRUE(r.timed_out);
    // A death by signal is reported the way a shell does it: 128 + 9 = 137 for SIGKILL.
    EXPECT_EQ(r.status, 128 + SIGKILL);
}

TEST(Sandbox, RefusesAMissingBindTargetOnTheHost)
{
    KXT_REQUIRE_SANDBOX();
    kxt::TempDir dir;
    std::string fixture = dir.file("f", "x");
    kxt::SandboxSpec spec;
    // The target does not exist and no tmpfs covers its directory, so making it would leave a file
    // on the host. In the tmpfs test below a missing target is made instead.
    spec.binds = {{fixture, dir.path() + "/missing"}};
    auto r = kxt::sandbox_call(spec, [] { return 0; });
    EXPECT_NE(r.refused.find("bind target"), std::string::npos) << r.refused;
    // A refused call has no exit status to report, which -1 stands for.
    EXPECT_EQ(r.status, -1);
    // The refusal must come before anything is created on the host.
    EXPECT_NE(access((dir.path() + "/missing").c_str(), F_OK), 0);
}

TEST(Sandbox, TmpfsAndExecWithEnvironment)
{
    KXT_REQUIRE_SANDBOX();
    kxt::TempDir dir;
    std::string fixture = dir.file("hosts", "10.9.8.7 fixturehost\n");
    kxt::SandboxSpec spec;
    spec.tmpfs = {dir.path()};
    // The target lies inside the tmpfs, so the file made for it vanishes with the mount and never
    // reaches the real directory.
    spec.binds = {{"/etc/hostname", dir.path() + "/new"}};
    spec.env = {"KX_SANDBOX_VALUE=42"};
    // The argument after the script becomes $0, so the path reaches the shell without being pasted
    // into the script text.
    auto r = kxt::sandbox_exec(spec, {"sh", "-c", "ls \"$0\"; echo $KX_SANDBOX_VALUE", dir.path()});
    ASSERT_EQ(r.refused, "");
    EXPECT_EQ(r.status, 0) << r.err;
    // The tmpfs hides the fixture and holds only the made bind target.
    EXPECT_EQ(r.out, "new\n42\n");
    EXPECT_EQ(kxt::read_file(fixture), "10.9.8.7 fixturehost\n");
}

} // namespace

namespace {

TEST(Sandbox, IpcAndNetworkNamespacesAreTheirOwn)
{
    KXT_REQUIRE_SANDBOX();
    constexpr key_t key = 0x4b58e1;
    kxt::SandboxSpec spec;
    spec.ipc = true;
    spec.net = true;
    auto r = kxt::sandbox_call(spec, [&] {
        int queue = msgget(key, IPC_CREAT | 0600);
        struct if_nameindex* names = if_nameindex();
        int count = 0;
        // The array from if_nameindex ends with an entry whose index is 0; the test of n covers a
        // null result.
        for (struct if_nameindex* n = names; n && n->if_index; ++n)
            ++count;
        unsigned up = 0;
        // The socket carries no traffic; it is there because the interface flags are asked for by
        // an ioctl on a socket.
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        struct ifreq ifr { };
        std::strcpy(ifr.ifr_name, "lo");
        if (ioctl(fd, SIOCGIFFLAGS, &ifr) == 0)
            up = ifr.ifr_flags & IFF_UP;
        // "1 1 lo 1" reads as queue made, one interface, its name, interface up. A new network
        // namespace starts with the loopback down, so the last 1 shows that the runner brought it
        // up.
        std::printf("%d %d %s %d\n", queue >= 0, count, names ? names[0].if_name : "?", up != 0);
        return 0;
    });
    ASSERT_EQ(r.refused, "");
    EXPECT_EQ(r.out, "1 1 lo 1\n") << r.err;
    // Without IPC_CREAT msgget only looks a queue up. A queue outlives the process that made it,
    // so one created in the host's namespace would still be found here.
    EXPECT_EQ(msgget(key, 0), -1);
    EXPECT_EQ(errno, ENOENT);
}

} // namespace
