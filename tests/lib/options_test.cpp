// Option letters to flag words with the rule language, and the number
// parsers with the device's 32-bit bounds.
#include "kx.h"

#include <cerrno>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using ::testing::ExitedWithCode;

// A mutable argument vector, as getopt_long wants one.
class Argv {
public:
    Argv(std::initializer_list<const char*> words)
        : store_(words.begin(), words.end())
    {
        point();
    }
    Argv(const Argv& other)
        : store_(other.store_)
    {
        point();
    }
    Argv& operator=(const Argv&) = delete;
    int argc() const { return static_cast<int>(store_.size()); }
    char** argv() { return ptrs_.data(); }

private:
    void point()
    {
        for (auto& s : store_)
            ptrs_.push_back(s.data());
        ptrs_.push_back(nullptr);
    }
    std::vector<std::string> store_;
    std::vector<char*> ptrs_;
};

class Options : public ::testing::Test {
protected:
    void SetUp() override
    {
        unsetenv("POSIXLY_CORRECT");
        optind = 0; // a full restart of the C library's scanner
        kx_opt_complementaly = nullptr;
        kx_applet_long_options = kx_default_long_options;
    }
    void TearDown() override
    {
        kx_opt_complementaly = nullptr;
        kx_applet_long_options = kx_default_long_options;
    }

    // Flags for `args` under `options` and `rules`, for letters without arguments.
    static unsigned long flags(const char* options, const char* rules, Argv args)
    {
        optind = 0;
        kx_opt_complementaly = rules;
        return kx_getopt_ulflags(args.argc(), args.argv(), options);
    }
};

TEST_F(Options, LettersArgumentsAndOptind)
{
    Argv a{"prog", "-a", "-b", "X", "-c"};
    char* b = nullptr;
    EXPECT_EQ(kx_getopt_ulflags(a.argc(), a.argv(), "ab:c", &b), 7u);
    EXPECT_STREQ(b, "X");
    EXPECT_EQ(optind, a.argc()); // past the last argument

    // Clusters, attached arguments, and the last of a repeated option.
    Argv c{"prog", "-cbY", "-b", "Z", "op"};
    b = nullptr;
    optind = 0;
    EXPECT_EQ(kx_getopt_ulflags(c.argc(), c.argv(), "ab:c", &b), 6u);
    EXPECT_STREQ(b, "Z");
    EXPECT_STREQ(c.argv()[optind], "op");

    // Optional arguments: the destination is still the next pointer.
    Argv d{"prog", "-afoo", "-b"};
    char* opt = nullptr;
    optind = 0;
    EXPECT_EQ(kx_getopt_ulflags(d.argc(), d.argv(), "a::b", &opt), 3u);
    EXPECT_STREQ(opt, "foo");
}

TEST_F(Options, PlusIsNoLetterAndStopsAtTheFirstOperand)
{
    Argv a{"prog", "-a", "op", "-b"};
    EXPECT_EQ(kx_getopt_ulflags(a.argc(), a.argv(), "+ab"), 1u);
    EXPECT_EQ(optind, 2);
    EXPECT_STREQ(a.argv()[optind], "op");

    // Without it the scanner permutes and finds -b as well.
    Argv b{"prog", "-a", "op", "-b"};
    optind = 0;
    EXPECT_EQ(kx_getopt_ulflags(b.argc(), b.argv(), "ab"), 3u);
    EXPECT_STREQ(b.argv()[optind], "op");
}

TEST_F(Options, RuleLanguage)
{
    const unsigned long C = OPT_CONFLICT_BIT;
    struct Case {
        const char* options;
        const char* rules;
        Argv args;
        unsigned long want;
    };
    const Case cases[] = {
        // Exclusive options, conflicting with themselves when repeated.
        {"ds", "d~ds:s~ds", {"p", "-d"}, 1},
        {"ds", "d~ds:s~ds", {"p", "-s"}, 2},
        {"ds", "d~ds:s~ds", {"p", "-d", "-s"}, C | 3},
        {"ds", "d~ds:s~ds", {"p", "-s", "-d"}, C | 3},
        {"ds", "d~ds:s~ds", {"p", "-d", "-d"}, C | 1},
        {"ds", "d~ds:s~ds", {"p", "-dd"}, C | 1},
        // The later of two clears the other.
        {"fi", "f-i:i-f", {"p", "-f", "-i"}, 2},
        {"fi", "f-i:i-f", {"p", "-i", "-f"}, 1},
        {"fi", "f-i:i-f", {"p", "-if"}, 1},
        {"fi", "f-i:i-f", {"p", "-fi"}, 2},
        // A named letter brings its set mask as it stands at that point.
        {"ab", "ab:ba", {"p", "-a"}, 3},
        {"ab", "ab:ba", {"p", "-b"}, 3},
        {"abc", "ab:ca", {"p", "-c"}, 7},
        {"abc", "ca:ab", {"p", "-c"}, 5},
        // Once switched, the mode stays for the rest of the group.
        {"abc", "a-bc", {"p", "-b", "-c", "-a"}, 1},
        {"abc", "a-b~c", {"p", "-b", "-a"}, 1},
        {"abc", "a-b~c", {"p", "-c", "-a"}, C | 5},
        {"abc", "a~b-c", {"p", "-c", "-a"}, 1},
        // Letters without a record are passed over, in either place.
        {"ab", "za:az:b", {"p", "-a"}, 1},
        {"ab", "", {"p", "-a", "-b"}, 3},
        // The leading '+' takes no bit.
        {"+ab", "ab", {"p", "-a"}, 3},
    };
    for (const auto& c : cases) {
        Argv args = c.args;
        EXPECT_EQ(flags(c.options, c.rules, args), c.want) << c.options << " / " << c.rules;
    }
}

TEST_F(Options, ListOptionCollectsLastFirst)
{
    Argv a{"prog", "-l", "one", "-x", "-ltwo"};
    llist_node* list = nullptr;
    kx_opt_complementaly = "l*";
    EXPECT_EQ(kx_getopt_ulflags(a.argc(), a.argv(), "l:x", &list), 3u);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->data, "two");
    ASSERT_NE(list->link, nullptr);
    EXPECT_STREQ(list->link->data, "one");
    EXPECT_EQ(list->link->link, nullptr);
    std::free(list->link);
    std::free(list);
}

TEST_F(Options, OnlyThirtyTwoLetters)
{
    // 33 letters: the 32nd shares its bit with the conflict bit, the 33rd
    // has no record and so is unknown.
    const char* letters = "abcdefghijklmnopqrstuvwxyzABCDEFG";
    EXPECT_EQ(flags(letters, nullptr, {"p", "-a", "-F"}), 0x80000001u);
    EXPECT_EXIT(flags(letters, nullptr, {"p", "-G"}), ExitedWithCode(1), "^usage\n$");
}

TEST_F(Options, LongOptionsFromTheCommandsTable)
{
    const struct option longs[] = {
        {"mode", required_argument, nullptr, 'm'}, {"parents", no_argument, nullptr, 'p'}, {nullptr, 0, nullptr, 0}};
    kx_applet_long_options = longs;
    Argv a{"mkdir", "--parents", "--mode=700", "d"};
    char* mode = nullptr;
    EXPECT_EQ(kx_getopt_ulflags(a.argc(), a.argv(), "m:p", &mode), 3u);
    EXPECT_STREQ(mode, "700");
    EXPECT_STREQ(a.argv()[optind], "d");
}

void missing_argument()
{
    Argv a{"prog", "-b"};
    char* b;
    optind = 0;
    kx_getopt_ulflags(a.argc(), a.argv(), "ab:", &b);
}

TEST_F(Options, UnknownOrIncompleteOptionsShowTheUsage)
{
    EXPECT_EXIT(flags("ab", nullptr, {"prog", "-z"}), ExitedWithCode(1), "^prog: invalid option -- 'z'\nusage\n$");
    EXPECT_EXIT(missing_argument(), ExitedWithCode(1), "^prog: option requires an argument -- 'b'\nusage\n$");
    EXPECT_EXIT(flags("ab", nullptr, {"prog", "--help"}), ExitedWithCode(1),
                "^prog: unrecognized option '--help'\nusage\n$");
}

TEST(Numbers, StrictParsersAccept)
{
    EXPECT_EQ(kx_xgetularg10("0"), 0u);
    EXPECT_EQ(kx_xgetularg10("4294967295"), 4294967295u);
    EXPECT_EQ(kx_xgetularg10("007"), 7u);
    EXPECT_EQ(kx_xgetularg10("+5"), 5u);
    EXPECT_EQ(kx_xgetularg10_bnd("4", 1, 4), 4u);
    EXPECT_EQ(kx_xgetularg10_bnd("1", 1, 4), 1u);
    EXPECT_EQ(kx_xgetularg_bnd("ff", 16, 0, 255), 255u);
    EXPECT_EQ(kx_xgetularg_bnd("0x10", 16, 0, 255), 16u);
    EXPECT_EQ(kx_xgetularg_bnd("777", 8, 0, 1000), 511u);
    EXPECT_EQ(kx_xgetularg_bnd("0x1F", 0, 0, 100), 31u);

    const suffix_mult units[] = {{"k", 1024}, {"m", 1048576}, {nullptr, 0}};
    EXPECT_EQ(kx_xgetularg_bnd_sfx("4", 10, 0, 0xffffffff, units), 4u);
    EXPECT_EQ(kx_xgetularg_bnd_sfx("4k", 10, 0, 0xffffffff, units), 4096u);
    EXPECT_EQ(kx_xgetularg_bnd_sfx("3m", 10, 0, 0xffffffff, units), 3145728u);
    EXPECT_EQ(kx_xgetularg_bnd_sfx("4194303k", 10, 0, 0xffffffff, units), 4294966272u);
}

TEST(Numbers, StrictParsersShowTheUsage)
{
    // On the 64-bit host strtoul does not overflow at 2^32; the device's does.
    for (const char* bad : {"-1", " +5", " 5", "\t5", "5 ", "12x", "", "x", "4294967296", "18446744073709551615",
                            "99999999999999999999999"}) {
        EXPECT_EXIT(kx_xgetularg10(bad), ExitedWithCode(1), "^usage\n$") << "[" << bad << "]";
    }
    EXPECT_EXIT(kx_xgetularg10_bnd("5", 1, 4), ExitedWithCode(1), "^usage\n$");
    EXPECT_EXIT(kx_xgetularg10_bnd("0", 1, 4), ExitedWithCode(1), "^usage\n$");
    EXPECT_EXIT(kx_xgetularg_bnd("100", 16, 0, 255), ExitedWithCode(1), "^usage\n$");
    EXPECT_EXIT(kx_xgetularg_bnd("8", 8, 0, 255), ExitedWithCode(1), "^usage\n$");
    EXPECT_EXIT(kx_xgetularg_bnd("1", 1, 0, 255), ExitedWithCode(1), "^usage\n$"); // bad base

    const suffix_mult units[] = {{"k", 1024}, {nullptr, 0}};
    for (const char* bad : {"4194304k", "4kk", "4K", "k", "4 k", "4kb"}) {
        EXPECT_EXIT(kx_xgetularg_bnd_sfx(bad, 10, 0, 0xffffffff, units), ExitedWithCode(1), "^usage\n$") << bad;
    }
    // Without a table a suffix is just a character left over.
    EXPECT_EXIT(kx_xgetularg_bnd_sfx("4k", 10, 0, 0xffffffff, nullptr), ExitedWithCode(1), "^usage\n$");
}

TEST(Numbers, SoftParser)
{
    struct C {
        const char* text;
        int ret;
        unsigned long value;
        int err; // errno afterwards; -1: the value it had before
    };
    const C cases[] = {
        {"0x1f", 0, 31, -1},
        {"017", 0, 15, -1},
        {" 12", 0, 12, -1},
        {"+7", 0, 7, -1},
        {"4294967295", 0, 4294967295u, -1},
        // The C library's sign rules, in 32 bits.
        {"-1", 0, 4294967295u, -1},
        {"-4294967295", 0, 1, -1},
        {"08", 1, 0, 0},
        {"12 ", 1, 12, 0},
        {"0x", 1, 0, 0},
        {"", 1, 0, 0},
        {"abc", 1, 0, 0},
        // Past 32 bits is out of range, as on the device.
        {"4294967296", 1, 4294967295u, ERANGE},
        {"-4294967296", 1, 4294967295u, ERANGE},
    };
    for (const auto& c : cases) {
        unsigned long v = 12345;
        errno = EXDEV;
        EXPECT_EQ(safe_strtoul(c.text, &v), c.ret) << "[" << c.text << "]";
        EXPECT_EQ(v, c.value) << "[" << c.text << "]";
        EXPECT_EQ(errno, c.err < 0 ? EXDEV : c.err) << "[" << c.text << "]";
    }
    unsigned long v;
    errno = 0;
    EXPECT_EQ(safe_strtoul("99999999999999999999999", &v), 1);
    EXPECT_EQ(errno, ERANGE);
}

} // namespace
