// Tab completion of the word before the cursor: programs along PATH in
// command position, directories after cd, file names elsewhere.
#include "editor.h"

#include "kx.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

namespace {

constexpr int BELL = 7;
// Marks a character that the shell would take literally.
constexpr int QUOTED = 0x100;
constexpr char special_chars[] = " `\"#$%^&*()=+{}[]:;'|\\<>";

// The line up to the cursor, one entry per character, with where it stands
// in the line (a backslash-quoted character stands at its backslash).
struct analysed_line {
    // Characters are kept as unsigned values with QUOTED added where it applies. A quoted space is
    // therefore 0x120 and does not equal ' ', which is how the passes below step over quoted
    // separators without tracking quotes themselves.
    int ch[CMDEDIT_LINE_SIZE];
    int at[CMDEDIT_LINE_SIZE];
    int n;

    // Drops the first start entries from both arrays together, so that each character keeps its
    // place in the line. A start equal to n leaves nothing.
    void keep_from(int start)
    {
        if (start <= 0)
            return;
        n -= start;
        memmove(ch, ch + start, static_cast<size_t>(n) * sizeof *ch);
        memmove(at, at + start, static_cast<size_t>(n) * sizeof *at);
    }
};

// The one working copy: read_characters fills it, and each later pass narrows it in place. A new
// search overwrites the previous one.
analysed_line work;

// Works in two passes: the first resolves backslashes, the second marks what stands between
// quotes. The quote characters themselves stay in the array unmarked.
void read_characters(const char* line, int cursor)
{
    work.n = 0;
    for (int i = 0; i < cursor; ++i) {
        int c = static_cast<unsigned char>(line[i]);
        int at = i;
        if (c == '\\') {
            // A backslash right before the cursor has nothing to quote yet and is left out.
            if (++i >= cursor)
                break;
            c = static_cast<unsigned char>(line[i]) | QUOTED;
        }
        work.ch[work.n] = c;
        work.at[work.n++] = at;
    }
    // A quote that followed a backslash already carries QUOTED, so it equals neither quote
    // character and neither opens nor closes a string. A dollar sign inside quotes is left
    // unmarked.
    int quote = 0;
    for (int i = 0; i < work.n; ++i) {
        int c = work.ch[i];
        if (quote) {
            if (c == quote)
                quote = 0;
            else if (c != '$')
                work.ch[i] |= QUOTED;
        } else if (c == '\'' || c == '"')
            quote = c;
    }
}

// Only the last command of the line matters.
void drop_finished_commands()
{
    int start = 0;
    for (int i = 0; i < work.n; ++i) {
        int c = work.ch[i];
        if (c != ';' && c != '&' && c != '|')
            continue;
        int before = i > 0 ? work.ch[i - 1] : 0;
        // >&2, <&0 and >| redirect; they end no command
        if (c == '&' && (before == '>' || before == '<'))
            continue;
        if (c == '|' && before == '>')
            continue;
        // A doubled operator counts as one. In "make && ls" the first & is at 5, i moves on to 6,
        // and start becomes 7, so " ls" is kept.
        if (i + 1 < work.n && work.ch[i + 1] == c)
            ++i;
        start = i + 1;
    }
    work.keep_from(start);
}

// Removes closed backquote pairs with their contents by copying the rest down over them; out never
// overtakes i, so nothing is overwritten before it is read. At an unclosed backquote the output
// restarts, and just the text after it remains.
void drop_backquotes()
{
    int out = 0;
    for (int i = 0; i < work.n; ++i) {
        if (work.ch[i] == '`') {
            int close = i + 1;
            while (close < work.n && work.ch[close] != '`')
                ++close;
            if (close < work.n)
                i = close;
            else
                out = 0; // the word is inside an open substitution
            continue;
        }
        work.ch[out] = work.ch[i];
        work.at[out++] = work.at[i];
    }
    work.n = out;
}

// Keeps what follows the last opening bracket or the last closing one that had a partner. For
// "x=$(ca" start becomes 4 and "ca" remains, to be completed as a command. A closing bracket with
// none open is ignored.
void drop_groups()
{
    int start = 0, open = 0;
    for (int i = 0; i < work.n; ++i) {
        int c = work.ch[i];
        if (c == '(' || c == '{') {
            ++open;
            start = i + 1;
        } else if (open > 0 && (c == ')' || c == '}')) {
            --open;
            start = i + 1;
        }
    }
    work.keep_from(start);
}

// Expects leading spaces to be gone, since the first unquoted space or redirection is taken as the
// end of the command word. "ls" alone is still a command; "ls sr" has a space at 2 and asks for
// files.
cmdedit_mode find_mode()
{
    cmdedit_mode mode = cmdedit_mode::command;
    for (int i = 0; i < work.n; ++i) {
        int c = work.ch[i];
        if (c != ' ' && c != '<' && c != '>')
            continue;
        if (mode == cmdedit_mode::command && c == ' ' && work.ch[0] == 'c' && work.ch[1] == 'd') {
            mode = cmdedit_mode::directories;
            continue;
        }
        return cmdedit_mode::files;
    }
    return mode;
}

bool is_executable(const struct stat& st)
{
    // Being root is not enough by itself: at least one execute bit must be set.
    if (cmdedit_euid == 0 && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)))
        return true;
    if (st.st_uid == cmdedit_uid && (st.st_mode & S_IXUSR))
        return true;
    if (st.st_gid == cmdedit_gid && (st.st_mode & S_IXGRP))
        return true;
    return st.st_mode & S_IXOTH;
}

// The list takes over text, which must come from the heap because free_matches releases it.
void add_match(char* text)
{
    cmdedit_matches =
        static_cast<char**>(xrealloc(cmdedit_matches, static_cast<size_t>(cmdedit_match_count + 1) * sizeof(char*)));
    cmdedit_matches[cmdedit_match_count++] = text;
}

void free_matches()
{
    for (int i = 0; i < cmdedit_match_count; ++i)
        free(cmdedit_matches[i]);
    // Pointer and count are reset together: the next add_match reallocates from this pointer, and
    // a second Tab tests the count.
    free(cmdedit_matches);
    cmdedit_matches = nullptr;
    cmdedit_match_count = 0;
}

// Adds each entry of dir that begins with prefix, in the form it will be typed into the line. With
// whole_path the directory part is included, because the word being replaced contains it too.
void search_directory(const char* dir, const char* prefix, bool whole_path, cmdedit_mode mode)
{
    DIR* d = opendir(dir);
    if (!d)
        return;
    size_t prefix_length = strlen(prefix);
    while (struct dirent* entry = readdir(d)) {
        const char* name = entry->d_name;
        if (strncmp(name, prefix, prefix_length) != 0)
            continue;
        // Names with a leading dot show up only once something has been typed; this also keeps "."
        // and ".." out of an empty search.
        if (prefix_length == 0 && name[0] == '.')
            continue;
        char* path = concat_path_file(dir, name);
        struct stat st;
        // stat follows links, so a link to a directory is treated as a directory, and a link that
        // leads nowhere is dropped.
        if (stat(path, &st) != 0) {
            free(path);
            continue;
        }
        const char* found = whole_path ? path : name;
        char* text = nullptr;
        // A directory ends in a slash without a space, so typing can go on into it.
        if (S_ISDIR(st.st_mode)) {
            char* with_slash;
            kx_xasprintf(&with_slash, "%s/", found);
            text = cmdedit_escape_special_chars(with_slash);
            free(with_slash);
        } else if (mode != cmdedit_mode::directories) {
            char* escaped = cmdedit_escape_special_chars(found);
            if (mode == cmdedit_mode::files || (mode == cmdedit_mode::command && is_executable(st))) {
                // The space that ends the word is added after escaping; added earlier, it would
                // get a backslash itself.
                kx_xasprintf(&text, "%s ", escaped);
                free(escaped);
            } else
                text = escaped;
        }
        free(path);
        if (text)
            add_match(text);
    }
    closedir(d);
}

void drop_duplicates()
{
    for (int i = 0; i < cmdedit_match_count; ++i)
        for (int j = i + 1; j < cmdedit_match_count;) {
            // Two PATH directories can hold the same program name. After a removal the next match
            // slides into slot j, so j advances only when the two differ.
            if (strcmp(cmdedit_matches[i], cmdedit_matches[j]) != 0) {
                ++j;
                continue;
            }
            free(cmdedit_matches[j]);
            memmove(cmdedit_matches + j, cmdedit_matches + j + 1,
                    static_cast<size_t>(cmdedit_match_count - j - 1) * sizeof(char*));
            --cmdedit_match_count;
        }
    for (int i = 0; i < cmdedit_match_count; ++i) {
        char* m = cmdedit_matches[i];
        if (strcmp(m, "./") == 0)
            m[1] = '\0';
        else if (strcmp(m, "../") == 0)
            m[2] = '\0';
    }
}

void list_matches()
{
    int longest = 0;
    for (int i = 0; i < cmdedit_match_count; ++i) {
        int n = static_cast<int>(strlen(cmdedit_matches[i]));
        if (n > longest)
            longest = n;
    }
    // Two spaces of gap. They also keep the width above zero for the division below, even if a
    // match were empty.
    int width = longest + 2;
    int columns = cmdedit_terminal_width / width;
    int rows;
    if (columns >= 2)
        rows = cmdedit_match_count / columns + (cmdedit_match_count % columns ? 1 : 0);
    else {
        columns = 1;
        rows = cmdedit_match_count;
    }
    // Matches run down the columns, so neighbours in a row are rows apart. With 7 matches in 4
    // columns there are 2 rows: 0, 2, 4, 6 and then 1, 3, 5. The last of a row gets the newline
    // instead of padding, and the negative width aligns the others to the left.
    for (int row = 0; row < rows; ++row)
        for (int i = row; i < cmdedit_match_count; i += rows) {
            if (columns == 1 || i + rows >= cmdedit_match_count)
                puts(cmdedit_matches[i]);
            else
                printf("%*s", -width, cmdedit_matches[i]);
        }
}

void replace_word(const cmdedit_word& word, const char* text, int text_length)
{
    int span = cmdedit_cursor - word.start;
    // The same limit as typing, so accepting the line still has room for
    // its newline and NUL.
    if (cmdedit_length - span + text_length > CMDEDIT_MAX_LENGTH)
        return;
    // Saved first, because the text to keep begins at the old cursor and the next call moves left.
    int old_cursor = cmdedit_cursor;
    cmdedit_cursor_left(span);
    // The ranges can overlap, hence memmove; the extra byte carries the NUL along. In "ls sr x"
    // with the cursor at 5, putting "src/" at 3 moves " x" from 5 to 7, and the length goes from 7
    // to 9.
    memmove(cmdedit_line + word.start + text_length, cmdedit_line + old_cursor,
            static_cast<size_t>(cmdedit_length - old_cursor + 1));
    memcpy(cmdedit_line + word.start, text, static_cast<size_t>(text_length));
    cmdedit_length = static_cast<int32_t>(strlen(cmdedit_line));
    cmdedit_cursor = word.start + text_length;
    cmdedit_redraw_line(cmdedit_row, cmdedit_length - cmdedit_cursor);
}

cmdedit_word word_to_complete;

void complete_first(bool* last_was_tab)
{
    *last_was_tab = true;
    cmdedit_find_word(cmdedit_line, cmdedit_cursor, &word_to_complete);
    cmdedit_collect_matches(word_to_complete.text, word_to_complete.mode);
    // The flag is already true here, so another Tab goes to list_second, which returns at once on
    // an empty list.
    if (cmdedit_match_count == 0) {
        putchar(BELL);
        return;
    }
    const char* text = cmdedit_matches[0];
    int text_length;
    if (cmdedit_match_count > 1) {
        putchar(BELL);
        qsort(cmdedit_matches, static_cast<size_t>(cmdedit_match_count), sizeof(char*), cmdedit_match_compare);
        // Sorted, the beginning all share is the one of the first and last.
        const char* last = cmdedit_matches[cmdedit_match_count - 1];
        text_length = 0;
        while (text[text_length] && text[text_length] == last[text_length])
            ++text_length;
        if (text_length == 0)
            return;
    } else {
        // A single match goes in whole, with its closing space or slash. The flag is cleared so
        // that the next Tab starts a new search, for instance inside the directory just completed.
        text_length = static_cast<int>(strlen(text));
        *last_was_tab = false;
    }
    replace_word(word_to_complete, text, text_length);
}

// Prints the matches kept from the first Tab without searching again, then draws the line anew
// below them.
void list_second()
{
    if (cmdedit_match_count == 0)
        return;
    // Distance from the end of the line, taken before the line is finished so the cursor can
    // return to it.
    int back = cmdedit_length - cmdedit_cursor;
    cmdedit_finish_line();
    list_matches();
    cmdedit_redraw_line(0, back);
}

} // namespace

// Finds the word under the cursor in three respects: how to complete it, where it starts in the
// line, and its plain text. The line must be read in first, since the passes after it depend on
// the QUOTED marks.
void cmdedit_find_word(const char* line, int cursor, cmdedit_word* word)
{
    read_characters(line, cursor);
    drop_finished_commands();
    drop_backquotes();
    drop_groups();
    int start = 0;
    while (start < work.n && work.ch[start] == ' ')
        ++start;
    work.keep_from(start);
    word->mode = find_mode();

    int first = 0;
    for (int i = 0; i < work.n; ++i) {
        int c = work.ch[i];
        if (c == ' ' || c == '<' || c == '>' || c == '|' || c == '&')
            first = i + 1;
    }
    // Taken before the opening quote is skipped, so the quote is replaced along with the word. For
    // cat "my f the start is 4, at the quote, while the text is "my f". After a trailing space
    // there is no word yet, and it starts at the cursor.
    word->start = first < work.n ? work.at[first] : cursor;
    while (first < work.n && (work.ch[first] == '\'' || work.ch[first] == '"'))
        ++first;
    // Drops a leading slash that is followed by another slash or a tilde: "//usr" becomes "/usr".
    while (first + 1 < work.n && (work.ch[first] & 0xff) == '/' &&
           ((work.ch[first + 1] & 0xff) == '/' || (work.ch[first + 1] & 0xff) == '~'))
        ++first;
    int n = 0;
    // The mask strips QUOTED, leaving the character as it would appear in a file name.
    for (int i = first; i < work.n; ++i)
        word->text[n++] = static_cast<char>(work.ch[i] & 0xff);
    word->text[n] = '\0';
}

// Replaces the previous matches. A word with a slash is looked up in that directory alone;
// otherwise commands are sought along PATH, and the other modes use the current directory.
void cmdedit_collect_matches(const char* word, cmdedit_mode mode)
{
    free_matches();
    const char* slash = strrchr(word, '/');
    if (slash) {
        // The slash stays with the directory: "src/ma" splits into "src/" and "ma", and "/us"
        // gives "/" instead of an empty name.
        char* dir = kx_xstrndup(word, static_cast<int>(slash - word + 1));
        search_directory(dir, slash + 1, true, mode);
        free(dir);
    } else {
        const char* path = mode == cmdedit_mode::command ? getenv("PATH") : nullptr;
        if (!path || !*path || strcmp(path, ":") == 0)
            path = ".";
        // An empty element names no directory that opens; a trailing ':'
        // therefore adds nothing.
        for (const char* p = path;;) {
            const char* colon = strchr(p, ':');
            char* dir = kx_xstrndup(p, static_cast<int>(colon ? colon - p : strlen(p)));
            search_directory(dir, word, false, mode);
            free(dir);
            if (!colon)
                break;
            p = colon + 1;
        }
    }
    drop_duplicates();
}

char* cmdedit_escape_special_chars(const char* text)
{
    // Sized for the worst case, a backslash before each character, plus the NUL. The caller frees
    // the result.
    char* out = static_cast<char*>(xmalloc(strlen(text) * 2 + 2));
    char* p = out;
    for (; *text; ++text) {
        if (strchr(special_chars, *text))
            *p++ = '\\';
        *p++ = *text;
    }
    *p = '\0';
    return out;
}

int cmdedit_match_compare(const void* a, const void* b)
{
    // qsort passes the addresses of the array slots, so each argument is a pointer to a string
    // pointer.
    return strcmp(*static_cast<char* const*>(a), *static_cast<char* const*>(b));
}

void cmdedit_complete_word(bool* last_was_tab)
{
    // A null pointer is a request to release the matches, not to complete. Otherwise the flag
    // chooses between completing the word and listing what the last search found.
    if (!last_was_tab)
        free_matches();
    else if (!*last_was_tab)
        complete_first(last_was_tab);
    else
        list_second();
}
