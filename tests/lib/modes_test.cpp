// Mode text of a long listing, and the octal and symbolic mode parser.
#include "kx.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// Sets the umask for one scope.
struct Umask {
    mode_t old;
    // umask returns the mask it replaces, so one call both sets the new value and saves the old
    // one for the destructor.
    explicit Umask(mode_t m)
        : old(umask(m))
    {
    }
    ~Umask() { umask(old); }
};

// A special bit takes the place of the execute letter: lower case if that execute bit is set too,
// upper case if not. So 02755 shows r-s for the group, while 02745, whose group digit 4 has no
// execute, shows r-S. A mode without file type bits starts with '?'.
TEST(Modes, ModeString)
{
    struct {
        mode_t mode;
        const char* want;
    } cases[] = {
        {S_IFREG | 04755, "-rwsr-xr-x"},
        {S_IFDIR | 01644, "drw-r--r-T"},
        {S_IFDIR | 01777, "drwxrwxrwt"},
        {S_IFREG | 02745, "-rwxr-Sr-x"},
        {S_IFREG | 02755, "-rwxr-sr-x"},
        {S_IFREG | 04644, "-rwSr--r--"},
        {S_IFREG | 07000, "---S--S--T"},
        {S_IFLNK | 0777, "lrwxrwxrwx"},
        {S_IFIFO | 0640, "prw-r-----"},
        {S_IFCHR | 0620, "crw--w----"},
        {S_IFBLK | 0660, "brw-rw----"},
        {S_IFSOCK | 0755, "srwxr-xr-x"},
        {0421, "?r---w---x"},
        {S_IFREG, "----------"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(kx_mode_string(static_cast<int>(c.mode)), c.want) << std::oct << c.mode;
}

TEST(Modes, ParseMode)
{
    constexpr mode_t F = S_IFREG, D = S_IFDIR;
    constexpr int fail = -1;
    // In the rows without who letters, the umask limits the permission bits: "-w" under 022 takes
    // only 0222 & ~022 = 0200, so 0777 becomes 0577. With "=r" under 027 all the old permissions
    // go, and 0444 & ~027 = 0440 is set. The sticky bit is not masked, so "+rt" under 0777 still
    // gives 01000.
    struct {
        mode_t start;
        const char* text;
        mode_t mask;
        long want; // fail: 0 returned and the mode left alone
    } cases[] = {
        // Octal replaces everything, file type included.
        {F | 0644, "755", 022, 0755},
        {F | 0644, "0", 022, 0},
        {F | 0644, "7777", 022, 07777},
        {F | 0644, "8", 022, fail},
        {F | 0644, "10000", 022, fail},
        {F | 0644, "75x", 022, fail},
        // Clause syntax.
        {F | 0644, "", 022, F | 0644},
        {F | 0644, "u", 022, fail},
        {F | 0644, "u+", 022, F | 0644},
        {F | 0644, "u*x", 022, fail},
        {F | 0644, ",u+x", 022, fail},
        {F | 0644, "u+x,", 022, F | 0744},
        {F | 0644, "u+xz", 022, fail},
        {F | 0644, "u+r-w", 022, F | 0444},
        {F | 0644, "u+x,g+w", 022, F | 0764},
        {F | 0644, "ug+x,o-r", 022, F | 0750},
        // Every who letter and '='.
        {F | 0000, "a+r", 022, F | 0444},
        {F | 0000, "u+w", 022, F | 0200},
        {F | 0000, "g+w", 022, F | 0020},
        {F | 0000, "o+w", 022, F | 0002},
        {F | 06777, "=", 022, F},
        {F | 0777, "go=", 022, F | 0700},
        {F | 0777, "u=r", 022, F | 0477},
        {F | 0751, "go=u", 022, F | 0777},
        {F | 0640, "o=g", 022, F | 0644},
        {F | 0604, "g+o", 022, F | 0644},
        {F | 0700, "o=u", 022, F | 0707},
        // Without who letters the umask limits what is added or taken.
        {F | 0000, "+w", 022, F | 0200},
        {F | 0000, "+w", 0, F | 0222},
        {F | 0777, "-w", 022, F | 0577},
        {F | 0777, "=r", 027, F | 0440},
        // Special bits.
        {F | 0644, "u+s", 022, F | 04644},
        {F | 0644, "g+s", 022, F | 02644},
        {F | 0644, "o+s", 022, F | 0644},
        {F | 0644, "u+t", 022, F | 0644},
        {F | 0644, "+t", 022, F | 01644},
        {F | 0000, "+rt", 0777, F | 01000},
        {F | 0000, "a+rt", 0777, F | 01444},
        {F | 06644, "a-s", 022, F | 0644},
        // 'X' looks at the mode as already changed.
        {F | 0644, "a+X", 022, F | 0644},
        {F | 0744, "a+X", 022, F | 0755},
        {D | 0600, "a+X", 022, D | 0711},
        {F | 0644, "u+x,a+X", 022, F | 0755},
        {F | 0644, "u+x-x+X", 022, F | 0644},
    };
    for (const auto& c : cases) {
        // kx_parse_mode gets no mask argument, so the row's mask has to be in force in the process
        // before the call.
        Umask u(c.mask);
        mode_t mode = c.start;
        int rc = kx_parse_mode(c.text, &mode);
        if (c.want == fail) {
            EXPECT_EQ(rc, 0) << c.text;
            // A clause that fails late must leave no partial change: in "u+xz" the x is valid, yet
            // the mode stays 0644.
            EXPECT_EQ(mode, c.start) << c.text;
        } else {
            EXPECT_EQ(rc, 1) << c.text;
            EXPECT_EQ(mode, static_cast<mode_t>(c.want)) << c.text << " gave " << std::oct << mode;
        }
        // The mask can be read only by setting it; passing the expected value reads it without
        // changing it.
        EXPECT_EQ(umask(c.mask), c.mask) << "umask changed by " << c.text;
    }
}

} // namespace
