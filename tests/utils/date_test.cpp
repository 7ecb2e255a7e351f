// date: every input form and output format against a file of known time,
// the usage conflicts, and the clock setting (failure path as nobody, the
// set path through the setter seam in a child process).
#include "cases.h"
#include "applets.h"
#include "kx.h"
#include "utils.h"

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using utils_test::Case;
using utils_test::run_cases;

namespace {

// The tests count from this instant. It is 3557 seconds past midnight UTC (1283472000), so a form
// that gives only a time, such as 1:00, becomes 1283472000 + 3600 = 1283475600 when read as UTC.
constexpr time_t reference_time = 1283475557; // Fri Sep  3 00:59:17 UTC 2010

// GoogleTest builds a new fixture object for each test, so each one gets its own folder and
// reference file. Pinning the file's time and the zone keeps the expected text independent of the
// day and place of the run.
class Date : public ::testing::Test {
protected:
    void SetUp() override
    {
        ref = tmp.file("ref", "x");
        // The entries are access time and modification time, in that order. Both get the same
        // whole second.
        timespec times[2] = {{reference_time, 0}, {reference_time, 0}};
        // A fatal failure in SetUp skips the test body, so no case runs against a file with the
        // wrong time.
        ASSERT_EQ(utimensat(AT_FDCWD, ref.c_str(), times, 0), 0);
        // The C locale fixes the English day and month names that the expected lines spell out.
        utc.env = {"TZ=UTC0", "LC_ALL=C"};
    }
    // Puts "-r <ref>" ahead of the given words: {"-d", "12:30"} becomes -r, ref, -d, 12:30. The
    // list is taken by value, so the caller's own list is not changed.
    std::vector<std::string> at_ref(std::vector<std::string> args) const
    {
        args.insert(args.begin(), {"-r", ref});
        return args;
    }
    kxt::TempDir tmp;
    std::string ref;
    kxt::RunOptions utc;
};

// Parts missing from the text come from the base: "01020304" has no year and gets 2010, and absent
// seconds are 0. Out-of-range hours carry over, so "25:00" is 01:00 on the next day. Trailing
// characters after a minute are tolerated, so "12:3x" means 12:03.
TEST_F(Date, DateTextForms)
{
    // The base is the reference file's day at midnight.
    const std::pair<const char*, const char*> forms[] = {
        {"12:30", "Fri Sep  3 12:30:00 UTC 2010\n"},
        {"12:30:45", "Fri Sep  3 12:30:45 UTC 2010\n"},
        {"12:3x", "Fri Sep  3 12:03:00 UTC 2010\n"},
        {"25:00", "Sat Sep  4 01:00:00 UTC 2010\n"},
        {"1.2-3:4:5", "Sat Jan  2 03:04:05 UTC 2010\n"},
        {"1.2-3:4", "Sat Jan  2 03:04:00 UTC 2010\n"},
        {"2011.1.2-3:4:5", "Sun Jan  2 03:04:05 UTC 2011\n"},
        {"2011.1.2-3:4", "Sun Jan  2 03:04:00 UTC 2011\n"},
        {"2010.09.03-00:59", "Fri Sep  3 00:59:00 UTC 2010\n"},
        {"01020304", "Sat Jan  2 03:04:00 UTC 2010\n"},
        {"01020304.05", "Sat Jan  2 03:04:05 UTC 2010\n"},
        {"010203042011", "Sun Jan  2 03:04:00 UTC 2011\n"},
        {"010203042011.59", "Sun Jan  2 03:04:59 UTC 2011\n"},
        {"0102030475", "Thu Jan  2 03:04:00 UTC 1975\n"},
        {"12312359", "Fri Dec 31 23:59:00 UTC 2010\n"},
    };
    for (auto [text, out] : forms) {
        SCOPED_TRACE(text);
        auto r = kxt::run("date", at_ref({"-d", text}), utc);
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

// Digit strings are accepted above with 8, 10 or 12 digits, so the six of "010203" fail. A dot
// must be followed by seconds. The message opens with a backquote and closes with an apostrophe,
// and nothing goes to the output.
TEST_F(Date, InvalidDates)
{
    // A two-digit year YY is 19YY: 1910 lies before 1970 and is refused.
    for (const char* text : {"0102030410", "ab:cd", "1:", "010203", "abc", "01020304.", "01020304.x", ""}) {
        SCOPED_TRACE(text);
        auto r = kxt::run("date", at_ref({"-d", text}), utc);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("date: invalid date `") + text + "'\n");
        EXPECT_EQ(r.status, 1);
    }
}

TEST_F(Date, OutputFormats)
{
    // A format that begins with %f prints this fixed layout and drops whatever follows, which is
    // why "+%fanything %s" expects the same line as "+%f".
    const std::string ymd = "2010.09.03-00:59:17\n";
    run_cases("date",
              {
                  {at_ref({}), "Fri Sep  3 00:59:17 UTC 2010\n", "", 0},
                  {at_ref({"-u"}), "Fri Sep  3 00:59:17 UTC 2010\n", "", 0},
                  {at_ref({"+%s"}), "1283475557\n", "", 0},
                  {at_ref({"+"}), "\n", "", 0},
                  {at_ref({"+%f"}), ymd, "", 0},
                  {at_ref({"+%fanything %s"}), ymd, "", 0},
                  {at_ref({"+[%H|%M]"}), "[00|59]\n", "", 0},
                  {at_ref({"-R"}), "Fri, 03 Sep 2010 00:59:17 +0000\n", "", 0},
                  {at_ref({"-R", "-u"}), "Fri, 03 Sep 2010 00:59:17 GMT\n", "", 0},
                  // The format operand wins over -R; later operands are ignored.
                  {at_ref({"-R", "+%Y", "junk"}), "2010\n", "", 0},
                  {at_ref({"-d", "12:30", "+%T"}), "12:30:00\n", "", 0},
                  {at_ref({"-d", "12:30", "junk"}), "Fri Sep  3 12:30:00 UTC 2010\n", "", 0},
              },
              utc);

    // POSIX zone strings count westward, so XYZ-3 lies three hours east of UTC and 00:59:17 shows
    // as 03:59:17. For the -d rows, 1:00 local is 10800 seconds earlier than 1:00 UTC: 1283475600
    // - 10800 = 1283464800.
    kxt::RunOptions east = utc;
    east.env = {"TZ=XYZ-3", "LC_ALL=C"};
    run_cases("date",
              {
                  {at_ref({}), "Fri Sep  3 03:59:17 XYZ 2010\n", "", 0},
                  {at_ref({"-R"}), "Fri, 03 Sep 2010 03:59:17 +0300\n", "", 0},
                  {at_ref({"-u"}), "Fri Sep  3 00:59:17 UTC 2010\n", "", 0},
                  {at_ref({"-u", "-R"}), "Fri, 03 Sep 2010 00:59:17 GMT\n", "", 0},
                  // -u converts the parsed text as UTC as well.
                  {at_ref({"-u", "-d", "1:00", "+%s"}), "1283475600\n", "", 0},
                  {at_ref({"-d", "1:00", "+%s"}), "1283464800\n", "", 0},
              },
              east);
}

// The terminating null takes one of the 200 bytes, so 199 characters fit and 200 do not. An
// overflow still ends with status 0.
TEST_F(Date, BufferOf200Bytes)
{
    std::string fits(199, 'x'), too_long(200, 'x'), years;
    // The limit applies to the expanded text: this format is only 120 characters long, but its 60
    // years of four digits need 240.
    for (int i = 0; i < 60; ++i)
        years += "%Y";
    // Output that does not fit prints an empty line, never leftovers.
    run_cases("date",
              {
                  {at_ref({"+" + fits}), fits + "\n", "", 0},
                  {at_ref({"+" + too_long}), "\n", "", 0},
                  {at_ref({"+" + years}), "\n", "", 0},
              },
              utc);
}

// -d and -s exclude each other in either order, and neither may be repeated. The message for a
// missing -r file contains a newline before the system's error text, so it spans two lines.
TEST_F(Date, UsageAndFileErrors)
{
    std::string usage = kxt::run("date", {"--help"}).err;
    // Without this check, an empty help text would let the usage rows pass with no usage shown at
    // all.
    ASSERT_NE(usage.find("Usage: date "), std::string::npos);
    run_cases("date",
              {
                  {{"-d", "1:00", "-s", "2:00"}, "", usage, 1},
                  {{"-s", "1:00", "-d", "2:00"}, "", usage, 1},
                  {{"-d", "1:00", "-d", "2:00"}, "", usage, 1},
                  {{"-s", "1:00", "-s", "2:00"}, "", usage, 1},
                  {{"-Z"}, "", "date: invalid option -- 'Z'\n" + usage, 1},
                  {{"-d"}, "", "date: option requires an argument -- 'd'\n" + usage, 1},
                  {{"-r", tmp.path() + "/nosuch"},
                   "",
                   "date: File '" + tmp.path() + "/nosuch' not found.\n: No such file or directory\n",
                   1},
              },
              utc);
}

TEST_F(Date, WriteFailureGivesStatus1)
{
    // Writes to /dev/full fail with "no space left", so the failure must show in the status alone,
    // with no message.
    kxt::RunOptions full = utc;
    full.stdout_path = "/dev/full";
    auto r = kxt::run("date", at_ref({}), full);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
}

// Only output and status are compared, so wording on the error stream may differ. The rows stay
// with forms on which both programs agree; the dotted dates and %f are tested above against
// literal text.
TEST_F(Date, SameAsCoreutils)
{
    std::vector<std::vector<std::string>> cases = {
        {"-u", "-r", ref},
        {"-r", ref},
        {"-u", "-d", "12:30"},
        {"-u", "-d", "07:05:09"},
        {"-u", "-d", "23:59"},
        {"+"},
        {"-u", "-r", ref, "+%Y-%m-%d %H:%M:%S"},
        {"-u", "-r", ref, "+%a %A %b %B %j %U %w %y %e %I %p %%"},
        {"-u", "-r", ref, "+%s"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(utils_test::show(args));
        std::vector<std::string> gnu{"/bin/date"};
        gnu.insert(gnu.end(), args.begin(), args.end());
        auto ours = kxt::run("date", args, utc);
        auto theirs = kxt::run_host(gnu, utc);
        EXPECT_EQ(ours.out, theirs.out);
        EXPECT_EQ(ours.status, theirs.status);
    }
}

// Runs date through setpriv as nobody with every capability gone, so that no
// case can reach the host clock.
kxt::Result date_as_nobody(const std::string& exe, const std::vector<std::string>& args)
{
    // Numeric ids avoid depending on an account name. Emptying the bounding set as well keeps a
    // later exec from gaining capabilities back. The words after exe become the arguments of date.
    std::vector<std::string> argv{
        "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all", "--bounding-set=-all", exe};
    argv.insert(argv.end(), args.begin(), args.end());
    kxt::RunOptions utc;
    utc.env = {"TZ=UTC0"};
    return kxt::run_host(argv, utc);
}

TEST_F(Date, SettingFailsForAnOrdinaryUser)
{
    // An ordinary user cannot change to another uid or clear the groups, so setpriv would fail
    // before date started.
    if (!kxt::is_root())
        GTEST_SKIP() << "switching to nobody needs root";
    // The cases run as uid 65534, which must be able to pass through this folder to reach both the
    // link and the reference file.
    chmod(tmp.path().c_str(), 0755);
    std::string exe = tmp.path() + "/date";
    ASSERT_EQ(symlink(kxt::executable().c_str(), exe.c_str()), 0);
    // Uses the same setpriv options as date_as_nobody and asserts the resulting uid before the
    // first date run. If the switch did not work, the test ends here and the clock is not touched.
    auto who = kxt::run_host({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all",
                              "--bounding-set=-all", "id", "-u"});
    ASSERT_EQ(who.out, "65534\n") << "refusing to run date where it could set the clock";
    const std::string denied = "date: cannot set date: Operation not permitted\n";
    struct Row {
        std::vector<std::string> args;
        std::string out, err;
    };
    // The chosen time is printed even when setting it is refused. Without -s the first operand is
    // the date and a later +%T is ignored, hence the full line in the second row; with -s the
    // operand is the format, hence the bare 12:30:00.
    const Row rows[] = {
        {{"-r", ref, "01020304"}, "Sat Jan  2 03:04:00 UTC 2010\n", denied},
        {{"-r", ref, "12:30", "+%T"}, "Fri Sep  3 12:30:00 UTC 2010\n", denied},
        {{"-r", ref, "-s", "12:30", "+%T"}, "12:30:00\n", denied},
        {{"-u", "-r", ref, "-s", "2011.1.2-3:4"}, "Sun Jan  2 03:04:00 UTC 2011\n", denied},
        // -d only shows: nothing is set, so nothing fails.
        {{"-r", ref, "-d", "12:30", "+%T"}, "12:30:00\n", ""},
        // An invalid text never gets as far as the clock.
        {{"-r", ref, "0102030410"}, "", "date: invalid date `0102030410'\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(utils_test::show(row.args));
        auto r = date_as_nobody(exe, row.args);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, row.err);
        // rfind with position 0 tests for a prefix. Only an invalid date gives status 1; a refused
        // clock change still gives 0.
        EXPECT_EQ(r.status, row.err.rfind("date: invalid", 0) == 0 ? 1 : 0);
    }
}

// Takes the place of the real clock call and reports success. It writes to the error stream
// because that is what EXPECT_EXIT matches. Nanoseconds are not padded, so zero prints as ".0".
int record_clock(const timespec* when)
{
    std::fprintf(stderr, "set %lld.%ld\n", static_cast<long long>(when->tv_sec), when->tv_nsec);
    return 0;
}

// Changes global state (the setter, TZ, getopt's index, stdout), so call it only inside the child
// process of a death test.
int date_in_process(std::vector<std::string> args)
{
    // Must be set before date_main runs, or the call would go to the setter already installed.
    date_clock_setter = record_clock;
    kx_applet_name = "date";
    setenv("TZ", "UTC0", 1);
    // Zero makes glibc's getopt reset its internal state as well as its position.
    optind = 0;
    // These pointers refer to the strings in args, which must not be resized or destroyed before
    // date_main returns.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // Only the error stream matters to the callers. Status 3 differs from the expected 0, so a
    // failed redirection fails the test.
    if (!std::freopen("/dev/null", "w", stdout))
        return 3;
    return date_main(static_cast<int>(args.size()), argv.data());
}

// The child must leave through _exit: exit() would run the harness's
// clean-up of the link folder that the parent still uses.
[[noreturn]] void finish(int status)
{
    // _exit does not flush stdio buffers, so this has to come first.
    std::fflush(nullptr);
    _exit(status);
}

TEST(DateSeam, SetsTheParsedTime)
{
    // 1283475540 is the reference time less its 17 seconds, since this form has none. The patterns
    // are anchored at both ends, so a second call of the setter would fail the match, and "^$"
    // below shows that -d never calls it.
    EXPECT_EXIT(finish(date_in_process({"date", "-s", "2010.09.03-00:59"})), ::testing::ExitedWithCode(0),
                "^set 1283475540.0\n$");
    EXPECT_EXIT(finish(date_in_process({"date", "010203042011.05"})), ::testing::ExitedWithCode(0),
                "^set 1293937445.0\n$");
    // -d displays only.
    EXPECT_EXIT(finish(date_in_process({"date", "-d", "12:00"})), ::testing::ExitedWithCode(0), "^$");
}

} // namespace
