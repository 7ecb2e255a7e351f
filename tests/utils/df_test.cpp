// df: lines for mounts the test makes in a private mount namespace (tmpfs
// of known sizes, a fake "/dev/root", "rootfs", a hidden mount point, an
// ext2 image with reserved blocks), the arithmetic, and coreutils' numbers.
#include "cases.h"
#include "sandbox.h"
#include "utils.h"

#include <climits>
#include <dirent.h>
#include <sys/stat.h>

namespace {

const std::string header = "Filesystem           1k-blocks      Used Available Use% Mounted on\n";

std::string row(const std::string& device, long total, long used, long avail, long pct, const std::string& dir)
{
    char buf[512];
    snprintf(buf, sizeof buf, "%-21s%9ld %9ld %9ld %3ld%% %s\n", device.c_str(), total, used, avail, pct, dir.c_str());
    return buf;
}

// The block device under "/", found the way the system names it.
std::string real_root_device()
{
    struct stat root;
    stat("/", &root);
    dev_t want = S_ISBLK(root.st_mode) ? root.st_rdev : root.st_dev;
    DIR* d = opendir("/dev");
    std::string found = "/dev/root";
    while (dirent* e = d ? readdir(d) : nullptr) {
        std::string p = std::string("/dev/") + e->d_name;
        struct stat st;
        if (std::string(e->d_name) != ".." && stat(p.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == want) {
            found = p;
            break;
        }
    }
    if (d)
        closedir(d);
    return found;
}

TEST(DfScale, RoundsToKibIn64Bits)
{
    EXPECT_EQ(df_scale_to_kib(1000, 4096), 4000);
    EXPECT_EQ(df_scale_to_kib(3, 512), 2);
    EXPECT_EQ(df_scale_to_kib(1, 512), 1);
    EXPECT_EQ(df_scale_to_kib(1, 511), 0);
    EXPECT_EQ(df_scale_to_kib(0, 4096), 0);
    EXPECT_EQ(df_scale_to_kib(-1, 4096), -3); // toward zero
    EXPECT_EQ(df_scale_to_kib(INT32_MAX, 1024), INT32_MAX);
    // The product does not overflow in 32 bits.
    EXPECT_EQ(df_scale_to_kib(2000000, 4096), 8000000);
#if LONG_MAX > INT32_MAX
    EXPECT_EQ(df_scale_to_kib(INT32_MAX, 4096), 8589934588L);
#endif
}

// Runs a shell script in a private mount namespace with $1 = df, $2 = a
// scratch folder of the test.
kxt::SandboxResult in_mount_namespace(const std::string& script, const std::string& dir)
{
    kxt::SandboxSpec spec;
    return kxt::sandbox_exec(spec, {"dash", "-c", "set -e; " + script, "dash", kxt::link("df"), dir});
}

TEST(Df, MountsOfAPrivateNamespace)
{
    KXT_REQUIRE_SANDBOX();
    kxt::TempDir t;
    for (const char* d : {"a", "root", "r2", "sub", "empty"})
        t.dir(d);
    const std::string& d = t.path();
    // a: 4 MiB with 1 MiB used; root: a tmpfs named /dev/root; sub/m hidden
    // under a later mount over sub.
    auto r = in_mount_namespace("mount -t tmpfs -o size=4m kxtest $2/a; "
                                "head -c 1048576 /dev/zero > $2/a/fill; "
                                "mount -t tmpfs -o size=1m /dev/root $2/root; "
                                "mount -t tmpfs -o size=1m rootfs $2/r2; "
                                "mkdir $2/sub/m; mount -t tmpfs -o size=2m hidden $2/sub/m; "
                                "mount -t tmpfs -o size=3m over $2/sub; "
                                "mount -t tmpfs -o size=0 unlimited $2/empty; "
                                "set +e; "
                                "echo ==operands; $1 $2/a $2/a/fill $2/root $2/r2 /proc /nosuch; echo status $?; "
                                "echo ==table; $1 -k; echo status $?",
                                d);
    if (!r.refused.empty())
        GTEST_SKIP() << r.refused;
    std::string a = row("kxtest", 4096, 1024, 3072, 25, d + "/a");
    std::string root = row(real_root_device(), 1024, 0, 1024, 0, d + "/root");
    std::string proc = row("proc", 0, 0, 0, 0, "/proc");
    std::string operands = r.out.substr(0, r.out.find("==table"));
    EXPECT_EQ(operands, "==operands\n" + header + a + a + root + proc + "status 1\n");
    std::string table = r.out.substr(r.out.find("==table"));
    // Every mount of the namespace, in table order; none named rootfs, none
    // without blocks, and the hidden one reported.
    EXPECT_EQ(table.rfind("==table\n" + header, 0), 0u) << table;
    EXPECT_NE(table.find(a), std::string::npos) << table;
    EXPECT_NE(table.find(root), std::string::npos) << table;
    EXPECT_NE(table.find(row("over", 3072, 0, 3072, 0, d + "/sub")), std::string::npos) << table;
    EXPECT_EQ(table.find("rootfs "), std::string::npos) << table;
    EXPECT_EQ(table.find(" /proc\n"), std::string::npos) << table;
    EXPECT_EQ(table.find(" /sys\n"), std::string::npos) << table;
    EXPECT_EQ(table.find("unlimited"), std::string::npos) << table; // size=0 has no block count
    EXPECT_LT(table.find(a), table.find(root));
    EXPECT_NE(table.find("status 1\n"), std::string::npos);
    EXPECT_EQ(r.err,
              "df: /nosuch: can't find mount point.\n"
              "df: " +
                  d + "/sub/m: No such file or directory\n");
}

TEST(Df, ReservedBlocksAndRoundingOnAnExt2Image)
{
    KXT_REQUIRE_SANDBOX();
    kxt::TempDir t;
    t.dir("mnt");
    const std::string& d = t.path();
    // 4096 blocks of 1 KiB, 10% reserved, about 1 MiB written.
    auto r = in_mount_namespace("mkfs.ext2 -q -F -b 1024 -m 10 $2/img 4096 >/dev/null; "
                                "mount -o loop $2/img $2/mnt; "
                                "head -c 1000000 /dev/zero > $2/mnt/fill; sync; "
                                "stat -f -c '%b %f %a %S' $2/mnt; $1 $2/mnt; /bin/df -k $2/mnt",
                                d);
    if (!r.refused.empty())
        GTEST_SKIP() << r.refused;
    if (r.status != 0 && r.err.find("loop") != std::string::npos)
        GTEST_SKIP() << "no loop device here: " << r.err;
    ASSERT_EQ(r.status, 0) << r.err;
    long blocks, bfree, bavail, bsize;
    ASSERT_EQ(sscanf(r.out.c_str(), "%ld %ld %ld %ld", &blocks, &bfree, &bavail, &bsize), 4) << r.out;
    long used = blocks - bfree;
    long pct = (used * 100 + (used + bavail) / 2) / (used + bavail);
    auto kib = [&](long n) { return (n * bsize + 512) / 1024; };
    std::string lines = r.out.substr(r.out.find('\n') + 1);
    std::string ours = lines.substr(0, lines.find("Filesystem", 1));
    std::string mine = ours.substr(ours.find('\n') + 1);
    ASSERT_EQ(mine.rfind("/dev/loop", 0), 0u) << ours;
    std::string device = mine.substr(0, mine.find(' '));
    EXPECT_EQ(ours, header + row(device, kib(blocks), kib(used), kib(bavail), pct, d + "/mnt"));
    // coreutils agrees on the three counts and the mount point.
    std::string gnu = lines.substr(lines.find("Filesystem", 1));
    gnu = gnu.substr(gnu.find('\n') + 1);
    char dev[256], dir[512];
    long g_total, g_used, g_avail;
    ASSERT_EQ(sscanf(gnu.c_str(), "%255s %ld %ld %ld %*s %511s", dev, &g_total, &g_used, &g_avail, dir), 5);
    EXPECT_EQ(g_total, kib(blocks));
    EXPECT_EQ(g_used, kib(used));
    EXPECT_EQ(g_avail, kib(bavail));
    EXPECT_EQ(std::string(dir), d + "/mnt");
}

// The counts and the mount point are coreutils' own (on a file system of
// the test's, which nothing else writes to meanwhile).
TEST(Df, SameCountsAsCoreutils)
{
    KXT_REQUIRE_SANDBOX();
    kxt::TempDir t;
    t.dir("a");
    auto r = in_mount_namespace("mount -t tmpfs -o size=7m same $2/a; "
                                "head -c 1234567 /dev/urandom > $2/a/fill; "
                                "$1 $2/a; /bin/df -k $2/a",
                                t.path());
    if (!r.refused.empty())
        GTEST_SKIP() << r.refused;
    ASSERT_EQ(r.status, 0) << r.err;
    std::string ours = r.out.substr(0, r.out.find("Filesystem", 1));
    std::string gnu = r.out.substr(ours.size());
    EXPECT_EQ(ours.substr(0, header.size()), header);
    long o[3], g[3];
    char dir[256], gdir[256];
    std::string ol = ours.substr(ours.find('\n') + 1), gl = gnu.substr(gnu.find('\n') + 1);
    ASSERT_EQ(sscanf(ol.c_str(), "same %ld %ld %ld %*s %255s", &o[0], &o[1], &o[2], dir), 4) << ol;
    ASSERT_EQ(sscanf(gl.c_str(), "same %ld %ld %ld %*s %255s", &g[0], &g[1], &g[2], gdir), 4) << gl;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(o[i], g[i]) << i;
    EXPECT_STREQ(dir, gdir);
    EXPECT_EQ(o[0], 7168);
    EXPECT_EQ(o[1], 1208); // 302 pages of 4 KiB
}

TEST(Df, UsageAndWriteFailure)
{
    std::string usage = kxt::run("df", {"--help"}).err;
    ASSERT_NE(usage.find("Usage: df "), std::string::npos);
    utils_test::run_cases("df",
                          {
                              {{"-x"}, "", "df: invalid option -- 'x'\n" + usage, 1},
                              {{"/nosuch"}, header, "df: /nosuch: can't find mount point.\n", 1},
                          });
    kxt::RunOptions full;
    full.stdout_path = "/dev/full";
    auto r = kxt::run("df", {"/"}, full);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
}

} // namespace
