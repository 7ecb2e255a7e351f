// Shell variables: one newest-first list of "NAME=value" records.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "arena.h"
#include "unwind.h"
#include "vars.h"

msh_var* msh_variables;
unsigned msh_ifs_changes;
msh_var* msh_home_var;
msh_var* msh_path_var;
msh_var* msh_ifs_var;
msh_var* msh_ps1_var;
msh_var* msh_ps2_var;
msh_var* msh_shell_var;
char** msh_positional;
int msh_positional_count;

static msh_var msh_static_var;
static char msh_static_text[1];

static bool name_start(int c) { return msh_name_start(c); }
static bool name_char(int c) { return msh_name_char(c); }

char* msh_find_equals(const char* text)
{
    while (*text && *text != '=')
        text++;
    return const_cast<char*>(text);
}

// Where the last searches for a few names ended: a name is looked for in
// the list once, not at every reference. Variables are never taken out of
// the list, so an entry stays right while the list is the one this file
// last left (a caller that starts the list again starts the memory too).
namespace {
constexpr size_t found_slots = 64;
msh_var* found_vars[found_slots];
msh_var* found_for_list;

size_t slot_of(const char* n, size_t len)
{
    size_t h = len;
    for (size_t i = 0; i < len; i++)
        h = h * 33 + static_cast<unsigned char>(n[i]);
    return h % found_slots;
}

// The text of v names n (len characters, none of them "=").
bool names(const msh_var* v, const char* n, size_t len)
{
    // The text's NUL differs from every character of the name, so the
    // comparison never reads past it.
    size_t i = 0;
    while (i < len && v->text[i] == n[i])
        i++;
    return i == len && v->text[len] == '=';
}
} // namespace

msh_var* msh_find_var_named(const char* n, size_t len)
{
    if (found_for_list != msh_variables) {
        memset(found_vars, 0, sizeof found_vars);
        found_for_list = msh_variables;
    }
    msh_var*& slot = found_vars[slot_of(n, len)];
    if (slot && names(slot, n, len))
        return slot;
    for (msh_var* v = msh_variables; v; v = v->next) {
        if (names(v, n, len)) {
            slot = v;
            return v;
        }
    }
    return nullptr;
}

msh_var* msh_find_var(const char* n) { return msh_find_var_named(n, static_cast<size_t>(msh_find_equals(n) - n)); }

msh_var* msh_lookup_var(const char* n)
{
    unsigned char c0 = static_cast<unsigned char>(*n);
    if (isdigit(c0)) {
        int c = 0;
        for (const char* p = n; isdigit(static_cast<unsigned char>(*p)) && c < 1000; p++)
            c = c * 10 + (*p - '0');
        msh_static_var.text = const_cast<char*>(n);
        msh_static_var.status = VAR_READONLY;
        msh_static_var.value = msh_positional && c <= msh_positional_count ? msh_positional[c] : msh_empty_string;
        return &msh_static_var;
    }
    if (msh_var* v = msh_find_var(n))
        return v;

    size_t len = static_cast<size_t>(msh_find_equals(n) - n);
    msh_var* v = static_cast<msh_var*>(msh_alloc_or_error(sizeof(msh_var)));
    char* text = v ? static_cast<char*>(msh_alloc_or_error(static_cast<unsigned>(len + 2))) : nullptr;
    if (!v || !text) {
        msh_free_cell(v);
        msh_static_var.text = msh_static_text;
        msh_static_var.value = msh_static_text;
        msh_static_var.status = VAR_READONLY;
        return &msh_static_var;
    }
    memcpy(text, n, len);
    text[len] = '=';
    text[len + 1] = 0;
    msh_set_cell_area(v, 0);
    msh_set_cell_area(text, 0);
    v->text = text;
    v->value = msh_empty_string;
    v->status = VAR_OWNED;
    v->next = msh_variables;
    msh_variables = v;
    if (found_for_list == v->next)
        found_for_list = v;
    return v;
}

void msh_set_var_text(msh_var* v, const char* val, char* t)
{
    if (v->status & VAR_READONLY) {
        const char* name = v->text;
        fwrite(name, 1, static_cast<size_t>(msh_find_equals(name) - name), stderr);
        fflush(stderr);
        msh_error(" is read-only");
        return;
    }
    char* value;
    bool copy = t == nullptr;
    if (copy) {
        size_t name_len = static_cast<size_t>(msh_find_equals(v->text) - v->text);
        size_t val_len = strlen(val);
        // The value of a variable set over and over (a loop's, $?) goes
        // into the cell that holds it already when that cell has room.
        char* old = v->text;
        size_t length = name_len + val_len + 2;
        if ((v->status & VAR_OWNED) && msh_cell_area(old) == 0 && length <= msh_cell_room(old)) {
            // The new value may be part of the old one.
            msh_set_cell_length(old, msh_cell_room(old));
            memmove(old + name_len + 1, val, val_len + 1);
            msh_set_cell_length(old, length);
            if (v == msh_ifs_var)
                msh_ifs_changes++;
            v->value = old + name_len + 1;
            return;
        }
        t = static_cast<char*>(msh_alloc_or_error(static_cast<unsigned>(strlen(v->text) + val_len + 2)));
        if (!t)
            return;
        msh_set_cell_area(t, 0);
        memcpy(t, v->text, name_len);
        t[name_len] = '=';
        memcpy(t + name_len + 1, val, val_len + 1);
        value = t + name_len + 1;
    } else {
        value = const_cast<char*>(val);
    }
    if (v->status & VAR_OWNED)
        msh_free_cell(v->text);
    if (v == msh_ifs_var)
        msh_ifs_changes++;
    v->text = t;
    v->value = value;
    if (copy)
        v->status |= VAR_OWNED;
}

void msh_set_var_value(msh_var* v, const char* value) { msh_set_var_text(v, value, nullptr); }

int msh_is_name(const char* w)
{
    if (!name_start(static_cast<unsigned char>(*w)))
        return 0;
    for (w++; *w; w++)
        if (!name_char(static_cast<unsigned char>(*w)))
            return 0;
    return 1;
}

int msh_is_assignment(const char* w)
{
    if (!w || !name_start(static_cast<unsigned char>(*w)))
        return 0;
    for (w++; *w && *w != '='; w++)
        if (!name_char(static_cast<unsigned char>(*w)))
            return 0;
    return *w == '=';
}

int msh_assign(char* w, int copy)
{
    if (!msh_is_assignment(w))
        return 0;
    msh_var* v = msh_lookup_var(w);
    char* value = msh_find_equals(w) + 1;
    if (copy) {
        msh_set_var_text(v, value, nullptr);
    } else {
        msh_set_var_text(v, value, w);
        v->status &= static_cast<uint8_t>(~VAR_OWNED);
    }
    return 1;
}

int msh_assign_cell(char* w)
{
    if (!msh_is_assignment(w))
        return 0;
    msh_var* v = msh_lookup_var(w);
    char* value = msh_find_equals(w) + 1;
    if (v->status & VAR_READONLY) {
        msh_set_var_text(v, value, nullptr); // refused, with its message
        return 1;
    }
    msh_set_cell_area(w, 0);
    msh_set_var_text(v, value, w);
    v->status |= VAR_OWNED;
    return 1;
}

void msh_mark_exported(msh_var* v) { v->status |= VAR_EXPORT; }

void msh_mark_readonly(msh_var* v)
{
    if (name_start(static_cast<unsigned char>(*v->text)))
        v->status |= VAR_READONLY;
}

char** msh_build_environment(int all, msh_word_block* extra)
{
    msh_word_block* b = extra;
    for (msh_var* v = msh_variables; v; v = v->next)
        if (all || (v->status & VAR_EXPORT))
            b = msh_add_word(v->text, b);
    b = msh_add_word(nullptr, b);
    return reinterpret_cast<char**>(msh_word_block_to_vector(b));
}

int msh_set_exit_status(int status)
{
    static msh_var* question;
    msh_exit_status = status;
    if (!question || question == &msh_static_var)
        question = msh_lookup_var("?");
    // Set after every command: the same text is not copied again.
    const char* text = msh_number_text(static_cast<uint32_t>(status));
    if (!msh_var_is_set(question) || strcmp(question->value, text) != 0)
        msh_set_var_value(question, text);
    return status;
}

void msh_update_option_var()
{
    char letters[27];
    int n = 0;
    for (int i = 0; i < 26; i++)
        if (msh_option_flags[i])
            letters[n++] = static_cast<char>('a' + i);
    letters[n] = 0;
    msh_set_var_value(msh_lookup_var("-"), letters);
}
