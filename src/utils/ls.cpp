// ls: list files, then the contents of each directory, one level deep.
// What is shown, how it is laid out and in which order is one display word
// built from the option letters.
#include "applets.h"
#include "kx.h"
#include "utils.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Fields.
constexpr uint32_t LIST_INO = 0x1;
constexpr uint32_t LIST_BLOCKS = 0x2;
constexpr uint32_t LIST_MODEBITS = 0x4;
constexpr uint32_t LIST_NLINKS = 0x8;
// Owner and group are one field with two bits: -l sets one, -n the other.
constexpr uint32_t LIST_OWNER_GROUP = 0x10;
constexpr uint32_t LIST_NUMERIC_IDS = 0x20;
constexpr uint32_t LIST_IDS = LIST_OWNER_GROUP | LIST_NUMERIC_IDS;
// Size (device numbers for devices) is one field with two bits; -l sets
// the first, nothing sets the second.
constexpr uint32_t LIST_SIZE = 0x80;
constexpr uint32_t LIST_SIZE_SPARE = 0x100;
constexpr uint32_t LIST_SIZE_FIELD = LIST_SIZE | LIST_SIZE_SPARE;
constexpr uint32_t LIST_DATE_TIME = 0x200;
constexpr uint32_t LIST_FULLTIME = 0x400;
constexpr uint32_t LIST_FILENAME = 0x800;
constexpr uint32_t LIST_SYMLINK = 0x1000;
// What is listed.
constexpr uint32_t DISP_SPARE = 0x4000; // set at the start, cleared by -x, read by nothing
constexpr uint32_t DISP_DIRNAME = 0x8000;
constexpr uint32_t DISP_HIDDEN = 0x10000;
constexpr uint32_t DISP_DOT = 0x20000;
constexpr uint32_t DISP_NOLIST = 0x40000;
constexpr uint32_t DISP_ROWS = 0x100000;
// -x clears every bit from the spare one up to its own.
constexpr uint32_t DISP_CLEARED_BY_ROWS = (DISP_ROWS << 1) - DISP_SPARE;
static_assert(DISP_CLEARED_BY_ROWS == 0x1fc000);
// Style: a two-bit value, not bits of its own.
constexpr uint32_t STYLE_MASK = 0x600000;
constexpr uint32_t STYLE_COLUMNS = 0x200000;
constexpr uint32_t STYLE_LONG = 0x400000;
constexpr uint32_t STYLE_SINGLE = 0x600000;
// Time and order.
constexpr uint32_t TIME_CHANGE = 0x800000;
constexpr uint32_t TIME_ACCESS = 0x1000000;
constexpr uint32_t TIME_MASK = TIME_CHANGE | TIME_ACCESS;
constexpr uint32_t FOLLOWLINKS = 0x2000000;
constexpr uint32_t SORT_REVERSE = 0x8000000;
constexpr uint32_t SORT_MASK = 0x70000000;
constexpr int SORT_SHIFT = 28;
enum sort_key { SORT_NAME, SORT_SIZE, SORT_ATIME, SORT_CTIME, SORT_MTIME, SORT_VERSION, SORT_EXT };
constexpr uint32_t OPTION_BITS_END = 0x80000000;

// The display word of every run before its options.
constexpr uint32_t LS_INITIAL_WORD = DISP_SPARE | LIST_FILENAME;
static_assert(LS_INITIAL_WORD == 0x4800);

// The fields -l lists.
constexpr uint32_t LONG_FIELDS =
    LIST_MODEBITS | LIST_NLINKS | LIST_OWNER_GROUP | LIST_SIZE | LIST_DATE_TIME | LIST_FILENAME | LIST_SYMLINK;

constexpr char ls_options[] = "Cadil1gnsxAkcetuSXrvLT:w:";

// One word per letter without an argument, in the order of ls_options.
constexpr uint32_t ls_option_bits[] = {
    STYLE_COLUMNS | LIST_FILENAME,            // C
    DISP_HIDDEN | DISP_DOT,                   // a
    DISP_NOLIST,                              // d
    LIST_INO,                                 // i
    STYLE_LONG | LONG_FIELDS,                 // l
    STYLE_SINGLE | LIST_FILENAME,             // 1
    0,                                        // g
    LIST_NUMERIC_IDS,                         // n
    LIST_BLOCKS,                              // s
    DISP_ROWS,                                // x
    DISP_HIDDEN,                              // A
    0,                                        // k
    (SORT_CTIME << SORT_SHIFT) | TIME_CHANGE, // c
    LIST_FULLTIME,                            // e
    SORT_MTIME << SORT_SHIFT,                 // t
    (SORT_ATIME << SORT_SHIFT) | TIME_ACCESS, // u
    SORT_SIZE << SORT_SHIFT,                  // S
    SORT_EXT << SORT_SHIFT,                   // X
    SORT_REVERSE,                             // r
    SORT_VERSION << SORT_SHIFT,               // v
    FOLLOWLINKS,                              // L
    OPTION_BITS_END,
};
static_assert(sizeof ls_option_bits / sizeof ls_option_bits[0] == 22);
static_assert(ls_option_bits[4] == 0x401a9c);

struct ls_entry {
    char* name;     // shown and sorted on
    char* fullname; // for stat, opendir and readlink
    struct stat dstat;
    ls_entry* next;
};

uint32_t ls_display_word;
uint16_t ls_tab_stops = 2;
int ls_terminal_width;
int ls_status;
time_t ls_now;

// The file is examined as `path` relative to the directory `dirfd` (the
// directory being listed, or the working directory for operands): the kernel
// then walks one name instead of the whole path.
ls_entry* ls_make_entry(char* fullname, char* name, int dirfd, const char* path)
{
    struct stat st;
    int rc = fstatat(dirfd, path, &st, (ls_display_word & FOLLOWLINKS) ? 0 : AT_SYMLINK_NOFOLLOW);
    if (rc != 0) {
        kx_perror_msg("%s", fullname);
        ls_status = 1;
        return nullptr;
    }
    auto* e = static_cast<ls_entry*>(xmalloc(sizeof(ls_entry)));
    e->name = name;
    e->fullname = fullname;
    e->dstat = st;
    e->next = nullptr;
    return e;
}

int ls_count_subdirs(ls_entry** array, int count)
{
    int n = 0;
    for (int i = 0; i < count; ++i)
        if (S_ISDIR(array[i]->dstat.st_mode))
            ++n;
    return n;
}

ls_entry** ls_new_entry_array(int count)
{
    if (count <= 0)
        return nullptr;
    return static_cast<ls_entry**>(xcalloc(static_cast<size_t>(count), sizeof(ls_entry*)));
}

ls_entry** ls_select_entries(ls_entry** array, int count, bool directories)
{
    if (count <= 0)
        return nullptr;
    int n = ls_count_subdirs(array, count);
    ls_entry** out = ls_new_entry_array(directories ? n : count - n);
    int k = 0;
    for (int i = 0; i < count; ++i)
        if (S_ISDIR(array[i]->dstat.st_mode) == directories)
            out[k++] = array[i];
    return out;
}

time_t ls_entry_time(const ls_entry* e)
{
    if (ls_display_word & TIME_ACCESS)
        return e->dstat.st_atime;
    if (ls_display_word & TIME_CHANGE)
        return e->dstat.st_ctime;
    return e->dstat.st_mtime;
}

template <class T> int larger_first(T a, T b) { return (b > a) - (b < a); }

int ls_compare(const ls_entry* a, const ls_entry* b)
{
    int dif = 0;
    switch ((ls_display_word & SORT_MASK) >> SORT_SHIFT) {
    case SORT_SIZE:
        dif = larger_first(a->dstat.st_size, b->dstat.st_size);
        break;
    case SORT_ATIME:
        dif = larger_first(a->dstat.st_atime, b->dstat.st_atime);
        break;
    case SORT_CTIME:
        dif = larger_first(a->dstat.st_ctime, b->dstat.st_ctime);
        break;
    case SORT_MTIME:
        dif = larger_first(a->dstat.st_mtime, b->dstat.st_mtime);
        break;
    default:
        break; // version and extension order by name, as the name key does
    }
    if (dif == 0) {
        int c = std::strcmp(a->name, b->name);
        dif = (c > 0) - (c < 0);
    }
    return (ls_display_word & SORT_REVERSE) ? -dif : dif;
}

void ls_sort_array(ls_entry** array, int count)
{
    for (int gap = count / 2; gap > 0; gap /= 2)
        for (int i = gap; i < count; ++i)
            for (int j = i - gap; j >= 0; j -= gap) {
                if (ls_compare(array[j], array[j + gap]) <= 0)
                    break;
                ls_entry* t = array[j];
                array[j] = array[j + gap];
                array[j + gap] = t;
            }
}

// Prints one entry's fields; returns the width they took.
int ls_list_single(const ls_entry* e)
{
    const struct stat& st = e->dstat;
    int column = 0;
    if (ls_display_word & LIST_INO)
        column += std::printf("%7ld ", static_cast<long>(static_cast<int32_t>(st.st_ino)));
    if (ls_display_word & LIST_BLOCKS)
        column += std::printf("%4lld ", static_cast<long long>(st.st_blocks) / 2);
    if (ls_display_word & LIST_MODEBITS)
        column += std::printf("%-10s ", kx_mode_string(static_cast<int>(st.st_mode)));
    if (ls_display_word & LIST_NLINKS)
        column += std::printf("%4ld ", static_cast<long>(st.st_nlink));
    if (ls_display_word & LIST_IDS)
        column += std::printf("%-8d %-8d", static_cast<int>(st.st_uid), static_cast<int>(st.st_gid));
    if (ls_display_word & LIST_SIZE_FIELD) {
        if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode))
            column +=
                std::printf("%4d, %3d ", static_cast<int>(major(st.st_rdev)), static_cast<int>(minor(st.st_rdev)));
        else
            column += std::printf("%9lld ", static_cast<long long>(st.st_size));
    }
    if (ls_display_word & (LIST_FULLTIME | LIST_DATE_TIME)) {
        time_t t = ls_entry_time(e);
        // ctime's text, without ctime's look at the time zone on every call.
        // A time the C library cannot convert still gets its 24 columns.
        struct tm local;
        char buffer[80]; // asctime's longest text, a year of ten digits included
        const char* text = localtime_r(&t, &local) ? asctime_r(&local, buffer) : nullptr;
        if (!text)
            text = "??? ??? ?? ??:??:?? ????";
        if (ls_display_word & LIST_FULLTIME) {
            std::printf("%24.24s ", text);
            column += 25;
        } else {
            std::printf("%6.6s ", text + 4);
            long long age = static_cast<long long>(ls_now) - static_cast<long long>(t);
            // Recent: from 899 seconds ahead to about six months back.
            if (static_cast<unsigned long long>(age + 899) <= 15768898ULL)
                std::printf("%5.5s ", text + 11);
            else
                std::printf(" %4.4s ", text + 20);
            column += 13;
        }
    }
    if (ls_display_word & LIST_FILENAME)
        column += std::printf("%s", e->name);
    if ((ls_display_word & LIST_SYMLINK) && S_ISLNK(st.st_mode)) {
        if (char* target = xreadlink(e->fullname)) {
            column += std::printf(" -> %s", target);
            std::free(target);
        }
    }
    return column;
}

// Long and single styles put one entry on each line.
bool ls_one_per_line()
{
    uint32_t style = ls_display_word & STYLE_MASK;
    return style == STYLE_LONG || style == STYLE_SINGLE;
}

void ls_print_entry(ls_entry** array, int count)
{
    if (count <= 0)
        return;
    int ncols = 1;
    int column_width = 0;
    if (!ls_one_per_line()) {
        for (int i = 0; i < count; ++i) {
            int len = static_cast<int>(kx_strlen(array[i]->name));
            if (column_width < len)
                column_width = len;
        }
        if (ls_display_word & LIST_INO)
            column_width += 8;
        if (ls_display_word & LIST_BLOCKS)
            column_width += 5;
        column_width += ls_tab_stops;
        ncols = column_width > 0 ? ls_terminal_width / column_width : 1;
        if (ncols < 2)
            ncols = 1;
    }
    int nrows = count / ncols;
    if (nrows * ncols < count)
        ++nrows;
    for (int row = 0; row < nrows; ++row) {
        int printed = 0;
        bool first = true;
        for (int col = 0; col < ncols; ++col) {
            int i = (ls_display_word & DISP_ROWS) ? row * ncols + col : col * nrows + row;
            if (i >= count)
                continue;
            if (!first) {
                // Pad to the column's nominal start; an overlong entry gets no pad.
                for (int start = col * column_width; printed < start; ++printed)
                    std::putchar(' ');
            }
            first = false;
            printed += ls_list_single(array[i]);
        }
        std::putchar('\n');
    }
}

// Turns a list into an array, in list order.
ls_entry** ls_list_to_array(ls_entry* head, int count)
{
    ls_entry** array = ls_new_entry_array(count);
    int i = 0;
    for (ls_entry* e = head; e; e = e->next)
        array[i++] = e;
    return array;
}

// A directory's entries own their full names (their names point into them);
// the operands' point into the argument vector.
void ls_free_entries(ls_entry** array, int count, bool own_names)
{
    for (int i = 0; i < count; ++i) {
        if (own_names)
            std::free(array[i]->fullname);
        std::free(array[i]);
    }
    std::free(array);
}

// The entries of one directory, or none when it has none to show.
ls_entry** ls_read_directory(const char* path, int* count)
{
    *count = 0;
    DIR* dir = opendir(path);
    if (!dir) {
        kx_perror_msg("%s", path);
        ls_status = 1;
        return nullptr;
    }
    ls_entry* head = nullptr;
    ls_entry** tail = &head;
    while (dirent* d = readdir(dir)) {
        const char* n = d->d_name;
        if (n[0] == '.') {
            if (!(ls_display_word & DISP_HIDDEN))
                continue;
            bool dot_or_dotdot = n[1] == '\0' || (n[1] == '.' && n[2] == '\0');
            if (dot_or_dotdot && !(ls_display_word & DISP_DOT))
                continue;
        }
        char* fullname = concat_path_file(path, n);
        ls_entry* e = ls_make_entry(fullname, std::strrchr(fullname, '/') + 1, dirfd(dir), n);
        if (!e) {
            std::free(fullname);
            continue;
        }
        *tail = e;
        tail = &e->next;
        ++*count;
    }
    closedir(dir);
    return ls_list_to_array(head, *count);
}

void ls_apply_options(unsigned long opt)
{
    for (int i = 0; ls_option_bits[i] != OPTION_BITS_END; ++i) {
        if (!(opt & (1UL << i)))
            continue;
        uint32_t bits = ls_option_bits[i];
        if (bits & STYLE_MASK)
            ls_display_word &= ~STYLE_MASK;
        if (bits & SORT_MASK)
            ls_display_word &= ~SORT_MASK;
        if (bits & DISP_ROWS)
            ls_display_word &= ~DISP_CLEARED_BY_ROWS;
        if (bits & TIME_MASK)
            ls_display_word &= ~TIME_MASK;
        ls_display_word |= bits;
    }
    // -c and -u decide the order over -t, -S, -X and -v; -u over -c.
    if (ls_display_word & TIME_CHANGE)
        ls_display_word = (ls_display_word & ~SORT_MASK) | (SORT_CTIME << SORT_SHIFT);
    if (ls_display_word & TIME_ACCESS)
        ls_display_word = (ls_display_word & ~SORT_MASK) | (SORT_ATIME << SORT_SHIFT);
    // Owner, group and the full date belong to the long format only.
    if ((ls_display_word & STYLE_MASK) != STYLE_LONG)
        ls_display_word &= ~(LIST_IDS | LIST_FULLTIME);
    if (!(ls_display_word & STYLE_MASK))
        ls_display_word |= isatty(STDOUT_FILENO) ? STYLE_COLUMNS : STYLE_SINGLE;
}

} // namespace

int ls_main(int argc, char** argv)
{
    ls_display_word = LS_INITIAL_WORD;
    ls_tab_stops = 2;
    ls_status = 0;
    get_terminal_width_height(STDOUT_FILENO, &ls_terminal_width, nullptr);
    ls_terminal_width -= 1;

    char* tabstops_text = nullptr;
    char* width_text = nullptr;
    unsigned long opt = kx_getopt_ulflags(argc, argv, ls_options, &tabstops_text, &width_text);
    if (tabstops_text)
        ls_tab_stops = static_cast<uint16_t>(std::atoi(tabstops_text));
    if (width_text)
        ls_terminal_width = std::atoi(width_text);
    ls_apply_options(opt);
    time(&ls_now);
    tzset(); // once, for every localtime_r that follows

    static char dot[] = ".";
    static char* only_dot[] = {dot, nullptr};
    char** operands = argv + optind;
    if (!*operands)
        operands = only_dot;
    else if (operands[1])
        ls_display_word |= DISP_DIRNAME;

    ls_entry* head = nullptr;
    ls_entry** tail = &head;
    int count = 0;
    for (char** p = operands; *p; ++p) {
        if (ls_entry* e = ls_make_entry(*p, *p, AT_FDCWD, *p)) {
            *tail = e;
            tail = &e->next;
            ++count;
        }
    }
    ls_entry** all = ls_list_to_array(head, count);

    if (ls_display_word & DISP_NOLIST) {
        ls_sort_array(all, count);
        ls_print_entry(all, count);
    } else {
        int ndirs = ls_count_subdirs(all, count);
        int nfiles = count - ndirs;
        ls_entry** files = ls_select_entries(all, count, false);
        ls_sort_array(files, nfiles);
        ls_print_entry(files, nfiles);
        std::free(files);

        ls_entry** dirs = ls_select_entries(all, count, true);
        ls_sort_array(dirs, ndirs);
        for (int i = 0; i < ndirs; ++i) {
            if (ls_display_word & DISP_DIRNAME) {
                if (i > 0 || nfiles > 0)
                    std::putchar('\n');
                std::printf("%s:\n", dirs[i]->fullname);
            }
            int n;
            ls_entry** subs = ls_read_directory(dirs[i]->fullname, &n);
            if (n > 0) {
                ls_sort_array(subs, n);
                ls_print_entry(subs, n);
            }
            ls_free_entries(subs, n, true);
        }
        std::free(dirs);
    }
    ls_free_entries(all, count, false);
    return utils_stdout_status(ls_status);
}
