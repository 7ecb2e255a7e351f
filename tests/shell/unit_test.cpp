// The shell's arena, numbers, pattern matcher and sort, tested in process.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "msh.h"

namespace {

class Arena : public ::testing::Test {
protected:
    void SetUp() override
    {
        msh_arena_init();
        msh_current_area = 1;
    }
    static size_t used() { return static_cast<size_t>(msh_arena_break - msh_arena_base); }
};

TEST_F(Arena, UnitsPerRequest)
{
    char* a = static_cast<char*>(msh_get_cell(1));
    char* b = static_cast<char*>(msh_get_cell(8));
    char* c = static_cast<char*>(msh_get_cell(9));
    char* d = static_cast<char*>(msh_get_cell(1));
    EXPECT_EQ(b - a, 16); // 1 byte: header plus one unit
    EXPECT_EQ(c - b, 16); // 8 bytes: the same
    EXPECT_EQ(d - c, 24); // 9 bytes: two units
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
    EXPECT_EQ(msh_cell_area(a), 1);
}

TEST_F(Arena, GrowthBy256UnitsOrTheRequest)
{
    size_t start = used();
    msh_get_cell(1);
    EXPECT_EQ(used() - start, 256u * 8);
    size_t before = used();
    msh_get_cell(299 * 8); // 300 units with its header
    EXPECT_EQ(used() - before, 300u * 8);
}

TEST_F(Arena, NeverReachesItsEnd)
{
    size_t cells = 0;
    while (msh_get_cell(1000))
        cells++;
    EXPECT_GT(cells, 80u);
    EXPECT_LT(msh_arena_break, msh_arena_end);
    EXPECT_EQ(msh_get_cell(8000), nullptr);
    // Freed space is found again.
    msh_free_cells_from_area(1);
    msh_arena_compact();
    EXPECT_NE(msh_get_cell(8000), nullptr);
}

TEST_F(Arena, DeeperAreasAvailableOnceTheAreaDrops)
{
    msh_current_area = 3;
    void* p = msh_get_cell(8);
    msh_current_area = 2;
    msh_arena_rover = msh_arena_first;
    void* q = msh_get_cell(8);
    EXPECT_EQ(p, q);
    EXPECT_EQ(msh_cell_area(q), 2);
}

TEST_F(Arena, FreeMovesRoverBackOnlyFromAbove)
{
    void* a = msh_get_cell(8);
    void* b = msh_get_cell(8);
    msh_cell* rover = msh_arena_rover;
    msh_free_cell(b);
    EXPECT_EQ(msh_arena_rover, static_cast<msh_cell*>(b) - 1);
    msh_free_cell(a);
    EXPECT_EQ(msh_arena_rover, static_cast<msh_cell*>(a) - 1);
    EXPECT_NE(rover, msh_arena_rover);
    msh_free_cell(nullptr);
}

TEST_F(Arena, ReleaseByAreaKeepsAreaZero)
{
    msh_current_area = 0;
    void* keep = msh_get_cell(8);
    msh_current_area = 2;
    void* go = msh_get_cell(8);
    msh_free_cells_from_area(1);
    EXPECT_EQ(msh_cell_area(keep), 0);
    EXPECT_EQ(msh_cell_area(go), msh_free_area);
}

// Each row touches a byte that no live cell holds.
TEST(ArenaUnderSanitizer, TouchingOutsideALiveCellIsReported)
{
#ifndef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "only the sanitizer build poisons the arena";
#else
    struct Row {
        const char* name;
        void (*touch)();
    };
    const Row rows[] = {
        {"past_the_request_in_its_last_unit",
         [] {
             volatile char* p = static_cast<char*>(msh_get_cell(5));
             p[5] = 1;
         }},
        {"into_the_next_cells_header",
         [] {
             volatile char* p = static_cast<char*>(msh_get_cell(8));
             msh_get_cell(8);
             p[8] = 1;
         }},
        {"into_a_freed_cell",
         [] {
             volatile char* p = static_cast<char*>(msh_get_cell(16));
             msh_free_cell(const_cast<char*>(p));
             (void)p[0];
         }},
        {"into_a_released_area",
         [] {
             msh_current_area = 2;
             volatile char* p = static_cast<char*>(msh_get_cell(16));
             msh_free_cells_from_area(2);
             p[3] = 1;
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_DEATH(
            {
                msh_arena_init();
                msh_current_area = 1;
                r.touch();
            },
            "use-after-poison");
    }
    // What a cell was given stays usable to its last byte.
    msh_arena_init();
    msh_current_area = 1;
    char* p = static_cast<char*>(msh_get_cell(13));
    memset(p, 'x', 13);
    EXPECT_EQ(p[12], 'x');
#endif
}

TEST(ArenaChecks, ZeroRequestAborts)
{
    EXPECT_EXIT(
        {
            msh_arena_init();
            msh_get_cell(0);
        },
        ::testing::KilledBySignal(SIGABRT), "");
}

TEST(Numbers, TextAndParsing)
{
    EXPECT_STREQ(msh_number_text(static_cast<uint32_t>(-1)), "4294967295");
    EXPECT_STREQ(msh_number_text(256), "256");
    EXPECT_EQ(msh_parse_number("-7"), -7);
    EXPECT_EQ(msh_parse_number(""), 0);
    EXPECT_EQ(msh_parse_number("-"), 0);
    EXPECT_EQ(msh_parse_number("4294967297"), 1);
    EXPECT_EXIT(
        {
            msh_arena_init();
            msh_parse_number("12x");
        },
        ::testing::ExitedWithCode(255), "12x: bad number");
}

TEST(Descriptors, MoveHighClosesTheLowOnes)
{
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    msh_current_env.fd_base = 10;
    int high = msh_move_fd_high(fd);
    EXPECT_GE(high, 10);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(fcntl(high, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    close(high);
}

struct MatchCase {
    const char* text;
    const char* pattern;
    bool match;
};

TEST(PatternMatch, Table)
{
    const std::string star_q = std::string("a") + static_cast<char>('*' | 0x80);
    const MatchCase cases[] = {
        {"ab", "a*b", true},    {"axyb", "a*b", true},   {"a", "a?", false},       {"ab", "a?", true},
        {"bx", "[a-c]x", true}, {"dx", "[!a-c]x", true}, {"ax", "[!a-c]x", false}, {"a", "[a-]", true},
        {"-", "[a-]", true},    {"]", "[]a]", true},     {"a", "[]a]", true},      {"b", "[]a]", false},
        {"a", "[ab", false},    {"[ab", "[ab", false},   {"", "*", true},          {"abc", "*c*", true},
        {"a^", "[^a]^", true},  {"b^", "[^a]^", false},  {"", "", true},           {"x", "", false},
    };
    for (const MatchCase& c : cases)
        EXPECT_EQ(msh_pattern_match(c.text, c.pattern) != 0, c.match) << c.text << " ~ " << c.pattern;
    // A quoted star matches only a star; text quote bits never matter.
    EXPECT_TRUE(msh_pattern_match("a*", star_q.c_str()));
    EXPECT_FALSE(msh_pattern_match("ab", star_q.c_str()));
    const std::string quoted_text = std::string(1, static_cast<char>('a' | 0x80)) + "b";
    EXPECT_TRUE(msh_pattern_match(quoted_text.c_str(), "ab"));
    EXPECT_FALSE(msh_pattern_match(nullptr, "a"));
}

TEST(Quicksort, AgreesWithStdSort)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 200; round++) {
        std::vector<std::string> words;
        int n = static_cast<int>(rng() % 40);
        for (int i = 0; i < n; i++)
            words.push_back(std::string(1, static_cast<char>('a' + rng() % 4)) + std::to_string(rng() % 5));
        std::vector<char*> ptrs;
        for (auto& w : words)
            ptrs.push_back(w.data());
        func = msh_glob_compare;
        globv = sizeof(char*);
        char* base = reinterpret_cast<char*>(ptrs.data());
        msh_quicksort(base, base + globv * ptrs.size());
        std::vector<std::string> got(ptrs.begin(), ptrs.end());
        std::vector<std::string> want = words;
        std::sort(want.begin(), want.end());
        ASSERT_EQ(got, want);
    }
}

TEST(DeathText, CoreAndOtherChildren)
{
    char buf[96];
    EXPECT_STREQ(msh_death_text(SIGSEGV | 0x80, 5, 5, buf, sizeof buf), "SIGSEGV - core dumped\n");
    EXPECT_STREQ(msh_death_text(SIGKILL, 123, 5, buf, sizeof buf), "123: Killed\n");
    EXPECT_STREQ(msh_death_text(SIGINT, 123, 5, buf, sizeof buf), "");
    EXPECT_STREQ(msh_death_text(SIGPIPE | 0x80, 5, 5, buf, sizeof buf), "");
    EXPECT_STREQ(msh_death_text(SIGFPE, 5, 5, buf, sizeof buf), "Floating Point Exception\n");
    EXPECT_STREQ(msh_death_text(SIGTRAP, 5, 5, buf, sizeof buf), "Trace/BPT trap\n");
}

TEST(Builtins, NamesForCompletion)
{
    std::vector<std::string> names;
    for (int i = 0; msh_builtin_name(i); i++)
        names.push_back(msh_builtin_name(i));
    ASSERT_EQ(names.size(), 20u);
    EXPECT_EQ(names.front(), ".");
    EXPECT_EQ(names.back(), "wait");
    EXPECT_EQ(msh_builtin_name(-1), nullptr);
}

} // namespace
