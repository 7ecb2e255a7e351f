// Word expansion: parameters, command substitution, quote removal and
// field splitting, by re-reading each word through the input stack.
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "arena.h"
#include "exec.h"
#include "expand.h"
#include "input.h"
#include "kx.h"
#include "lexer.h"
#include "unwind.h"
#include "vars.h"

bool msh_expand_directly = true;

namespace {

// The character just read comes from a value or a command's output.
bool substituted()
{
    msh_input_source* s = msh_input_top();
    return s && (s->kind == msh_kind_value || s->kind == msh_kind_backquote);
}

void put(int c) { *msh_current_env.token_pos++ = static_cast<char>(c); }

bool name_char(int c) { return msh_name_char(c); }

// The operator word's cell, unless there was no cell to copy it to.
char* own_word(char* word) { return word == msh_empty_string ? nullptr : word; }

// owned: the operator word of the form, freed once its value has been read.
void push_value(const char* value, int quoted, char* owned = nullptr)
{
    msh_temp_arg = msh_blank_arg();
    msh_temp_arg.text = value;
    msh_temp_arg.owned = owned;
    int before = msh_current_env.input_top;
    msh_push_input(&msh_temp_arg, quoted ? msh_read_quoted_string : msh_read_string);
    if (msh_current_env.input_top != before)
        msh_input_top()->kind = msh_kind_value;
}

// Reads the parameter after "$" and pushes its value. Returns -2 when a
// value was pushed, else the character the expanding read yields.
int read_parameter(int q, int quoted)
{
    char* start = msh_current_env.token_pos;
    auto too_long = [&]() {
        if (msh_current_env.token_pos < msh_token_buffer_end)
            return false;
        msh_expansion_failed++;
        msh_error("string in ${} too long");
        msh_current_env.token_pos -= 10;
        return true;
    };
    int c = msh_read_char_escaped(q);
    bool braces = c == '{';
    if (braces) {
        msh_input_source* outer = msh_input_top();
        int kind = outer ? outer->kind : 0;
        if (outer)
            outer->kind = 0;
        for (;;) {
            int d = msh_read_char_expanding('"', 0);
            bool plain = msh_input_top() == outer || !substituted();
            if (d == '}' && plain)
                break;
            if ((d == '\n' && plain) || d == 0) {
                if (outer && msh_input_top() == outer)
                    outer->kind = kind;
                msh_current_env.token_pos = start;
                msh_expansion_failed++;
                msh_error("unclosed ${");
                return d;
            }
            if (too_long())
                break;
            put(d);
        }
        if (outer && msh_input_top() == outer)
            outer->kind = kind;
    } else if (isalpha(c) || c == '_') {
        put(c);
        for (;;) {
            int d = msh_read_char_escaped(q);
            if (!name_char(d)) {
                msh_unget_char(d);
                break;
            }
            if (too_long())
                break;
            put(d);
        }
    } else if (c) {
        put(c);
    }
    *msh_current_env.token_pos = 0;
    msh_current_env.token_pos = start;

    int op = 0;
    char* word = nullptr;
    if (braces && start[0]) {
        for (char* p = start + 1; *p; p++) {
            if (*p == '=' || *p == '-' || *p == '+' || *p == '?') {
                op = *p;
                *p = 0;
                word = msh_save_string(p + 1, msh_current_area);
                break;
            }
        }
    }
    if (strcmp(start, "*") == 0 || strcmp(start, "@") == 0) {
        if (msh_positional_count < 2) {
            push_value(msh_lookup_var("1")->value, quoted);
        } else {
            msh_temp_arg = msh_blank_arg();
            msh_temp_arg.words = msh_positional + 1;
            int before = msh_current_env.input_top;
            msh_push_input(&msh_temp_arg, msh_next_argument_source);
            if (msh_current_env.input_top != before)
                msh_input_top()->kind = msh_kind_value;
        }
        return -2;
    }
    // The name is used before the token buffer is written again: no copy.
    const char* name = start;
    msh_var* v = msh_lookup_var(name);
    bool set = msh_var_is_set(v);
    const char* value = v->value;
    switch (op) {
    case '-':
        if (!set)
            value = word;
        break;
    case '=':
        if (!set) {
            if (isdigit(static_cast<unsigned char>(*name))) {
                msh_expansion_failed++;
                msh_error("cannot use ${...=...} with $n");
                return 0;
            }
            msh_set_var_value(v, word);
            value = v->value;
        }
        break;
    case '+':
        value = set ? word : msh_empty_string;
        break;
    case '?':
        if (!set) {
            msh_expansion_failed++;
            if (*word) {
                msh_error(word);
            } else {
                msh_print_error_text("missing value for ");
                msh_error(name);
            }
            return 0;
        }
        break;
    default:
        break;
    }
    if (msh_option('u') && value == msh_empty_string) {
        msh_expansion_failed++;
        msh_print_error_text("unset variable: ");
        msh_error(name);
        return 0;
    }
    push_value(value, quoted, own_word(word));
    return -2;
}

// What expansion looks for in a word, as flags per byte: the characters
// that start a substitution or a quoted part, those of IFS, and the pattern
// characters. Made again when IFS has changed.
constexpr uint8_t class_subst = 1, class_ifs = 2, class_glob = 4;

struct class_table {
    uint8_t classes[256];
    bool ifs_high; // IFS holds a byte with bit 7 set: quoted text may split
    const msh_var* var;
    const char* value;
    unsigned changes;
    bool made;
};
class_table class_cache;

const uint8_t* make_char_classes()
{
    class_table& t = class_cache;
    const char* ifs = msh_ifs_var ? msh_ifs_var->value : "";
    memset(t.classes, 0, sizeof t.classes);
    for (const char* p = "$`'\""; *p; p++)
        t.classes[static_cast<unsigned char>(*p)] |= class_subst;
    for (const char* p = "[*?"; *p; p++)
        t.classes[static_cast<unsigned char>(*p)] |= class_glob;
    t.ifs_high = false;
    for (const char* p = ifs; *p; p++) {
        t.classes[static_cast<unsigned char>(*p)] |= class_ifs;
        t.ifs_high |= (*p & 0x80) != 0;
    }
    t.var = msh_ifs_var;
    t.value = ifs;
    t.changes = msh_ifs_changes;
    t.made = true;
    return t.classes;
}

inline const uint8_t* char_classes()
{
    const class_table& t = class_cache;
    if (t.made && t.var == msh_ifs_var && t.changes == msh_ifs_changes && (!t.var || t.value == t.var->value))
        return t.classes;
    return make_char_classes();
}

// A word with none of "$", quotes, backquotes, IFS characters and (with
// GLOB) pattern characters is its own only field: one pass over it.
bool fast_path(const char* w, int f)
{
    const uint8_t* classes = char_classes();
    uint8_t stop = class_subst | class_ifs | ((f & MSH_EXPAND_GLOB) ? class_glob : 0);
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(w); *p; p++)
        if (classes[*p] & stop)
            return false;
    return true;
}

// ---- words expanded directly -------------------------------------------------

bool name_start(int c) { return msh_name_start(c); }

// A "$" form that the direct way takes: $name, ${name}, or ${name-word},
// ${name+word}, ${name=word} whose word is plain text.
// (No member initializers: the records of a word's references are filled
// as they are found, not cleared on every expansion.)
struct reference {
    size_t length; // after the "$", braces included; 0 for any other form
    const char* name;
    size_t name_length;
    char op;
    const char* word;
    size_t word_length;
};

bool plain_op_word_char(int c)
{
    return c != 0 && c != '}' && c != '\n' && c != '$' && c != '`' && c != '\\' && c != '\'' && c != '"';
}

reference plain_reference(const char* p)
{
    const unsigned char* s = reinterpret_cast<const unsigned char*>(p);
    reference r{};
    size_t braced = *s == '{';
    size_t n = braced;
    if (!name_start(s[n]))
        return r;
    while (name_char(s[n]))
        n++;
    r.name = p + braced;
    r.name_length = n - braced;
    if (braced) {
        if (s[n] == '-' || s[n] == '+' || s[n] == '=') {
            r.op = static_cast<char>(s[n++]);
            r.word = p + n;
            while (plain_op_word_char(s[n]))
                n++;
            r.word_length = static_cast<size_t>(p + n - r.word);
        }
        if (s[n++] != '}')
            return reference{};
    }
    r.length = n;
    return r;
}

// The characters a word yields as the character reader would yield them:
// its own, and the values of its references with the quote bit when a
// name= prefix made them so; one character can be given back.
// The variables a word's references found when it was looked at, so that
// each is searched for once (the first few references).
struct found_variables {
    static constexpr int size = 8;
    reference ref[size];
    msh_var* var[size];
    size_t length[size]; // of the variable's value when it was found
    int count = 0;
    int all = 0; // references in the word, the unrecorded ones too
};

// As read_parameter: the operator word is saved before the name is
// looked up. known: the variable when it existed before the word was
// expanded; owned receives the operator word's cell.
const char* value_of(const reference& r, msh_var* known, char*& owned)
{
    char text[msh_token_size];
    char* word = nullptr;
    if (r.op) {
        memcpy(text, r.word, r.word_length);
        text[r.word_length] = 0;
        word = msh_save_string(text, msh_current_area);
    }
    msh_var* v = known;
    if (!v) {
        memcpy(text, r.name, r.name_length);
        text[r.name_length] = 0;
        v = msh_lookup_var(text);
    }
    bool set = msh_var_is_set(v);
    const char* value = v->value;
    if (r.op == '-' && !set)
        value = word;
    else if (r.op == '+')
        value = set ? word : msh_empty_string;
    else if (r.op == '=' && !set)
        value = (msh_set_var_value(v, word), v->value);
    owned = own_word(word);
    return value;
}

class word_stream {
public:
    word_stream(const char* w, const found_variables& found)
        : word_(w)
        , found_(found)
    {
    }
    // Left unread (an error unwinds the expansion): as the level drops it.
    ~word_stream() { msh_free_cell(owned_); }
    word_stream(const word_stream&) = delete;
    word_stream& operator=(const word_stream&) = delete;
    int next(int quoted, bool& subst)
    {
        if (back_ >= 0) {
            int c = back_;
            back_ = -1;
            subst = back_subst_;
            return c;
        }
        for (;;) {
            if (value_) {
                if (*value_) {
                    subst = true;
                    int c = static_cast<unsigned char>(*value_++);
                    return value_quoted_ ? c | 0x80 : c;
                }
                value_ = nullptr;
                // As the reader drops the value's source.
                msh_free_cell(owned_);
                owned_ = nullptr;
            }
            subst = false;
            int c = static_cast<unsigned char>(*word_);
            if (c != '$') {
                if (c)
                    word_++;
                return c;
            }
            bool seen = references_ < found_.count;
            reference r = seen ? found_.ref[references_] : plain_reference(word_ + 1);
            word_ += 1 + r.length;
            msh_var* known = seen ? found_.var[references_] : nullptr;
            references_++;
            value_ = value_of(r, known, owned_);
            value_quoted_ = quoted;
        }
    }
    void give_back(int c, bool subst)
    {
        if (c) {
            back_ = c;
            back_subst_ = subst;
        }
    }
    // Never reached: the word has no quote characters of its own.
    int next_in_quotes(int q, bool& subst) { return next(q != 0, subst); }
    // Stores at the token position, as next() would give them, the
    // characters from here that the collector stores unseen (outside a
    // name= scan): the word's own up to a "$", or a value's up to a
    // separator. How many; 0 where next() must look.
    size_t take_run(bool split)
    {
        if (back_ >= 0)
            return 0;
        char* out = msh_current_env.token_pos;
        if (!value_) {
            const char* w = word_;
            while (*w && *w != '$')
                *out++ = *w++;
            size_t n = static_cast<size_t>(w - word_);
            word_ = w;
            return n;
        }
        const uint8_t* classes = char_classes();
        uint8_t stop = split ? class_ifs : 0;
        uint8_t bit = value_quoted_ ? 0x80 : 0;
        const unsigned char* v = reinterpret_cast<const unsigned char*>(value_);
        for (unsigned char c; *v && !(classes[c = static_cast<unsigned char>(*v | bit)] & stop); v++)
            *out++ = static_cast<char>(c);
        size_t n = static_cast<size_t>(reinterpret_cast<const char*>(v) - value_);
        value_ = reinterpret_cast<const char*>(v);
        return n;
    }

private:
    const char* word_;
    const found_variables& found_;
    int references_ = 0;
    char* owned_ = nullptr;
    const char* value_ = nullptr;
    bool value_quoted_ = false;
    int back_ = -1;
    bool back_subst_ = false;
};

// Only substituted text is split: literal characters of the word never are.
bool is_ifs(int c, bool subst) { return subst && c > 0 && c < 256 && (char_classes()[c] & class_ifs); }

// The characters of a word as the input stack yields them.
struct reader_source {
    int next(int value_part, bool& subst)
    {
        int c = msh_read_char_expanding('"', value_part);
        subst = substituted();
        return c;
    }
    int next_in_quotes(int q, bool& subst)
    {
        int c = msh_read_char_expanding(q, 1);
        subst = substituted();
        return c;
    }
    void give_back(int c, bool) { msh_unget_char(c); }
    size_t take_run(bool) { return 0; }
};

// One word of the expansion into the token buffer; false when none came.
// A word_stream holds no quote characters of the word's own, so there no
// part starts a quoted part.
template <class Source> bool collect_word(Source& in, int f)
{
    char* start = msh_current_env.token_pos;
    bool keyword = f & MSH_EXPAND_KEYWORD;
    int value_part = 0;
    bool subst;
    for (;;) {
        // Start of a word part.
        int c = in.next(value_part, subst);
        if (c == 0) {
            if (msh_current_env.token_pos == start)
                return false;
            break;
        }
        if ((c == '"' || c == '\'') && !subst) {
            keyword = false;
            for (;;) {
                int d = in.next_in_quotes(c, subst);
                if (d == 0 || (d == c && !subst))
                    break;
                put(d == '$' || d == '`' || d == '"' ? d : d | 0x80);
            }
        } else if ((f & MSH_EXPAND_SPLIT) && is_ifs(c, subst)) {
            continue; // leading separators of substituted text
        } else {
            in.give_back(c, subst);
            if (!name_start(c))
                keyword = false;
        }
        bool requote = false;
        for (;;) {
            if (!keyword)
                msh_current_env.token_pos += in.take_run(f & MSH_EXPAND_SPLIT);
            c = in.next(value_part, subst);
            bool quote = (c == '"' || c == '\'') && !subst;
            if (c == 0 || ((f & MSH_EXPAND_SPLIT) && is_ifs(c, subst)) || quote) {
                in.give_back(c, subst);
                // A quote character of a value that IFS holds still joins
                // the parts around it.
                requote = c == '"' || c == '\'';
                break;
            }
            if (keyword) {
                if (c == '=') {
                    keyword = false;
                    value_part = 1;
                } else if (!name_char(c)) {
                    keyword = false;
                }
            }
            put(c);
        }
        if (!requote)
            break;
    }
    *msh_current_env.token_pos = 0;
    return true;
}

// Whether w can be expanded directly: no quotes, backquotes or backslashes,
// every "$" a plain reference, and room enough that the reader's limits
// (line length, nesting) could not have been reached.
bool direct_word(const char* w, found_variables& found)
{
    if (!msh_expand_directly || msh_option('u'))
        return false;
    int top = msh_current_env.input_top;
    if (top < 0 || top + 2 >= msh_input_depth)
        return false;
    ptrdiff_t room = msh_token_buffer_end - msh_current_env.token_pos - 8;
    ptrdiff_t need = 0, length = static_cast<ptrdiff_t>(strlen(w));
    for (const char* p = w; *p; p++, need++) {
        switch (*p) {
        case '\'':
        case '"':
        case '`':
        case '\\':
            return false;
        case '$': {
            reference r = plain_reference(p + 1);
            if (r.length == 0)
                return false;
            // A value given by "=" comes from the word itself.
            msh_var* v = msh_find_var_named(r.name, r.name_length);
            size_t value_length = v ? strlen(v->value) : 0;
            need += static_cast<ptrdiff_t>(value_length);
            if (found.count < found.size) {
                found.ref[found.count] = r;
                found.length[found.count] = value_length;
                found.var[found.count++] = v;
            }
            found.all++;
            need += length + 2 * static_cast<ptrdiff_t>(r.length);
            p += r.length;
            break;
        }
        default:
            break;
        }
        if (need >= room)
            return false;
    }
    return true;
}

// How the values of a word that direct_word passed are taken when the word
// gives at most one field: 0 unquoted, 0x80 quoted; -1 when it may give
// more (a value to split, an assignment in a reference, too many of them
// to know) or a name= scan would run through a value.
int one_field_quoting(const char* w, const found_variables& found, int f)
{
    if (found.all != found.count)
        return -1;
    int bit = 0;
    if (f & MSH_EXPAND_KEYWORD) {
        // The name= scan: the values after "=" are quoted.
        const char* p = w;
        if (name_start(static_cast<unsigned char>(*p)))
            while (name_char(static_cast<unsigned char>(*p)))
                p++;
        if (*p == '$' && (p == w || name_start(static_cast<unsigned char>(*w))))
            return -1;
        if (*p == '=' && p != w)
            bit = 0x80;
    }
    const uint8_t* classes = char_classes();
    bool split = (f & MSH_EXPAND_SPLIT) && (bit == 0 || class_cache.ifs_high);
    for (int i = 0; i < found.count; i++) {
        const reference& r = found.ref[i];
        if (r.op == '=')
            return -1;
        if (!split)
            continue;
        const msh_var* v = found.var[i];
        bool set = v && msh_var_is_set(v);
        const char* value = v ? v->value : "";
        size_t length = found.length[i];
        if ((r.op == '-' && !set) || (r.op == '+' && set)) {
            value = r.word;
            length = r.word_length;
        } else if (r.op == '+') {
            length = 0;
        }
        for (size_t k = 0; k < length; k++)
            if (classes[static_cast<unsigned char>(value[k] | bit)] & class_ifs)
                return -1;
    }
    return bit;
}

// The one field of such a word, built at the token position as the
// collector would build it: the same lookups and cells in the same order.
// False when the word gives no field.
bool one_field(const char* w, const found_variables& found, int bit)
{
    char* out = msh_current_env.token_pos;
    const char* p = w;
    for (int i = 0; i < found.count; i++) {
        while (*p != '$')
            *out++ = *p++;
        const reference& r = found.ref[i];
        p += 1 + r.length;
        char* owned = nullptr;
        const char* value = value_of(r, found.var[i], owned);
        // A copy of known length goes a word at a time.
        const msh_var* v = found.var[i];
        size_t length = v && value == v->value ? found.length[i] : strlen(value);
        if (bit)
            for (size_t k = 0; k < length; k++)
                out[k] = static_cast<char>(value[k] | bit);
        else
            memcpy(out, value, length);
        out += length;
        // As the reader drops the value's source.
        msh_free_cell(owned);
    }
    while (*p)
        *out++ = *p++;
    *out = 0;
    return out != msh_current_env.token_pos;
}

} // namespace

char* msh_strip_quote_bits(char* text)
{
    if (!text)
        return text;
    // Eight at a time: long values are copied into words whole.
    size_t n = strlen(text);
    char* p = text;
    for (; n >= 8; n -= 8, p += 8) {
        uint64_t eight;
        memcpy(&eight, p, 8);
        eight &= 0x7f7f7f7f7f7f7f7fu;
        memcpy(p, &eight, 8);
    }
    for (; n; n--, p++)
        *p = static_cast<char>(*p & 0x7f);
    return text;
}

// A collected field into the block: generated names with GLOB, else the
// field itself.
static void store_field(const char* field, msh_word_block** block, int f)
{
    char* copy = msh_save_string(field, msh_current_area);
    if (f & MSH_EXPAND_GLOB) {
        msh_glob_word(copy, block);
    } else {
        if (f & MSH_EXPAND_TRIM)
            msh_strip_quote_bits(copy);
        *block = msh_add_word(copy, *block);
    }
}

int msh_expand_word(const char* w, msh_word_block** block, int f)
{
    msh_expansion_failed = 0;
    if (!w)
        return 0;
    if (fast_path(w, f)) {
        char* copy = msh_save_string(w, msh_current_area);
        if (f & MSH_EXPAND_TRIM)
            msh_strip_quote_bits(copy);
        *block = msh_add_word(copy, *block);
        return 1;
    }
    found_variables found;
    if (direct_word(w, found)) {
        bool ok = msh_run_protected([&] {
            char* start = msh_current_env.token_pos;
            int bit = one_field_quoting(w, found, f);
            if (bit >= 0) {
                if (one_field(w, found, bit))
                    store_field(start, block, f);
                return;
            }
            word_stream in(w, found);
            while (collect_word(in, f)) {
                msh_current_env.token_pos = start;
                store_field(start, block, f);
            }
        });
        if (!ok)
            msh_expansion_failed = 1;
        return !msh_expansion_failed;
    }
    bool ok = msh_run_protected([&] {
        msh_temp_arg = msh_blank_arg();
        msh_temp_arg.text = w;
        int before = msh_current_env.input_top;
        msh_push_input(&msh_temp_arg, msh_read_string);
        if (msh_current_env.input_top == before)
            return;
        msh_current_env.input_base = msh_current_env.input_top;
        char* start = msh_current_env.token_pos;
        reader_source in;
        while (!msh_expansion_failed && collect_word(in, f)) {
            if (msh_expansion_failed)
                break;
            msh_current_env.token_pos = start;
            store_field(start, block, f);
        }
    });
    if (!ok)
        msh_expansion_failed = 1;
    return !msh_expansion_failed;
}

char** msh_expand_arguments(char** words, int f, msh_word_block* into)
{
    char** result = nullptr;
    bool ok = msh_run_protected([&] {
        msh_word_block* b = into;
        bool k = msh_option('k');
        char** w = words;
        for (; *w && msh_is_assignment(*w); w++)
            msh_expand_word(*w, &b, f & ~MSH_EXPAND_GLOB);
        if (k)
            for (char** r = w; *r; r++)
                if (msh_is_assignment(*r))
                    msh_expand_word(*r, &b, f & ~MSH_EXPAND_GLOB);
        b = msh_add_word(nullptr, b);
        for (; *w; w++) {
            if (k && msh_is_assignment(*w))
                continue;
            msh_expand_word(*w, &b, f & ~MSH_EXPAND_KEYWORD);
        }
        b = msh_add_word(nullptr, b);
        // The block's own pointers are the vector: it goes with the node's
        // area as a copy would.
        result = reinterpret_cast<char**>(b->items());
    });
    if (!ok)
        msh_expansion_failed = 1;
    return msh_expansion_failed ? nullptr : result;
}

const char* msh_expand_pattern(const char* w)
{
    // Nothing in the word is substituted: the pattern is its own text.
    if (w && fast_path(w, MSH_EXPAND_SUBST)) {
        msh_expansion_failed = 0;
        return w;
    }
    return msh_expand_single(w, MSH_EXPAND_SUBST);
}

char* msh_expand_single(const char* w, int f)
{
    // The copy that the word block would hold, without the block (case
    // patterns are expanded at every test).
    if (w && fast_path(w, f)) {
        msh_expansion_failed = 0;
        char* copy = msh_save_string(w, msh_current_area);
        return f & MSH_EXPAND_TRIM ? msh_strip_quote_bits(copy) : copy;
    }
    msh_word_storage<16> storage;
    msh_word_block* b = storage.block();
    if (!msh_expand_word(w, &b, f)) {
        msh_free_word_block(b);
        return nullptr;
    }
    char* first = b->count > 0 ? static_cast<char*>(b->items()[0]) : msh_empty_string;
    msh_free_word_block(b);
    return first;
}

int msh_read_char_expanding(int q, int quoted)
{
    for (;;) {
        int c = msh_read_char_escaped(q);
        if (substituted() || q == '\'')
            return c;
        if (c == '`') {
            if (!msh_run_backquote(quoted))
                return 0;
            continue;
        }
        if (c != '$')
            return c;
        int r = read_parameter(q, quoted);
        if (r != -2)
            return r;
    }
}

// ---- command substitution -------------------------------------------------

namespace {

struct backquote_child {
    const char* text;
    char** env;
    int* pipe;
};

int run_backquote_child(void* data)
{
    backquote_child* b = static_cast<backquote_child*>(data);
    dup2(b->pipe[1], 1);
    close(b->pipe[0]);
    close(b->pipe[1]);
    const char* shell = kx_default_login_shell + 1;
    char* argv[] = {const_cast<char*>(shell), const_cast<char*>("-c"), const_cast<char*>(b->text), nullptr};
    const char* why = msh_exec_with_path(shell, argv, b->env);
    msh_print_error_text(shell);
    msh_print_error_text(": ");
    msh_print_error_text(why);
    msh_print_error_text("\n");
    return 1;
}

} // namespace

int msh_run_backquote(int quoted)
{
    static char copy[msh_token_size];
    size_t n = 0;
    bool overflow = false;
    auto add = [&](int c) {
        if (n + 1 >= sizeof copy)
            overflow = true;
        else
            copy[n++] = static_cast<char>(c);
    };
    auto add_text = [&](const char* s) {
        while (*s)
            add(static_cast<unsigned char>(*s++));
    };
    msh_word_block* extra = nullptr;
    bool in_single = false;
    for (;;) {
        int c = msh_read_char();
        if (c == 0) {
            msh_error("no closing `");
            return 0;
        }
        if (c == '`')
            break;
        if (c & 0x80) {
            // A quoted character stays quoted for the child shell.
            add('\\');
            add(c & 0x7f);
            continue;
        }
        if (c == '\'') {
            in_single = !in_single;
            add(c);
            continue;
        }
        if (c == '\\') {
            add(c);
            c = msh_read_char();
            if (c == 0) {
                msh_error("no closing `");
                return 0;
            }
            add(c);
            continue;
        }
        if (c != '$' || in_single) {
            add(c);
            continue;
        }
        int d = msh_read_char();
        bool braces = d == '{';
        if (braces)
            d = msh_read_char();
        if (d == 0 || d == '`') {
            // A "$" with nothing after it stays as it is.
            add('$');
            if (braces)
                add('{');
            msh_unget_char(d);
            continue;
        }
        char name[msh_token_size];
        size_t len = 0;
        name[len++] = static_cast<char>(d);
        for (;;) {
            d = msh_read_char();
            if (!(isalnum(d) || d == '_') || len + 1 >= sizeof name)
                break;
            name[len++] = static_cast<char>(d);
        }
        name[len] = 0;
        int op = 0;
        char word[msh_token_size];
        size_t wlen = 0;
        if (braces) {
            if (d != '}') {
                if (d != '=' && d != '-' && d != '+' && d != '?') {
                    msh_error("unclosed ${\n");
                    return 0;
                }
                op = d;
                for (;;) {
                    d = msh_read_char();
                    if (d == '}')
                        break;
                    if (d == 0 || wlen + 1 >= sizeof word) {
                        msh_error("unclosed ${\n");
                        return 0;
                    }
                    word[wlen++] = static_cast<char>(d);
                }
            }
        } else {
            msh_unget_char(d);
        }
        word[wlen] = 0;
        msh_var* v = msh_lookup_var(name);
        if (isalpha(static_cast<unsigned char>(name[0]))) {
            // Left for the child, which gets the variable in its environment.
            add('$');
            if (braces)
                add('{');
            add_text(name);
            if (op) {
                add(op);
                add_text(word);
            }
            if (braces)
                add('}');
            extra = msh_add_word(v->text, extra);
            continue;
        }
        if (msh_var_is_set(v)) {
            add_text(op == '+' ? word : v->value);
        } else if (op == '?') {
            msh_error(word);
            return 0;
        } else if (op && op != '+' && *word) {
            if (op == '=')
                msh_set_var_value(v, word);
            add_text(word);
        }
    }
    if (overflow) {
        msh_error("input line too long");
        return 0;
    }
    copy[n] = 0;

    int p[2];
    if (msh_make_pipe(p) < 0)
        return 0;
    backquote_child child{copy, msh_build_environment(1, extra), p};
    pid_t pid = msh_spawn(false, run_backquote_child, &child, true);
    // The child has its own copy: a body of many substitutions must not
    // keep one environment per substitution.
    msh_free_cell(child.env);
    close(p[1]);
    if (pid < 0) {
        close(p[0]);
        msh_error(kx_msg_memory_exhausted);
        return 0;
    }
    int fd = msh_move_fd_high(p[0]);
    if (fd < 0) {
        waitpid(pid, nullptr, 0);
        return 0;
    }
    msh_temp_arg = msh_blank_arg();
    msh_temp_arg.fd = fd;
    msh_temp_arg.child = pid;
    int before = msh_current_env.input_top;
    msh_push_input(&msh_temp_arg, quoted ? msh_read_backquote_quoted : msh_read_backquote);
    if (msh_current_env.input_top == before) {
        close(fd);
        waitpid(pid, nullptr, 0);
        return 0;
    }
    return 1;
}
