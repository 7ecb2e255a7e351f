// ls: layouts (columns at given widths, -x, single and long styles), labels
// for several operands, the option-string-order rule, sorting, every field
// of the long format, and side by side with coreutils where the two agree.
#include "cases.h"
#include "sandbox.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using utils_test::Case;

namespace {

void set_times(const std::string& path, time_t mtime, time_t atime)
{
    timespec t[2] = {{atime, 0}, {mtime, 0}};
    utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW);
}

std::string ctime_utc(time_t t)
{
    char buf[64];
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tm);
    return buf;
}

// The 13 columns of the short date: month and day, then the time or the year.
std::string short_date(time_t t, bool recent)
{
    std::string c = ctime_utc(t);
    return c.substr(4, 6) + " " + (recent ? c.substr(11, 5) + " " : " " + c.substr(20, 4) + " ");
}

class Ls : public ::testing::Test {
protected:
    void SetUp() override
    {
        d = tmp.path();
        o.cwd = d;
        o.env = {"TZ=UTC0", "LC_ALL=C"};
    }
    kxt::Result ls(const std::vector<std::string>& args) { return kxt::run("ls", args, o); }
    void expect(const std::vector<Case>& cases) { utils_test::run_cases("ls", cases, o); }
    kxt::TempDir tmp;
    std::string d;
    kxt::RunOptions o;
};

class LsNames : public Ls {
protected:
    void SetUp() override
    {
        Ls::SetUp();
        for (const char* n : {"a", "bb", "ccc", "dddd", "eeeee", "f", "g"})
            tmp.file(n);
    }
};

TEST_F(LsNames, ColumnLayouts)
{
    // Column width = longest name (5) + the tab stop gap (2).
    expect({
        {{"-C", "-w", "20"}, "a      eeeee\nbb     f\nccc    g\ndddd\n", "", 0},
        {{"-C", "-w", "21"}, "a      dddd   g\nbb     eeeee\nccc    f\n", "", 0},
        {{"-C", "-w", "49"}, "a      bb     ccc    dddd   eeeee  f      g\n", "", 0},
        {{"-C", "-w", "48"}, "a      ccc    eeeee  g\nbb     dddd   f\n", "", 0},
        // Fewer than two columns fit: one entry per line.
        {{"-C", "-w", "13"}, "a\nbb\nccc\ndddd\neeeee\nf\ng\n", "", 0},
        {{"-C", "-w", "0"}, "a\nbb\nccc\ndddd\neeeee\nf\ng\n", "", 0},
        {{"-C", "-w", "abc"}, "a\nbb\nccc\ndddd\neeeee\nf\ng\n", "", 0},
        // -x fills rows across.
        {{"-Cx", "-w", "20"}, "a      bb\nccc    dddd\neeeee  f\ng\n", "", 0},
        {{"-C", "-x", "-w", "21"}, "a      bb     ccc\ndddd   eeeee  f\ng\n", "", 0},
        // -T sets the gap; text that reaches the next column gets no space.
        {{"-C", "-T", "0", "-x", "-w", "10"}, "a    bb\nccc  dddd\neeeeef\ng\n", "", 0},
        {{"-C", "-T", "4", "-w", "30"}, "a        dddd     g\nbb       eeeee\nccc      f\n", "", 0},
        {{"-C", "-T", "65538", "-w", "20"}, "a      eeeee\nbb     f\nccc    g\ndddd\n", "", 0},
        // Default width in a pipe: 80 - 1.
        {{"-C"}, "a      bb     ccc    dddd   eeeee  f      g\n", "", 0},
        {{"-r", "-C", "-w", "20"}, "g      ccc\nf      bb\neeeee  a\ndddd\n", "", 0},
    });
}

TEST_F(LsNames, InodeAndBlockFieldsWidenTheColumns)
{
    struct stat a, f;
    stat((d + "/a").c_str(), &a);
    stat((d + "/f").c_str(), &f);
    // Both names are one letter long: width 1 + 8 + 2 = 11, two columns in 30.
    char first[32], second[32];
    snprintf(first, sizeof first, "%7ld a", static_cast<long>(static_cast<int32_t>(a.st_ino)));
    snprintf(second, sizeof second, "%7ld f\n", static_cast<long>(static_cast<int32_t>(f.st_ino)));
    std::string pad(strlen(first) < 11 ? 11 - strlen(first) : 0, ' ');
    EXPECT_EQ(ls({"-C", "-i", "-w", "30", "a", "f"}).out, first + pad + second);
    // Width 1 + 5 + 2 = 8: three columns in 24 (empty files have no blocks).
    EXPECT_EQ(ls({"-C", "-s", "-w", "24", "a", "f", "g"}).out, "   0 a     0 f     0 g\n");
}

TEST_F(LsNames, OnATerminalColumnsAreTheDefault)
{
    kxt::Pty pty2(22, 24); // width 21
    pty2.spawn(kxt::link("ls"), {"ls", d}, {"TZ=UTC0"});
    std::string out = pty2.read_all();
    EXPECT_EQ(pty2.wait(), 0);
    std::string plain;
    for (char c : out)
        if (c != '\r')
            plain += c;
    EXPECT_EQ(plain, "a      dddd   g\nbb     eeeee\nccc    f\n");
    // -1 on a terminal is still one per line.
    kxt::Pty pty3(22, 24);
    pty3.spawn(kxt::link("ls"), {"ls", "-1", d + "/a", d + "/bb"}, {"TZ=UTC0"});
    out = pty3.read_all();
    EXPECT_EQ(pty3.wait(), 0);
    EXPECT_EQ(out, d + "/a\r\n" + d + "/bb\r\n");
}

TEST_F(LsNames, OptionsActInOptionStringOrder)
{
    const std::string single = "a\nbb\nccc\ndddd\neeeee\nf\ng\n";
    const std::string cols = "a      eeeee\nbb     f\nccc    g\ndddd\n";
    expect({
        // -1 comes after -C in the option string, whatever the command line says.
        {{"-1", "-C", "-w", "20"}, single, "", 0},
        {{"-C", "-1", "-w", "20"}, single, "", 0},
        // In a pipe -x alone still gives one per line.
        {{"-x", "-w", "20"}, single, "", 0},
        {{"-w", "20"}, single, "", 0},
        {{"-C", "-w", "20", "-n", "-e"}, cols, "", 0},
        // -g and -k change nothing.
        {{"-gk"}, single, "", 0},
        {{"-C", "-g", "-k", "-w", "20"}, cols, "", 0},
    });
    // -i and -s lead the name in the single style too.
    struct stat sa;
    stat((d + "/a").c_str(), &sa);
    char lead[64];
    snprintf(lead, sizeof lead, "%7ld %4lld a\n", static_cast<long>(static_cast<int32_t>(sa.st_ino)),
             static_cast<long long>(sa.st_blocks) / 2);
    expect({{{"-is", "a"}, lead, "", 0}});
    // -l follows -C: long, either way round; -l1: single with the long
    // fields but no owner and group.
    chmod((d + "/a").c_str(), 0644);
    struct stat st;
    stat((d + "/a").c_str(), &st);
    std::string date = short_date(st.st_mtime, true);
    expect({
        {{"-C", "-l", "a"},
         "-rw-r--r--    1 " + std::to_string(st.st_uid) + std::string(8 - std::to_string(st.st_uid).size(), ' ') + " " +
             std::to_string(st.st_gid) + std::string(8 - std::to_string(st.st_gid).size(), ' ') + "        0 " + date +
             "a\n",
         "",
         0},
        {{"-l1", "a"}, "-rw-r--r--    1         0 " + date + "a\n", "", 0},
        {{"-1l", "a"}, "-rw-r--r--    1         0 " + date + "a\n", "", 0},
    });
    EXPECT_EQ(ls({"-l", "-C", "a"}).out, ls({"-C", "-l", "a"}).out);
}

class LsTree : public Ls {
protected:
    void SetUp() override
    {
        Ls::SetUp();
        tmp.file("file", "12345");
        tmp.file("d1/x", "1");
        tmp.file("d1/.hid", "1");
        tmp.file("d2/y", "1");
        tmp.dir("empty");
        symlink("d1", (d + "/ldir").c_str());
        symlink("gone", (d + "/d2/dangling").c_str());
    }
};

TEST_F(LsTree, OperandsAndLabels)
{
    expect({
        {{}, "d1\nd2\nempty\nfile\nldir\n", "", 0},
        {{"."}, "d1\nd2\nempty\nfile\nldir\n", "", 0},
        {{"d1"}, "x\n", "", 0},
        {{"file", "d1"}, "file\n\nd1:\nx\n", "", 0},
        {{"d2", "d1"}, "d1:\nx\n\nd2:\ndangling\ny\n", "", 0},
        {{"d1", "empty", "file"}, "file\n\nd1:\nx\n\nempty:\n", "", 0},
        {{"empty", "d1"}, "d1:\nx\n\nempty:\n", "", 0},
        {{"d1/", "./d2"}, "./d2:\ndangling\ny\n\nd1/:\nx\n", "", 0},
        // Files are printed first, sorted, whatever the operand order.
        {{"file", "d2/y", "d1/x"}, "d1/x\nd2/y\nfile\n", "", 0},
        {{"nosuch"}, "", "ls: nosuch: No such file or directory\n", 1},
        {{"nosuch", "file", "d1"}, "file\n\nd1:\nx\n", "ls: nosuch: No such file or directory\n", 1},
        // -d lists directories as entries.
        {{"-d"}, ".\n", "", 0},
        {{"-d", "d1", "file"}, "d1\nfile\n", "", 0},
        {{"-d", "d2", "d1", "nosuch"}, "d1\nd2\n", "ls: nosuch: No such file or directory\n", 1},
        // A link to a folder is a file without -L and a folder with it.
        {{"ldir"}, "ldir\n", "", 0},
        {{"-L", "ldir"}, "x\n", "", 0},
        {{"-L", "ldir", "file"}, "file\n\nldir:\nx\n", "", 0},
        // An entry that cannot be examined is reported and skipped.
        {{"-L", "d2"}, "y\n", "ls: d2/dangling: No such file or directory\n", 1},
    });
}

TEST_F(LsTree, HiddenNames)
{
    expect({
        {{"d1"}, "x\n", "", 0},
        {{"-a", "d1"}, ".\n..\n.hid\nx\n", "", 0},
        {{"-A", "d1"}, ".hid\nx\n", "", 0},
        {{"-aA", "d1"}, ".\n..\n.hid\nx\n", "", 0},
        // -x clears -a and -d (they come before it), not -A.
        {{"-a", "-x", "d1"}, "x\n", "", 0},
        {{"-A", "-x", "d1"}, ".hid\nx\n", "", 0},
        {{"-d", "-x", "d1"}, "x\n", "", 0},
        {{"-d", "-x", "d1", "file"}, "file\n\nd1:\nx\n", "", 0},
    });
}

TEST_F(Ls, Sorting)
{
    const time_t base = 1283475557;
    struct F {
        const char* name;
        size_t size;
        time_t mtime, atime;
    };
    const F files[] = {
        {"a.z", 30, base + 10, base + 300},
        {"b.y", 10, base + 30, base + 100},
        {"c.x", 20, base + 20, base + 200},
        {"d.w", 20, base + 40, base + 50},
    };
    for (const auto& f : files) {
        tmp.file(f.name, std::string(f.size, 'x'));
        set_times(d + "/" + f.name, f.mtime, f.atime);
    }
    // The change times are all those of the last second or two.
    const std::string by_name = "a.z\nb.y\nc.x\nd.w\n";
    const std::string by_size = "a.z\nc.x\nd.w\nb.y\n";
    const std::string by_mtime = "d.w\nb.y\nc.x\na.z\n";
    const std::string by_atime = "a.z\nc.x\nb.y\nd.w\n";
    auto rev = [](std::string s) {
        std::vector<std::string> lines;
        for (size_t p = 0, n; (n = s.find('\n', p)) != std::string::npos; p = n + 1)
            lines.insert(lines.begin(), s.substr(p, n - p));
        std::string out;
        for (auto& l : lines)
            out += l + "\n";
        return out;
    };
    expect({
        {{}, by_name, "", 0},
        {{"-S"}, by_size, "", 0},
        {{"-Sr"}, rev(by_size), "", 0},
        {{"-r"}, rev(by_name), "", 0},
        {{"-t"}, by_mtime, "", 0},
        {{"-tr"}, rev(by_mtime), "", 0},
        {{"-u"}, by_atime, "", 0},
        // The latest of t, S, X, v in the option string wins...
        {{"-tS"}, by_size, "", 0},
        {{"-St"}, by_size, "", 0},
        {{"-Sv"}, by_name, "", 0},
        {{"-tX"}, by_name, "", 0},
        // ...and -c or -u over all of them; -u over -c.
        {{"-uS"}, by_atime, "", 0},
        {{"-uc"}, by_atime, "", 0},
        {{"-tu"}, by_atime, "", 0},
        {{"-X"}, by_name, "", 0},
        {{"-v"}, by_name, "", 0},
    });
    // Change times: the fixture's differ by at most a second or two, so
    // order by them and compare with the kernel's own record.
    std::vector<std::pair<time_t, std::string>> ct;
    for (const auto& f : files) {
        struct stat st;
        stat((d + "/" + f.name).c_str(), &st);
        ct.emplace_back(st.st_ctime, f.name);
    }
    std::sort(ct.begin(), ct.end(),
              [](auto& x, auto& y) { return x.first != y.first ? x.first > y.first : x.second < y.second; });
    std::string by_ctime;
    for (auto& c : ct)
        by_ctime += c.second + "\n";
    expect({{{"-c"}, by_ctime, "", 0}, {{"-cS"}, by_ctime, "", 0}, {{"-tc"}, by_ctime, "", 0}});
}

TEST_F(Ls, SortsManyEntries)
{
    // Enough entries for every gap of the shell sort.
    std::vector<std::string> names;
    for (int i = 0; i < 57; ++i) {
        char n[16];
        snprintf(n, sizeof n, "n%02d", (i * 37) % 57);
        names.push_back(n);
        tmp.file(n, std::string(static_cast<size_t>(i % 5), 'x'));
    }
    std::sort(names.begin(), names.end());
    std::string want;
    for (const auto& n : names)
        want += n + "\n";
    EXPECT_EQ(ls({}).out, want);
    // By size, largest first, ties by name.
    std::vector<std::pair<size_t, std::string>> sized;
    for (int i = 0; i < 57; ++i) {
        char n[16];
        snprintf(n, sizeof n, "n%02d", (i * 37) % 57);
        sized.emplace_back(static_cast<size_t>(i % 5), n);
    }
    std::sort(sized.begin(), sized.end(),
              [](auto& x, auto& y) { return x.first != y.first ? x.first > y.first : x.second < y.second; });
    want.clear();
    for (auto& s : sized)
        want += s.second + "\n";
    EXPECT_EQ(ls({"-S"}).out, want);
}

TEST_F(Ls, LongFormat)
{
    if (!kxt::is_root())
        GTEST_SKIP() << "owners and device nodes need root";
    time_t now = time(nullptr);
    const time_t old_time = 1283475557;
    std::string f = tmp.file("f", "hello");
    chown(f.c_str(), 1234, 56789);
    chmod(f.c_str(), 04751);
    set_times(f, old_time, old_time + 1);
    std::string big = tmp.file("big", std::string(123456, 'b'));
    set_times(big, now - 100, now - 100);
    mkdir((d + "/dir").c_str(), 01777);
    chmod((d + "/dir").c_str(), 01777);
    set_times(d + "/dir", now, now);
    symlink("f", (d + "/lnk").c_str());
    set_times(d + "/lnk", now, now);
    mknod((d + "/cdev").c_str(), S_IFCHR | 0620, makedev(4, 64));
    mknod((d + "/bdev").c_str(), S_IFBLK | 0660, makedev(259, 1000));
    chmod((d + "/cdev").c_str(), 0620);
    chmod((d + "/bdev").c_str(), 0660);
    set_times(d + "/cdev", now, now);
    set_times(d + "/bdev", now, now);
    link(f.c_str(), (d + "/hard").c_str());

    std::string recent = short_date(now, true);
    struct stat dst;
    stat((d + "/dir").c_str(), &dst);
    char dir_size[16];
    snprintf(dir_size, sizeof dir_size, "%9lld", static_cast<long long>(dst.st_size));
    std::string old = short_date(old_time, false);
    expect({
        {{"-l", "f"}, "-rwsr-x--x    2 1234     56789           5 " + old + "f\n", "", 0},
        // -n acts only in long format, where ids are always numeric.
        {{"-ln", "f"}, "-rwsr-x--x    2 1234     56789           5 " + old + "f\n", "", 0},
        {{"-n", "f"}, "f\n", "", 0},
        {{"-l", "big"}, "-rw-r--r--    1 0        0          123456 " + short_date(now - 100, true) + "big\n", "", 0},
        {{"-ld", "dir"}, "drwxrwxrwt    2 0        0       " + std::string(dir_size) + " " + recent + "dir\n", "", 0},
        {{"-l", "lnk"}, "lrwxrwxrwx    1 0        0               1 " + recent + "lnk -> f\n", "", 0},
        {{"-lL", "lnk"}, "-rwsr-x--x    2 1234     56789           5 " + old + "lnk\n", "", 0},
        {{"-l", "cdev", "bdev"},
         "brw-rw----    1 0        0        259, 1000 " + recent +
             "bdev\n"
             "crw--w----    1 0        0          4,  64 " +
             recent + "cdev\n",
         "",
         0},
        // -e: the full date; -u: the access time.
        {{"-le", "f"}, "-rwsr-x--x    2 1234     56789           5 " + ctime_utc(old_time) + " f\n", "", 0},
        {{"-lu", "f"}, "-rwsr-x--x    2 1234     56789           5 " + short_date(old_time + 1, false) + "f\n", "", 0},
        {{"-e", "f"}, "f\n", "", 0},
        // -l1: one per line with the long fields, owner and group left out.
        {{"-l1", "f"}, "-rwsr-x--x    2         5 " + old + "f\n", "", 0},
    });
    // The change time is the kernel's; -c shows it.
    struct stat st;
    stat(f.c_str(), &st);
    expect(
        {{{"-lc", "f"}, "-rwsr-x--x    2 1234     56789           5 " + short_date(st.st_ctime, true) + "f\n", "", 0}});

    // Inode and block fields lead the line.
    stat(big.c_str(), &st);
    char lead[64];
    snprintf(lead, sizeof lead, "%7ld %4lld ", static_cast<long>(static_cast<int32_t>(st.st_ino)),
             static_cast<long long>(st.st_blocks) / 2);
    expect({{{"-lis", "big"},
             std::string(lead) + "-rw-r--r--    1 0        0          123456 " + short_date(now - 100, true) + "big\n",
             "",
             0}});
}

// A time past the C library's calendar (tmpfs keeps 64-bit seconds) still
// gets its columns instead of ending the process.
TEST(LsTime, BeyondTheCalendar)
{
    KXT_REQUIRE_SANDBOX();
    kxt::TempDir t;
    t.dir("m");
    kxt::SandboxSpec spec;
    spec.env = {"TZ=UTC0"};
    auto r = kxt::sandbox_exec(spec,
                               {"dash", "-c",
                                "mount -t tmpfs far $2/m && touch -d @100000000000000000 $2/m/f && "
                                "\"$1\" -l $2/m/f && \"$1\" -le $2/m/f",
                                "dash", kxt::link("ls"), t.path()});
    if (!r.refused.empty())
        GTEST_SKIP() << r.refused;
    std::string f = t.path() + "/m/f";
    if (sizeof(time_t) < 8) {
        // A 32-bit time cannot hold it: the kernel refuses the stat record.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "ls: " + f + ": " + strerror(EOVERFLOW) + "\n");
        EXPECT_EQ(r.status, 1);
        return;
    }
    EXPECT_EQ(r.out,
              "-rw-r--r--    1 0        0               0 ??? ??  ???? " + f +
                  "\n"
                  "-rw-r--r--    1 0        0               0 ??? ??? ?? ??:??:?? ???? " +
                  f + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST_F(Ls, RecentMeansFrom899SecondsAheadToHalfAYearBack)
{
    time_t now = time(nullptr);
    struct T {
        const char* name;
        long offset;
        bool recent;
    };
    // A few seconds' margin around each edge for the time the run takes.
    const T times[] = {
        {"past_recent", -15767999 + 5, true},
        {"past_old", -15768000 - 5, false},
        {"future_recent", 899 - 5, true},
        {"future_far", 900 + 5, false},
        {"now", 0, true},
    };
    std::string want;
    for (const auto& t : times)
        tmp.file(t.name);
    std::vector<std::pair<std::string, std::string>> lines;
    for (const auto& t : times) {
        set_times(d + "/" + t.name, now + t.offset, now);
        lines.emplace_back(t.name,
                           "-rw-r--r--    1 0        0               0 " + short_date(now + t.offset, t.recent) +
                               t.name + "\n");
    }
    std::sort(lines.begin(), lines.end());
    for (auto& l : lines)
        want += l.second;
    if (kxt::is_root()) { // the files are root's: owner and group 0
        EXPECT_EQ(ls({"-l"}).out, want);
    }
    // Whoever runs it, the time or the year column is the right one.
    for (const auto& t : times) {
        auto one = ls({"-l", t.name});
        EXPECT_NE(one.out.find(short_date(now + t.offset, t.recent) + t.name), std::string::npos) << t.name;
    }
}

TEST_F(LsTree, ErrorsUsageAndWriteFailure)
{
    std::string usage = kxt::run("ls", {"--help"}).err;
    ASSERT_NE(usage.find("Usage: ls "), std::string::npos);
    expect({
        {{"-Z"}, "", "ls: invalid option -- 'Z'\n" + usage, 1},
        {{"-w"}, "", "ls: option requires an argument -- 'w'\n" + usage, 1},
        {{"-R"}, "", "ls: invalid option -- 'R'\n" + usage, 1},
    });
    kxt::RunOptions full = o;
    full.stdout_path = "/dev/full";
    auto r = kxt::run("ls", {}, full);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
}

TEST_F(LsTree, UnreadableFolderForAnOrdinaryUser)
{
    if (!kxt::is_root())
        GTEST_SKIP() << "switching to nobody needs root";
    chmod(d.c_str(), 0755);
    std::string locked = tmp.dir("locked");
    chmod(locked.c_str(), 0);
    std::string exe = d + "/ls";
    symlink(kxt::executable().c_str(), exe.c_str());
    auto r = kxt::run_host({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", exe, "locked", "d1"}, o);
    EXPECT_EQ(r.out, "d1:\nx\n\nlocked:\n");
    EXPECT_EQ(r.err, "ls: locked: Permission denied\n");
    EXPECT_EQ(r.status, 1);
}

// What ls allocates it frees. LeakSanitizer runs with globals not counted as
// roots, so memory merely kept reachable from a global shows as a leak too;
// what the C library keeps for itself (stdio buffers, time-zone names) and
// the C++ runtime's start-up pool are left out by name.
TEST_F(LsTree, FreesWhatItAllocates)
{
#ifndef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "needs the sanitizer build";
#else
    kxt::TempDir aside;
    std::string suppressions = aside.file("lsan.supp", "leak:_IO_file_doallocate\nleak:tzset.c\nleak:_dl_init\n");
    kxt::RunOptions leaks = o;
    leaks.env.push_back("ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0");
    leaks.env.push_back("LSAN_OPTIONS=use_globals=0:exitcode=23:suppressions=" + suppressions);
    struct Row {
        std::vector<std::string> args;
        int status;
    };
    for (const Row& row : std::vector<Row>{{{"-l", "d1", "d2", "file", "ldir"}, 0},
                                           {{"-la"}, 0},
                                           {{"-C", "-i", "-s", "d1", "empty"}, 0},
                                           {{"-d", "d1", "file"}, 0},
                                           {{"-lL", "d2", "nosuch"}, 1}}) {
        auto r = kxt::run("ls", row.args, leaks);
        EXPECT_EQ(r.status, row.status) << utils_test::show(row.args) << r.err;
        EXPECT_EQ(r.err.find("LeakSanitizer"), std::string::npos) << utils_test::show(row.args) << r.err;
    }
#endif
}

// Where the two agree, the bytes are coreutils' own (C locale).
TEST_F(LsTree, SameAsCoreutils)
{
    tmp.file("big", std::string(5000, 'x'));
    tmp.file("mid", std::string(300, 'x'));
    tmp.file(".dot", "");
    const time_t base = 1283475557;
    int i = 0;
    for (const char* n : {"big", "mid", "file", "d1", "d2", "empty", ".dot"})
        set_times(d + "/" + n, base + 60 * (i++ * 7 % 5), base);
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{},
                                                                               {"-1"},
                                                                               {"-a"},
                                                                               {"-A"},
                                                                               {"-d", "d1", "d2", "file"},
                                                                               {"-r"},
                                                                               {"-S"},
                                                                               {"-t"},
                                                                               {"-1", "d1", "d2"},
                                                                               {"-a", "d1"},
                                                                               {"-A", "d1"},
                                                                               {"-Sr"},
                                                                               {"-tr"},
                                                                               {"file", "d1"},
                                                                               {"-d"},
                                                                               {"-1", "nosuch", "file"}}) {
        std::vector<std::string> gnu{"/bin/ls"};
        gnu.insert(gnu.end(), args.begin(), args.end());
        auto ours = ls(args);
        auto theirs = kxt::run_host(gnu, o);
        SCOPED_TRACE(utils_test::show(args));
        EXPECT_EQ(ours.out, theirs.out);
        EXPECT_EQ(ours.status != 0, theirs.status != 0);
    }
}

} // namespace
