// test and [: evaluate a conditional expression; 0 when true, 1 when false.
// The grammar is evaluated while it is read; every error ends the process.
#include "applets.h"
#include "kx.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Evaluates the words of a conditional expression by recursive descent and turns the result into
// an exit status. The entry point settles some short expressions by word count and passes the rest
// down the or, and, primary chain, which moves one shared cursor along argv. Looking up a word
// returns its number and also records its table row in a second shared variable, so the word must
// be looked up just before the primary that reads that row. Each level returns with the cursor on
// the last word it used.
enum class op_kind : short { unary = 0, binary = 1, negation = 2, and_or = 3, paren = 4 };

// Token numbers; a word that is no operator is `operand`, the end `end_of_input`.
enum token : short {
    end_of_input = 0,
    FILRD = 1,
    FILWR,
    FILEX,
    FILEXIST,
    FILREG,
    FILDIR,
    FILCDEV,
    FILBDEV,
    FILFIFO,
    FILSOCK = 10,
    FILSYM = 11,
    FILGZ = 12,
    FILTT = 13,
    FILSUID = 14,
    FILSGID = 15,
    FILSTCK = 16,
    FILNT = 17,
    FILOT = 18,
    FILEQ = 19,
    FILUID = 20,
    FILGID = 21,
    STREZ = 22,
    STRNZ = 23,
    STREQ = 24,
    STRNE = 25,
    STRLT = 26,
    STRGT = 27,
    INTEQ = 28,
    INTNE = 29,
    INTGE = 30,
    INTGT = 31,
    INTLE = 32,
    INTLT = 33,
    UNOT = 34,
    BAND = 35,
    BOR = 36,
    LPAREN = 37,
    RPAREN = 38,
    operand = 39,
};

struct test_operator {
    const char* text;
    short number;
    op_kind kind;
};

// Searched from the top by exact match; the null text ends the search. -h and -L share one number,
// so they behave the same.
constexpr test_operator test_operators[] = {
    {"-r", FILRD, op_kind::unary},    {"-w", FILWR, op_kind::unary},   {"-x", FILEX, op_kind::unary},
    {"-e", FILEXIST, op_kind::unary}, {"-f", FILREG, op_kind::unary},  {"-d", FILDIR, op_kind::unary},
    {"-c", FILCDEV, op_kind::unary},  {"-b", FILBDEV, op_kind::unary}, {"-p", FILFIFO, op_kind::unary},
    {"-u", FILSUID, op_kind::unary},  {"-g", FILSGID, op_kind::unary}, {"-k", FILSTCK, op_kind::unary},
    {"-s", FILGZ, op_kind::unary},    {"-t", FILTT, op_kind::unary},   {"-z", STREZ, op_kind::unary},
    {"-n", STRNZ, op_kind::unary},    {"-h", FILSYM, op_kind::unary},  {"-O", FILUID, op_kind::unary},
    {"-G", FILGID, op_kind::unary},   {"-L", FILSYM, op_kind::unary},  {"-S", FILSOCK, op_kind::unary},
    {"=", STREQ, op_kind::binary},    {"!=", STRNE, op_kind::binary},  {"<", STRLT, op_kind::binary},
    {">", STRGT, op_kind::binary},    {"-eq", INTEQ, op_kind::binary}, {"-ne", INTNE, op_kind::binary},
    {"-ge", INTGE, op_kind::binary},  {"-gt", INTGT, op_kind::binary}, {"-le", INTLE, op_kind::binary},
    {"-lt", INTLT, op_kind::binary},  {"-nt", FILNT, op_kind::binary}, {"-ot", FILOT, op_kind::binary},
    {"-ef", FILEQ, op_kind::binary},  {"!", UNOT, op_kind::negation},  {"-a", BAND, op_kind::and_or},
    {"-o", BOR, op_kind::and_or},     {"(", LPAREN, op_kind::paren},   {")", RPAREN, op_kind::paren},
    {nullptr, 0, op_kind::unary},
};
// 39 spellings and the ending row; adding an operator means raising this count.
static_assert(sizeof test_operators / sizeof test_operators[0] == 40);

char** t_wp;                  // the word cursor
// Null after a plain word or the end of input.
const test_operator* t_wp_op; // row of the last word looked up
gid_t* group_array;           // supplementary groups, fetched on first need
// -1 means not fetched yet; a failed fetch is stored as 0 and not retried.
int ngroups = -1;

int test_next_token(const char* word)
{
    t_wp_op = nullptr;
    if (!word)
        return end_of_input;
    for (const test_operator* op = test_operators; op->text; ++op)
        if (std::strcmp(word, op->text) == 0) {
            t_wp_op = op;
            return op->number;
        }
    return operand;
}

[[noreturn]] void test_fail_syntax(const char* word, const char* message)
{
    if (word && *word)
        kx_error_msg_and_die("%s: %s", word, message);
    kx_error_msg_and_die("%s", message);
}

// The lookup replaces t_wp_op, so a caller must be done with the current word's row before it asks
// about another.
bool is_binary_op(const char* word)
{
    test_next_token(word);
    return t_wp_op && t_wp_op->kind == op_kind::binary;
}

// Integers are the device's signed 32 bits, whatever the host's long is.
int32_t test_parse_int(const char* word)
{
    char* end;
    // strtol leaves errno alone on success, so an old ERANGE would otherwise be taken for its own.
    errno = 0;
    long value = std::strtol(word, &end, 10);
    // Where long has 64 bits, 2147483648 converts without ERANGE, and only the explicit bounds
    // refuse it.
    if (errno == ERANGE || value > INT32_MAX || value < INT32_MIN)
        kx_error_msg_and_die("%s: out of range", word);
    // For "12x" the conversion stops at the x, which is refused here.
    if (*kx_skip_whitespace(end))
        kx_error_msg_and_die("%s: bad number", word);
    return static_cast<int32_t>(value);
}

bool is_a_group_member(gid_t gid)
{
    if (gid == getgid() || gid == getegid())
        return true;
    if (ngroups < 0) {
        ngroups = getgroups(0, nullptr);
        if (ngroups < 0)
            ngroups = 0;
        // The extra element keeps the request above zero bytes when there are no supplementary
        // groups.
        group_array = static_cast<gid_t*>(xmalloc(sizeof(gid_t) * (ngroups + 1)));
        ngroups = getgroups(ngroups, group_array);
        if (ngroups < 0)
            ngroups = 0;
    }
    for (int i = 0; i < ngroups; ++i)
        if (group_array[i] == gid)
            return true;
    return false;
}

// `mode` is a single permission bit as in the last octal digit: 4 read, 2 write, 1 execute.
// Returns 0 when granted, -1 when not.
int test_access_check(const char* path, int mode)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return -1;
    uid_t euid = geteuid();
    if (euid == 0) {
        // Root may read and write anything, and run what someone may run.
        if (mode != 1)
            return 0;
        // With no execute bit set at all, root falls through and the final mask fails too.
        if (st.st_mode & 0111)
            return 0;
    }
    // Just one class is consulted: for the owner, read becomes 4 << 6 = 0400, for a group member
    // 040. An owner without 0400 is refused even if others may read.
    if (st.st_uid == euid)
        mode <<= 6;
    else if (is_a_group_member(st.st_gid))
        mode <<= 3;
    return (st.st_mode & mode) ? 0 : -1;
}

bool file_test(const char* path, int op)
{
    struct stat st;
    // Must come before stat, which follows the link and would describe its target.
    if (op == FILSYM)
        return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
    // A missing file, or a link whose target is missing, makes every remaining test false, -e
    // included.
    if (stat(path, &st) != 0)
        return false;
    switch (op) {
    case FILRD:
        return test_access_check(path, 4) == 0;
    case FILWR:
        return test_access_check(path, 2) == 0;
    case FILEX:
        return test_access_check(path, 1) == 0;
    case FILEXIST:
        return true;
    case FILREG:
        return S_ISREG(st.st_mode);
    case FILDIR:
        return S_ISDIR(st.st_mode);
    case FILCDEV:
        return S_ISCHR(st.st_mode);
    case FILBDEV:
        return S_ISBLK(st.st_mode);
    case FILFIFO:
        return S_ISFIFO(st.st_mode);
    case FILSOCK:
        return S_ISSOCK(st.st_mode);
    case FILSUID:
        return st.st_mode & S_ISUID;
    case FILSGID:
        return st.st_mode & S_ISGID;
    case FILSTCK:
        return st.st_mode & S_ISVTX;
    case FILGZ:
        return st.st_size > 0;
    case FILUID:
        return st.st_uid == geteuid();
    case FILGID:
        return st.st_gid == getegid();
    default:
        return false;
    }
}

bool test_unary(int op, const char* arg)
{
    switch (op) {
    case STREZ:
        return *arg == '\0';
    case STRNZ:
        return *arg != '\0';
    case FILTT:
        return isatty(test_parse_int(arg));
    default:
        return file_test(arg, op);
    }
}

// If either file cannot be examined the answer is false, so a missing file is neither older nor
// newer. Times are compared in whole seconds.
bool compare_files(const char* left, const char* right, int op)
{
    struct stat a, b;
    if (stat(left, &a) != 0 || stat(right, &b) != 0)
        return false;
    if (op == FILNT)
        return a.st_mtime > b.st_mtime;
    if (op == FILOT)
        return a.st_mtime < b.st_mtime;
    // Device and inode together identify a file, so two hard links to it compare equal.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The comparison at the cursor: left operand, operator, right operand; the
// cursor ends on the right operand.
bool test_binary_op()
{
    const char* left = *t_wp;
    const char* op_text = *++t_wp;
    int op = test_next_token(op_text);
    const char* right = *++t_wp;
    // Callers have already checked that the operator word exists; only the right operand can be
    // absent.
    if (!right)
        test_fail_syntax(op_text, "argument expected");
    switch (op) {
    case STREQ:
        return std::strcmp(left, right) == 0;
    case STRNE:
        return std::strcmp(left, right) != 0;
    case STRLT:
        return std::strcmp(left, right) < 0;
    case STRGT:
        return std::strcmp(left, right) > 0;
    case FILNT:
    case FILOT:
    case FILEQ:
        return compare_files(left, right, op);
    default:
        break;
    }
    // Only the integer operators get this far, so both words must be numbers; a bad one ends the
    // process.
    int32_t l = test_parse_int(left);
    int32_t r = test_parse_int(right);
    switch (op) {
    case INTEQ:
        return l == r;
    case INTNE:
        return l != r;
    case INTGE:
        return l >= r;
    case INTGT:
        return l > r;
    case INTLE:
        return l <= r;
    // Callers come here only after is_binary_op accepted the operator, which leaves -lt.
    default:
        return l < r;
    }
}

bool test_or_expr(int n);

bool test_primary_expr(int n)
{
    // Negates one primary only: `! a -a b` reads as (not a) and b.
    if (n == UNOT)
        return !test_primary_expr(test_next_token(*++t_wp));
    if (n == end_of_input)
        test_fail_syntax(nullptr, "argument expected");
    if (n == LPAREN) {
        bool value = test_or_expr(test_next_token(*++t_wp));
        // The inner expression left the cursor on its last word, so the next one has to be the
        // parenthesis.
        if (test_next_token(*++t_wp) != RPAREN)
            test_fail_syntax(nullptr, "closing paren expected");
        return value;
    }
    // Relies on the row recorded for the current word, so it must precede the is_binary_op call
    // below, which overwrites it.
    if (t_wp_op && t_wp_op->kind == op_kind::unary) {
        const char* op_text = *t_wp;
        const char* arg = *++t_wp;
        if (!arg)
            test_fail_syntax(op_text, "argument expected");
        return test_unary(n, arg);
    }
    if (t_wp[1] && is_binary_op(t_wp[1]))
        return test_binary_op();
    // A lone word is true when it is not empty.
    return **t_wp != '\0';
}

bool test_and_expr(int n)
{
    bool value = test_primary_expr(n);
    if (test_next_token(*++t_wp) == BAND) {
        // The right side is evaluated even when the left is false, because the cursor has to pass
        // over its words. An error there still ends the process.
        bool right = test_and_expr(test_next_token(*++t_wp));
        return value && right;
    }
    // The word looked at was not -a; stepping back lets the caller see it again.
    --t_wp;
    return value;
}

// Each side is a whole and-expression, so -a binds tighter: `a -o b -a c` is a or (b and c).
bool test_or_expr(int n)
{
    bool value = test_and_expr(n);
    if (test_next_token(*++t_wp) == BOR) {
        bool right = test_or_expr(test_next_token(*++t_wp));
        return value || right;
    }
    --t_wp;
    return value;
}

// The three words at `words` compared as left, operator, right.
bool binary_shortcut(char** words)
{
    t_wp = words;
    return test_binary_op();
}

} // namespace

int test_main(int argc, char** argv)
{
    if (std::strcmp(kx_applet_name, "[") == 0) {
        if (argc < 2 || std::strcmp(argv[argc - 1], "]") != 0)
            kx_error_msg_and_die("missing ]");
        // Cutting off the bracket puts the terminating null where the cursor expects the end; `[
        // ]` is thereby left with no words and is false.
        argv[--argc] = nullptr;
    }

    // Short expressions are decided by their word count alone.
    int n = argc - 1;
    if (n == 0)
        return 1;
    // Even an operator counts as plain text here: `test -f` is true.
    if (n == 1)
        return argv[1][0] ? 0 : 1;
    bool negated = std::strcmp(argv[1], "!") == 0;
    if (n == 2 && negated)
        return argv[2][0] ? 1 : 0;
    // Takes the middle word as the operator before the grammar can read the first as one: `test -n
    // = x` compares "-n" with "x".
    if (n == 3 && !negated && is_binary_op(argv[2]))
        return binary_shortcut(argv + 1) ? 0 : 1;
    // The same comparison after a leading "!", with the two statuses swapped.
    if (n == 4 && negated && is_binary_op(argv[3]))
        return binary_shortcut(argv + 2) ? 1 : 0;

    t_wp = argv + 1;
    bool value = test_or_expr(test_next_token(*t_wp));
    // The cursor rests on the last word used, so anything after it was not part of the expression.
    if (*t_wp && t_wp[1])
        test_fail_syntax(t_wp[1], "unknown operand");
    return value ? 0 : 1;
}
