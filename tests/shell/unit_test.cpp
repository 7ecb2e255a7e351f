// The shell's arena, numbers, pattern matcher and sort, tested in process.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "harness.h"
#include "msh.h"

namespace {

// Calls the shell's internals directly: the arena allocator is compared with a plain model, word
// expansion is run along two paths from the same seeds, and variables, numbers, patterns, sorting
// and messages are checked against known results. Much of the state is global, such as the arena,
// the current area and the variable list, so order matters: msh_arena_init comes before cells are
// used, and tests with variables also clear msh_variables, whose entries would belong to the arena
// before the reset. The fixture does the arena part and starts in area 1.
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
    // The first growth of 256 units left 254 free after the two-unit cell. They are not counted
    // towards this request: the arena grows by the full 300.
    EXPECT_EQ(used() - before, 300u * 8);
}

TEST_F(Arena, NeverReachesItsEnd)
{
    size_t cells = 0;
    // A full arena answers with null instead of ending the process, which is what ends this loop.
    // A request of 1000 bytes takes 125 units and a header, 1008 bytes.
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
    // The cell is never freed. Its area, 3, lies above the current 2, and that alone makes it
    // available. The rover is put back to the start so that the search meets this cell first.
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
    // The pointer handed out lies just behind the header, so one cell back is the header, where
    // the rover stands. The rover moves back to a freed cell that lies before it, so the lowest
    // freed cell is tried first.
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
    // Areas of 1 and above are released. Area 0 lies below the limit, so its cells outlive the
    // release.
    msh_free_cells_from_area(1);
    EXPECT_EQ(msh_cell_area(keep), 0);
    EXPECT_EQ(msh_cell_area(go), msh_free_area);
}

// The allocator's rules written plainly over a map of blocks (unit -> area):
// which cell a request gets, where the rover stands and how blocks merge
// must not depend on how the allocator keeps its books.
struct ArenaModel {
    // Keys are the unit offsets of the block headers, 8 bytes to a unit, and a block reaches to
    // the next key or to top. top itself has no entry. msh_free_area must compare above the
    // current area, as available() uses one comparison for both freed and deeper blocks.
    std::map<size_t, int> blocks;
    size_t top = 0, rover = 0;
    size_t end_bytes = static_cast<size_t>(msh_arena_end - msh_arena_base);
    int current = 1;

    size_t next(size_t u) const
    {
        // Closes the ring: top is followed by the first block, and the last block is followed by
        // top, so a walk from any block comes round to it again.
        if (u == top)
            return 0;
        auto it = blocks.upper_bound(u);
        return it == blocks.end() ? top : it->first;
    }
    bool available(size_t u) const { return u != top && blocks.at(u) > current; }

    // The unit of the new cell's header, or SIZE_MAX.
    size_t get(unsigned n)
    {
        // Rounds up to whole units and adds one for the header: 9 bytes give (9 + 7) / 8 + 1 = 3
        // units, or 24 bytes. The search starts at the rover and goes round once.
        size_t units = (n + 7) / 8 + 1, start = rover, p = start, found = SIZE_MAX;
        do {
            if (available(p)) {
                // Free neighbours are merged only while searching. The merge must stop at start,
                // because the loop ends on meeting that offset again; with its entry erased, the
                // walk would step over it.
                for (size_t q = next(p); q != start && available(q); q = next(p))
                    blocks.erase(q);
                if (next(p) > p && next(p) - p >= units) {
                    found = p;
                    break;
                }
            }
            p = next(p);
        } while (p != start);
        if (found == SIZE_MAX) {
            size_t grow = std::max<size_t>(units, 256);
            // The extra unit is for the closing cell at top, and >= keeps the break strictly below
            // the end of the arena.
            if ((top + 1 + grow) * 8 >= end_bytes)
                return SIZE_MAX;
            // New space begins at top even when the block before it is free, so a growing request
            // does not use that block's units.
            found = top;
            blocks[found] = msh_free_area;
            top += grow;
        }
        size_t after = next(found);
        // A larger block is split and the rover stands on the remainder; with an exact fit it goes
        // on to the following block, which may be top.
        if (after - found > units) {
            blocks[found + units] = msh_free_area;
            rover = found + units;
        } else {
            rover = after;
        }
        blocks[found] = current;
        return found;
    }
    void free(size_t u)
    {
        blocks[u] = msh_free_area;
        // The rover only ever moves back here. Freeing a cell beyond it leaves it in place, and
        // the next search reaches that cell by walking.
        if (u < rover)
            rover = u;
    }
    void free_from(int n)
    {
        for (auto& [u, area] : blocks)
            if (area >= n)
                area = msh_free_area;
    }
    void compact()
    {
        for (size_t c = 0; c != top; c = next(c)) {
            if (!available(c))
                continue;
            for (size_t q = next(c); q != top && available(q); q = next(c))
                blocks.erase(q);
            // Set for each free run in turn, so the rover ends on the last one; with no free run
            // it stays where it was.
            rover = c;
        }
    }
};

// The real ring as the model writes it; headers are the allocator's own.
#ifdef MSH_ASAN
__attribute__((no_sanitize_address))
#endif
std::map<size_t, int>
real_blocks()
{
    std::map<size_t, int> blocks;
    // next is a byte offset from the arena's base, not a pointer, while the key is the distance in
    // cells from the first one. The walk stops before the closing cell, as the map has no entry
    // for it.
    for (msh_cell* c = msh_arena_first; c != msh_arena_top; c = reinterpret_cast<msh_cell*>(msh_arena_base + c->next))
        blocks[static_cast<size_t>(c - msh_arena_first)] = c->area;
    return blocks;
}

TEST_F(Arena, SameCellsAsThePlainRules)
{
    for (unsigned seed = 1; seed <= 6; seed++) {
        msh_arena_init();
        msh_current_area = 1;
        ArenaModel m;
        std::mt19937 rng(seed);
        std::vector<size_t> live;
        auto unit_of = [](void* p) { return static_cast<size_t>(static_cast<msh_cell*>(p) - 1 - msh_arena_first); };
        for (int step = 0; step < 6000; step++) {
            unsigned op = rng() % 100;
            if (op < 50) {
                // One request in eight may reach 3000 bytes. Those above 2040 need more than 256
                // units and so force a growth of their own size; the small ones exercise splitting
                // and merging.
                unsigned n = rng() % 8 == 0 ? 1 + rng() % 3000 : 1 + rng() % 40;
                void* p = msh_get_cell(n);
                size_t u = m.get(n);
                // A refusal is SIZE_MAX on both sides, so the two must also run out of space at
                // the same request.
                ASSERT_EQ(p ? unit_of(p) : SIZE_MAX, u) << "seed " << seed << " step " << step;
                if (p)
                    live.push_back(u);
            } else if (op < 68 && !live.empty()) {
                size_t i = rng() % live.size();
                size_t u = live[i];
                live.erase(live.begin() + static_cast<long>(i));
                // Only a cell that is still a block of its own is freed.
                auto it = m.blocks.find(u);
                // An offset in live can be out of date: its block may have been merged into
                // another, released with its area, or lie above the current area after a drop.
                // Freeing it then would break the allocator's preconditions, so the step is
                // skipped on both sides.
                if (it == m.blocks.end() || it->second == msh_free_area || it->second > m.current)
                    continue;
                msh_free_cell(msh_arena_first + u + 1);
                m.free(u);
            } else if (op < 80) {
                msh_current_area = ++m.current;
            } else if (op < 92 && m.current > 1) {
                // The area is released before the current area goes down, so its cells are marked
                // free and not merely available.
                msh_free_cells_from_area(m.current);
                m.free_from(m.current);
                msh_current_area = --m.current;
            } else if (op < 95 && m.current > 1) {
                // Down without a release: the deeper cells are available.
                msh_current_area = --m.current;
            } else if (op < 97 && !live.empty()) {
                size_t u = live[rng() % live.size()];
                auto it = m.blocks.find(u);
                if (it == m.blocks.end() || it->second == msh_free_area || it->second > m.current)
                    continue;
                int area = rng() % 2 ? 0 : m.current;
                msh_set_cell_area(msh_arena_first + u + 1, area);
                it->second = area;
            } else {
                // A main-loop step.
                msh_current_area = m.current = 1;
                msh_free_cells_from_area(1);
                m.free_from(1);
                msh_arena_compact();
                m.compact();
            }
            // Rover and top are compared at the end of a step, so a difference shows close to its
            // cause; the walk over the whole ring is done at every fiftieth step number.
            ASSERT_EQ(static_cast<size_t>(msh_arena_rover - msh_arena_first), m.rover)
                << "seed " << seed << " step " << step;
            ASSERT_EQ(static_cast<size_t>(msh_arena_top - msh_arena_first), m.top) << "seed " << seed;
            if (step % 50 == 0) {
                ASSERT_EQ(real_blocks(), m.blocks) << "seed " << seed << " step " << step;
            }
        }
    }
}

// Each row touches a byte that no live cell holds.
TEST(ArenaUnderSanitizer, TouchingOutsideALiveCellIsReported)
{
#ifndef MSH_ASAN
    GTEST_SKIP() << "only the sanitizer build poisons the arena";
#else
    struct Row {
        const char* name;
        void (*touch)();
    };
    const Row rows[] = {
        {"past_the_request_in_its_last_unit",
         [] {
             // The request fills 5 of the unit's 8 bytes, and byte 5 is the first one not asked
             // for. volatile keeps the compiler from dropping an access whose result is not used.
             volatile char* p = static_cast<char*>(msh_get_cell(5));
             p[5] = 1;
         }},
        {"into_the_next_cells_header",
         [] {
             volatile char* p = static_cast<char*>(msh_get_cell(8));
             msh_get_cell(8);
             // Eight bytes fill their unit exactly, so the next byte already belongs to the header
             // of the cell behind it.
             p[8] = 1;
         }},
        {"into_a_freed_cell",
         [] {
             volatile char* p = static_cast<char*>(msh_get_cell(16));
             msh_free_cell(const_cast<char*>(p));
             (void)p[0];
         }},
        {"past_a_value_set_shorter_in_its_cell",
         [] {
             msh_variables = nullptr;
             msh_var* v = msh_lookup_var("x");
             msh_set_var_value(v, "abcdefghij");
             msh_set_var_value(v, "a");
             // The cell once held x=abcdefghij. With x=a and its end, only bytes 0 to 3 are in
             // use, so byte 4 must be poisoned again although the cell is still live.
             volatile char* p = v->text;
             (void)p[4];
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
        // The statement runs in a child process, so the arena is set up inside it and the expected
        // crash leaves this process's arena untouched.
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
    // 13 bytes take two units, 16 bytes; the last byte asked for, number 12, must be writable even
    // though the unit goes on behind it.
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

// One expansion on a fresh shell state made from a seed: the fields with
// the arena offsets of their cells, and the variables afterwards.
struct ExpansionRun {
    int result;
    std::vector<std::string> fields;
    // Comparing offsets and not just texts means that both paths must leave their fields in the
    // same places in the arena.
    std::vector<long> cells;
    std::vector<std::string> variables;
    bool operator==(const ExpansionRun&) const = default;
};

// ifs, when given, stands in for the seed's choice of IFS.
ExpansionRun expand_from_seed(unsigned seed, bool directly, std::string* shown, const char* ifs = nullptr)
{
    // The same seed gives the same draws, so two calls differ only in the expansion path. This
    // holds as long as no draw depends on directly or shown.
    std::mt19937 rng(seed);
    auto pick = [&](const std::string& from) { return from[rng() % from.size()]; };
    const std::string names[] = {"a", "b_1", "IFS", "undef", "x"};
    const std::string value_chars = std::string("ab =:*?\"'$\\\t\n") + char('a' | 0x80) + char(' ' | 0x80);
    const std::string word_chars = std::string("ab_=:*?[] {}x1") + char('a' | 0x80) + char('$' | 0x80);
    const std::string op_word_chars = std::string("ab =:*-+{") + char('a' | 0x80) + char(' ' | 0x80);
    const std::string ifs_choices[] = {" \t\n", ":", " :", "a", "\"'", ""};
    const int flag_choices[] = {0x17, 0x1f & ~MSH_EXPAND_GLOB, 0x1f & ~MSH_EXPAND_KEYWORD, 0x11, 0x01, 0x13};

    msh_arena_init();
    msh_current_area = 0;
    msh_variables = nullptr;
    msh_current_env = msh_env{msh_token_buffer, 0, -1, false, 10};
    msh_ifs_var = msh_lookup_var("IFS");
    // Drawn even when ifs replaces it, so that a seed gives the same variables and word with or
    // without the replacement.
    const std::string& chosen = ifs_choices[rng() % 6];
    msh_set_var_value(msh_ifs_var, ifs ? ifs : chosen.c_str());
    for (const char* n : {"a", "b_1", "x"}) {
        std::string v;
        for (unsigned i = rng() % 6; i > 0; i--)
            v += pick(value_chars);
        // In one case out of four the name is left without a value, so the operators also meet
        // variables that were not set.
        if (rng() % 4)
            msh_set_var_value(msh_lookup_var(n), v.c_str());
    }
    msh_current_area = 1;
    // static keeps the object alive after this function returns, as its address is handed to
    // msh_push_input.
    static msh_input_arg base;
    base = msh_blank_arg();
    base.text = "";
    msh_push_input(&base, msh_read_string);

    std::string w;
    for (unsigned i = 1 + rng() % 8; i > 0; i--) {
        if (rng() % 3 == 0) {
            const std::string& n = names[rng() % 5];
            // Form 0 is $name, 1 is ${name}, and 2 to 5 pick an operator: form 4 takes index 2 of
            // "-+=?", the equals sign. The subscript binds before the additions, so a single
            // character is appended.
            unsigned form = rng() % 6;
            if (form == 0) {
                w += "$" + n;
            } else if (form == 1) {
                w += "${" + n + "}";
            } else {
                std::string word;
                for (unsigned k = rng() % 4; k > 0; k--)
                    word += pick(op_word_chars);
                w += "${" + n + "-+=?"[form - 2] + word + "}";
            }
        } else {
            w += pick(word_chars);
        }
    }
    int flags = flag_choices[rng() % 6];
    if (shown)
        *shown = "word [" + w + "] flags " + std::to_string(flags);

    // Errors (${x?}) unwind the expansion instead of leaving the process.
    msh_interactive = 1;
    // A global switch between the two paths. It is set back after the call, as is msh_interactive,
    // so that later tests find the direct path.
    msh_expand_directly = directly;
    ExpansionRun run;
    msh_word_block* block = nullptr;
    run.result = msh_expand_word(w.c_str(), &block, flags);
    msh_expand_directly = true;
    msh_interactive = 0;
    // The block can still be null after an expansion that failed, so it is tested before its count
    // is read.
    for (int i = 0; block && i < block->count; i++) {
        char* field = static_cast<char*>(block->items()[i]);
        run.fields.push_back(field);
        run.cells.push_back(field - msh_arena_base);
    }
    for (msh_var* v = msh_variables; v; v = v->next)
        run.variables.push_back(v->text);
    return run;
}

TEST(Expansion, DirectlySameAsThroughTheReader)
{
    // Generated names come from a folder of its own.
    kxt::TempDir d;
    // The names give generated patterns something to match, and include an equals sign, a leading
    // dot and a space inside a name.
    for (const char* name : {"ab", "a=b", "x1", ".h", "b a"})
        d.file(name);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // Patterns are matched against the working directory, which belongs to the whole process, so
    // it is put back at the end for the tests that follow.
    ASSERT_EQ(chdir(d.path().c_str()), 0);
    // The messages of ${x?} are not the test's.
    int err = dup(2);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(null);
    for (unsigned seed = 1; seed <= 20000; seed++) {
        std::string word;
        ExpansionRun direct = expand_from_seed(seed, true, &word);
        ExpansionRun reader = expand_from_seed(seed, false, nullptr);
        EXPECT_EQ(direct, reader) << "seed " << seed << ": " << word;
        // Stops at the first seed that differs; its number and word are enough to repeat the case.
        if (direct != reader)
            break;
    }
    dup2(err, 2);
    close(err);
    ASSERT_EQ(chdir(cwd), 0);
}

// A byte of IFS with bit 7 set splits what the quote bit made of a value's
// byte, and the value of a name= word is taken whole: both ways alike.
TEST(Expansion, DirectlySameAsThroughTheReaderWithQuotedIfs)
{
    int err = dup(2);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(null);
    // The set is the letter a with bit 7 on, and a space. A plain a is not a separator here, but
    // the same letter with its quote bit set is.
    const std::string ifs = std::string(1, static_cast<char>('a' | 0x80)) + " ";
    for (unsigned seed = 1; seed <= 5000; seed++) {
        std::string word;
        ExpansionRun direct = expand_from_seed(seed, true, &word, ifs.c_str());
        ExpansionRun reader = expand_from_seed(seed, false, nullptr, ifs.c_str());
        EXPECT_EQ(direct, reader) << "seed " << seed << ": " << word;
        if (direct != reader)
            break;
    }
    dup2(err, 2);
    close(err);
}

// Names are found by their text, in a list that may start over: each
// search sees the list as it is now, whatever it found before.
TEST(Variables, FoundInTheListAsItIsNow)
{
    auto start_over = [] {
        msh_arena_init();
        msh_current_area = 0;
        msh_variables = nullptr;
    };
    start_over();
    msh_var* a = msh_lookup_var("alpha");
    msh_set_var_value(a, "1");
    // The name ends at the equals sign, so this makes a variable called beta, and the text behind
    // the sign is not taken as its value.
    msh_var* b = msh_lookup_var("beta=ignored");
    EXPECT_EQ(msh_lookup_var("alpha"), a);
    EXPECT_EQ(msh_find_var("beta"), b);
    // Only the first five characters count, which spell alpha. The next check shows that a mere
    // prefix of a stored name does not match.
    EXPECT_EQ(msh_find_var_named("alphabet", 5), a);
    EXPECT_EQ(msh_find_var_named("alp", 3), nullptr);
    // Many names share the places a search remembers.
    std::vector<msh_var*> made;
    for (int i = 0; i < 300; i++)
        made.push_back(msh_lookup_var(("n" + std::to_string(i)).c_str()));
    for (int i = 299; i >= 0; i--)
        ASSERT_EQ(msh_find_var(("n" + std::to_string(i)).c_str()), made[static_cast<size_t>(i)]) << i;
    EXPECT_EQ(msh_find_var("alpha"), a);
    start_over();
    // The reset empties the list, but memory may still hold the old texts, and a new variable may
    // get an old address. A remembered result therefore must not be returned without looking at
    // the current list.
    EXPECT_EQ(msh_find_var("alpha"), nullptr);
    msh_var* again = msh_lookup_var("alpha");
    EXPECT_FALSE(msh_var_is_set(again));
    EXPECT_STREQ(again->text, "alpha=");
    EXPECT_EQ(msh_find_var("beta"), nullptr);
}

// A value set again goes into the variable's cell while the cell has
// room, also when the new value is part of the old one; a longer one
// takes a cell of its own.
TEST(Variables, ValueSetAgainInItsCellWhileItFits)
{
    msh_arena_init();
    msh_current_area = 1;
    msh_variables = nullptr;
    msh_var* v = msh_lookup_var("x");
    msh_set_var_value(v, "abcdefghij");
    char* cell = v->text;
    const size_t room = msh_cell_room(cell);
    EXPECT_GE(room, strlen("x=abcdefghij") + 1);
    // The current area is 1, yet the text goes to area 0, so a variable's value survives when that
    // area is released.
    EXPECT_EQ(msh_cell_area(cell), 0);
    msh_set_var_value(v, "ab");
    EXPECT_EQ(v->text, cell);
    EXPECT_STREQ(v->text, "x=ab");
    EXPECT_EQ(v->value, cell + 2);
    msh_set_var_value(v, "abcdefghij");
    // The source lies inside the cell being written, three characters further on. The copy has to
    // allow for the overlap: abcdefghij becomes defghij in place.
    msh_set_var_value(v, v->value + 3);
    EXPECT_EQ(v->text, cell);
    EXPECT_STREQ(v->value, "defghij");
    std::string full(room - 3, 'y'); // with "x=" and the end, the whole room
    msh_set_var_value(v, full.c_str());
    EXPECT_EQ(v->text, cell);
    EXPECT_EQ(v->value, full);
    full += 'y';
    // One character more than the room allows, so a new cell is needed, again in area 0.
    msh_set_var_value(v, full.c_str());
    EXPECT_NE(v->text, cell);
    EXPECT_EQ(v->value, full);
    EXPECT_EQ(msh_cell_area(v->text), 0);
    // A text the variable does not own is never written.
    char word[] = "x=12345";
    msh_assign(word, 0);
    // After msh_assign the variable's text is the local array word. Setting a value must move to a
    // cell and leave that array as it was.
    msh_set_var_value(v, "9");
    EXPECT_STREQ(word, "x=12345");
    EXPECT_STREQ(v->value, "9");
}

TEST(Numbers, TextAndParsing)
{
    EXPECT_STREQ(msh_number_text(static_cast<uint32_t>(-1)), "4294967295");
    EXPECT_STREQ(msh_number_text(256), "256");
    EXPECT_EQ(msh_parse_number("-7"), -7);
    EXPECT_EQ(msh_parse_number(""), 0);
    EXPECT_EQ(msh_parse_number("-"), 0);
    // 4294967297 is 2^32 + 1, and the parser wraps in 32 bits to 1. An empty text or a lone minus
    // counts as 0, while a stray letter ends the process with 255.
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
    // fcntl gives -1 on a closed descriptor, which shows that fd was moved and not just copied.
    // The new one is at or above fd_base and must not pass to programs.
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
    // Rules worth noting: a dash before the closing bracket and a bracket right after the opening
    // one are plain members; an unclosed set matches nothing, not even itself; and ^ is an
    // ordinary member, so only ! negates. Thus [^a]^ matches a^ but not b^.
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
    // Bit 7 marks a quoted character. In the pattern it takes away the star's special meaning; in
    // the text it is ignored when comparing.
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
        // Four letters and five digits give only 20 different words, so the lists of up to 39
        // often hold duplicates; n can also be 0, an empty range.
        for (int i = 0; i < n; i++)
            words.push_back(std::string(1, static_cast<char>('a' + rng() % 4)) + std::to_string(rng() % 5));
        std::vector<char*> ptrs;
        for (auto& w : words)
            ptrs.push_back(w.data());
        // The sort takes its comparison from func and its element size from globv, both globals,
        // so they must be set before the call. The second argument points just past the last
        // element.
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
    // The low seven bits are the signal and 0x80 marks a core dump. The two equal numbers mean
    // that the child is the expected one; when they differ, as 123 and 5 do below, the text starts
    // with the first.
    EXPECT_STREQ(msh_death_text(SIGSEGV | 0x80, 5, 5, buf, sizeof buf), "SIGSEGV - core dumped\n");
    EXPECT_STREQ(msh_death_text(SIGKILL, 123, 5, buf, sizeof buf), "123: Killed\n");
    EXPECT_STREQ(msh_death_text(SIGINT, 123, 5, buf, sizeof buf), "");
    // A silent signal stays silent even with the core bit set, so the bit has to be masked off
    // before the signal is looked up.
    EXPECT_STREQ(msh_death_text(SIGPIPE | 0x80, 5, 5, buf, sizeof buf), "");
    EXPECT_STREQ(msh_death_text(SIGFPE, 5, 5, buf, sizeof buf), "Floating Point Exception\n");
    EXPECT_STREQ(msh_death_text(SIGTRAP, 5, 5, buf, sizeof buf), "Trace/BPT trap\n");
}

TEST(Builtins, NamesForCompletion)
{
    std::vector<std::string> names;
    // The null after the last name ends the loop, so the table needs no separate count. A negative
    // index must also give null.
    for (int i = 0; msh_builtin_name(i); i++)
        names.push_back(msh_builtin_name(i));
    ASSERT_EQ(names.size(), 20u);
    EXPECT_EQ(names.front(), ".");
    EXPECT_EQ(names.back(), "wait");
    EXPECT_EQ(msh_builtin_name(-1), nullptr);
}

} // namespace
