// The lexer: characters of the input stack into words, operators,
// redirections and reserved words.
#include <cstring>

#include "heredoc.h"
#include "input.h"
#include "lexer.h"
#include "tree.h"
#include "unwind.h"
#include "vars.h"

// Turns characters from the input stack into tokens. msh_lex_token returns simple operators as
// their own character codes, doubled operators and reserved words as keyword tokens, and other
// text as TOK_WORD, leaving a word's text or a redirection's flags in msh_token_value. Words grow
// in msh_token_buffer through token_pos, which every call that reads fresh input resets. Quoted
// parts go through msh_lex_quoted, which keeps the quote marks in the text. Syntax errors end in
// msh_syntax_error_message, which does not return to the caller.
char msh_token_buffer[msh_token_size];
char* const msh_token_buffer_end = msh_token_buffer + 2095;

int msh_peek_token;
int msh_at_line_start;
intptr_t msh_token_value;
int msh_pending_unit = -1;

namespace {

struct keyword_entry {
    const char* text;
    int token;
};

constexpr keyword_entry msh_keywords[] = {
    {"for", TOK_FOR},   {"case", TOK_CASE},   {"esac", TOK_ESAC}, {"while", TOK_WHILE}, {"do", TOK_DO},
    {"done", TOK_DONE}, {"if", TOK_IF},       {"in", TOK_IN},     {"then", TOK_THEN},   {"else", TOK_ELSE},
    {"elif", TOK_ELIF}, {"until", TOK_UNTIL}, {"fi", TOK_FI},     {";;", TOK_BREAK},    {"||", TOK_OR},
    {"&&", TOK_AND},    {"{", TOK_LBRACE},    {"}", TOK_RBRACE},  {".", TOK_DOT},
};

void put(int c) { *msh_current_env.token_pos++ = static_cast<char>(c); }

// Decides where a run of unquoted text ends. A character with bit 7 set matches no case, so a
// quoted space or semicolon stays in the word. '#' is not listed either, so a#b is one word.
bool word_stop(int c)
{
    switch (c) {
    case '`':
    case '$':
    case ' ':
    case '\'':
    case '"':
    case '\t':
    case ';':
    case '&':
    case '<':
    case '>':
    case '(':
    case ')':
    case '|':
    case '^':
    case '\n':
        return true;
    default:
        return false;
    }
}

bool first_level() { return msh_current_env.input_top == 0; }

// Only the bottom source gets the new prompt; text from a string or a profile pushed above it must
// not change what the terminal shows.
void set_continuation_prompt()
{
    if (msh_interactive && first_level() && msh_ps2_var)
        msh_current_prompt = msh_ps2_var->value;
}

// Reads the bodies in the order of the pending list, then puts that whole list in front of the
// active one. The pending list ends up empty, so the next newline does not read the same bodies
// again.
void read_pending_heredoc_bodies()
{
    msh_heredoc* h = msh_pending_heredocs;
    for (; h; h = h->next)
        msh_read_heredoc_body(&h->redirect->name, h->marker, h->expand ? 0 : '\'');
    if (msh_pending_heredocs) {
        msh_heredoc* last = msh_pending_heredocs;
        while (last->next)
            last = last->next;
        last->next = msh_active_heredocs;
        msh_active_heredocs = msh_pending_heredocs;
        msh_pending_heredocs = nullptr;
    }
}

} // namespace

// Compares the whole text, for words and for two-character operators alike. 0 means no match,
// which no entry in the table uses as its token.
int msh_keyword_lookup(const char* text)
{
    for (const keyword_entry& k : msh_keywords)
        if (strcmp(k.text, text) == 0)
            return k.token;
    return 0;
}

// Copies text up to the closing character into the token buffer, both delimiters included. Blanks,
// newlines and operators in between lose their meaning, so ${a b} stays in one word.
int msh_lex_quoted(int open, int close)
{
    put(open);
    // The destructor lowers the count even when an error leaves by exception; otherwise later
    // input would still look quoted.
    struct quoting {
        quoting() { msh_lexing_quoted++; }
        ~quoting() { msh_lexing_quoted--; }
    } scope;
    for (;;) {
        int c = msh_read_char_escaped(close);
        if (c == close) {
            put(c);
            return 0;
        }
        if (c == 0) {
            msh_unget_char(0);
            msh_print_error_text("no closing ");
            char text[2] = {static_cast<char>(close), 0};
            msh_syntax_error_message(text);
        }
        if (msh_current_env.token_pos < msh_token_buffer_end)
            put(c);
        else
            msh_error("word too long");
        if (c == '\n')
            set_continuation_prompt();
    }
}

int msh_lex_token(int cf)
{
    // A token handed back is returned without touching the input. TOK_END is 0, the same as an
    // empty slot, so it cannot be handed back this way.
    if (msh_peek_token > 0) {
        int t = msh_peek_token;
        msh_peek_token = 0;
        if (t == TOK_NEWLINE)
            msh_at_line_start = 1;
        return t;
    }
    int at_start = msh_at_line_start;
    msh_at_line_start = 0;
    msh_token_value = 0;
    msh_current_env.token_pos = msh_token_buffer;
    msh_token_buffer[msh_token_size - 1] = 0;

    int c;
    bool word = false;
    for (;;) {
        do
            c = msh_read_char_escaped(0);
        while (c == ' ' || c == '\t');
        switch (c) {
        case 0:
            return TOK_END;
        case '#':
            // The newline is pushed back so that it is still lexed as a token and can start
            // here-document bodies.
            do
                c = msh_read_char_escaped(0);
            while (c != '\n' && c != 0);
            msh_unget_char(c);
            continue;
        case '$': {
            put('$');
            // Only ${ needs reading to its end here. For $x the x is pushed back, and the word
            // loop below adds it after the '$'.
            int d = msh_read_char_escaped(0);
            if (d == '{')
                msh_lex_quoted('{', '}');
            else
                msh_unget_char(d);
            word = true;
            c = -1;
            break;
        }
        case '\'':
        case '"':
        case '`':
            msh_lex_quoted(c, c);
            word = true;
            c = -1;
            break;
        case '|':
        case '&':
        case ';': {
            msh_at_line_start = 1;
            int d = msh_read_char_escaped(0);
            // Tries the pair first: "&&" gives TOK_AND, while for "& " the blank is pushed back
            // and '&' itself is returned, 38, equal to TOK_AMP.
            char two[3] = {static_cast<char>(c), static_cast<char>(d), 0};
            if (int t = msh_keyword_lookup(two))
                return t;
            msh_unget_char(d);
            return c;
        }
        case '^':
            msh_at_line_start = 1;
            return TOK_PIPE;
        case '<':
        case '>': {
            int d = msh_read_char_escaped(0);
            int flags;
            // A doubled sign must repeat the same character: >> appends and << starts a
            // here-document, but <> and >< are syntax errors.
            if (d == '<' || d == '>') {
                if (d != c)
                    msh_syntax_error();
                flags = c == '>' ? REDIR_WRITE | REDIR_APPEND : REDIR_HEREDOC;
                d = msh_read_char_escaped(0);
            } else {
                flags = c == '>' ? REDIR_WRITE : REDIR_READ;
            }
            // For 2>&1 the digit has already set msh_pending_unit to 2; here the flags become
            // REDIR_WRITE | REDIR_DUP, '>' is returned, and the 1 is left to be read as the next
            // word.
            if (d == '&' && flags != REDIR_HEREDOC)
                flags |= REDIR_DUP;
            else
                msh_unget_char(d);
            msh_token_value = flags;
            return c;
        }
        case '\n':
            // The bodies start right after this newline, so they must be consumed before any
            // further character is taken as a token.
            read_pending_heredoc_bodies();
            if (msh_multiline || (cf & MSH_CONTINUE)) {
                set_continuation_prompt();
                if (cf & MSH_CONTINUE) {
                    // A skipped newline starts the token read now, not the
                    // one after it.
                    at_start = 1;
                    continue;
                }
            }
            msh_at_line_start = 1;
            return TOK_NEWLINE;
        case '(':
        case ')':
            msh_at_line_start = 1;
            return c;
        default:
            // A digit is a descriptor number only when < or > follows directly. In 12>f the 1 is
            // followed by 2, so 12 becomes an ordinary word and no unit is set.
            if (c >= '0' && c <= '9') {
                int d = msh_read_char_escaped(0);
                msh_unget_char(d);
                if (d == '<' || d == '>') {
                    msh_pending_unit = c - '0';
                    continue;
                }
                put(c);
                c = -1;
            } else {
                msh_unget_char(c);
                c = -1;
            }
            word = true;
            break;
        }
        if (word)
            break;
    }

    // Word: quoted parts and substitutions join the word they touch.
    if (c != -1)
        msh_unget_char(c);
    // Each pass takes a plain run and then one quoted part or '$'. For a"b c"$d it adds a, then "b
    // c" with its quotes, then $ and d, and stops at the next separator, which stays pushed back
    // for the following token.
    for (;;) {
        c = msh_read_char_escaped(0);
        while (c != 0 && !word_stop(c)) {
            if (msh_current_env.token_pos < msh_token_buffer_end)
                put(c);
            else
                msh_error("word too long");
            c = msh_read_char_escaped(0);
        }
        msh_unget_char(c);
        if (c == '"' || c == '\'' || c == '`') {
            c = msh_read_char_escaped(0);
            msh_lex_quoted(c, c);
            continue;
        }
        if (c == '$') {
            c = msh_read_char_escaped(0);
            put('$');
            int d = msh_read_char_escaped(0);
            if (d == '{')
                msh_lex_quoted('{', '}');
            else
                msh_unget_char(d);
            continue;
        }
        break;
    }
    *msh_current_env.token_pos = 0;
    // Quote marks are still in the buffer, so a quoted "if" does not match and remains a word.
    // After a reserved word another command may start, hence the flag is set again.
    if (at_start) {
        if (int t = msh_keyword_lookup(msh_token_buffer)) {
            msh_at_line_start = 1;
            return t;
        }
    }
    // The next token overwrites the buffer, so the word needs its own copy.
    msh_token_value = reinterpret_cast<intptr_t>(msh_save_string(msh_token_buffer, msh_current_area));
    return TOK_WORD;
}

// The token is put in the peek slot before the test, so that error recovery sees it first. If the
// wrong token was a newline, recovery stops there instead of swallowing the next line.
void msh_expect_token(int token, int cf)
{
    int t = msh_lex_token(cf);
    msh_peek_token = t;
    if (t != token)
        msh_syntax_error();
    msh_peek_token = 0;
}

void msh_syntax_error() { msh_syntax_error_message("syntax error"); }

// At an interactive first level, the rest of the bad line is read and thrown away before the error
// is raised, so its remains are not run as a new command.
void msh_syntax_error_message(const char* text)
{
    msh_parse_errors++;
    if (msh_interactive && msh_current_env.input_top == 0) {
        msh_multiline = 0;
        for (;;) {
            int top = msh_current_env.input_top;
            if (top < msh_current_env.input_base)
                break;
            msh_input_source* s = &msh_input_stack[top];
            // Nothing pushed back and previous at 0 means the source is exhausted, so there is no
            // line left to skip.
            if (!s->pushed_back && !s->previous)
                break;
            int t = msh_lex_token(0);
            if (t == TOK_NEWLINE || t == TOK_END)
                break;
        }
    }
    msh_error(text);
    msh_abort_to_fail_point();
}
