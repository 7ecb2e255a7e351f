// Recursive-descent parser: one command line into a tree of nodes in the
// arena's current area.
#include <cstring>

#include "arena.h"
#include "expand.h"
#include "heredoc.h"
#include "input.h"
#include "lexer.h"
#include "traps.h"
#include "tree.h"
#include "unwind.h"

// Turns the lexer's tokens into a tree of arena nodes, one grammar level per function: lists are
// built from and-or chains, those from pipelines, and those from commands, which recurse into
// lists for compound bodies. The levels share one token of lookahead: a function that reads a
// token it cannot use leaves it in msh_peek_token for its caller. Words and redirections gather in
// two pending blocks until a node takes them as vectors. msh_start_step prepares what
// msh_parse_input does not reset itself, such as the multiline depth and the pending blocks.
msh_word_block* msh_pending_words;
msh_word_block* msh_pending_redirects;
msh_node* msh_parsed_tree;
int msh_multiline;
int msh_parse_errors;

namespace {

// Cleared because callers fill in only the fields their node type uses and the rest must read as
// null. The result is never null: exhaustion throws.
msh_node* new_node()
{
    msh_node* t = static_cast<msh_node*>(msh_alloc_or_fail(sizeof(msh_node)));
    *t = msh_node{};
    return t;
}

void add_pending_word(char* w) { msh_pending_words = msh_add_word(w, msh_pending_words); }

// Callers append a null first, so even an empty word list yields a vector of one null entry. The
// conversion releases the block, so the pending pointer must be cleared or the next command would
// append to a freed cell.
char** take_pending_words()
{
    char** v = reinterpret_cast<char**>(msh_word_block_to_vector(msh_pending_words));
    msh_pending_words = nullptr;
    return v;
}

char* token_text() { return reinterpret_cast<char*>(msh_token_value); }

// With one side null the other comes back unwrapped, so a single case branch stays a plain TPAT
// and a second one gives TLIST(first, second).
msh_node* make_list_node(msh_node* a, msh_node* b)
{
    if (!a)
        return b;
    if (!b)
        return a;
    return msh_make_node(TLIST, a, b, nullptr);
}

msh_node* parse_and_or();
msh_node* parse_pipeline(int cf);
msh_node* parse_command(int cf);

// Commands nest by recursion; "(" and "{" take no cell before their inner
// list is parsed, so the arena alone would not stop them before the stack.
constexpr int max_command_depth = 4000;
int command_depth_now;

class command_depth {
public:
    command_depth()
    {
        // Checked before counting: a constructor that throws runs no destructor, so an earlier
        // increment would never be undone.
        if (command_depth_now >= max_command_depth) {
            msh_print_error_text("command line too complicated\n");
            msh_abort_to_fail_point();
        }
        command_depth_now++;
    }
    // Also runs while an abort unwinds the parser, which is why msh_start_step need not reset the
    // depth.
    ~command_depth() { command_depth_now--; }
    command_depth(const command_depth&) = delete;
    command_depth& operator=(const command_depth&) = delete;
};

// Returns 0 with the token pushed back when no redirection starts here, and 1 after consuming one,
// so callers can loop until 0.
int parse_redirection(int cf)
{
    int c = msh_lex_token(cf);
    if (c != TOK_LESS && c != TOK_GREATER) {
        msh_peek_token = c;
        return 0;
    }
    // Saved before the word is read, since that token replaces msh_token_value.
    unsigned flags = static_cast<unsigned>(msh_token_value);
    msh_expect_token(TOK_WORD, 0);
    msh_redirect* r = static_cast<msh_redirect*>(msh_alloc_or_fail(sizeof(msh_redirect)));
    r->unit = static_cast<int16_t>(msh_pending_unit);
    r->flags = static_cast<uint16_t>(flags);
    r->name = token_text();
    msh_pending_redirects = msh_add_word(r, msh_pending_redirects);
    msh_pending_unit = -1;
    if (flags & REDIR_HEREDOC) {
        msh_heredoc* h = static_cast<msh_heredoc*>(msh_alloc_or_error(sizeof(msh_heredoc)));
        if (!h)
            return 1;
        char* marker = msh_expand_single(r->name, MSH_EXPAND_SUBST);
        if (!marker)
            return 1;
        h->redirect = r;
        h->next = nullptr;
        r->name = nullptr;
        // Linked at the tail, so several here-documents on one line stay in the order they were
        // written.
        msh_heredoc** tail = &msh_pending_heredocs;
        while (*tail)
            tail = &(*tail)->next;
        *tail = h;
        // 0x12 is REDIR_HEREDOC | REDIR_EXPAND, so the body is expanded by default. One marker
        // byte with its high bit set takes 0x12 to 0x02, and the bit is stripped from the stored
        // marker.
        r->flags |= 0x12;
        for (char* p = marker; *p; p++) {
            if (*p & 0x80) {
                *p &= 0x7f;
                r->flags &= ~REDIR_EXPAND;
            }
        }
        h->marker = marker;
        h->expand = r->flags & REDIR_EXPAND;
    }
    return 1;
}

msh_node* parse_group(int type, int closing)
{
    // Raised before the list so that newlines separate commands inside the group. A throw skips
    // the decrement; msh_start_step sets the depth back to 0.
    msh_multiline++;
    msh_node* l = msh_parse_list();
    msh_expect_token(closing, 0);
    msh_multiline--;
    return msh_make_node(type, l, nullptr, nullptr);
}

// With bare_done a while or until loop may go from its condition straight to TOK_DONE, and null
// then stands for the empty body.
msh_node* parse_do_group(bool bare_done)
{
    int c = msh_lex_token(MSH_CONTINUE);
    if (c == TOK_DONE && bare_done)
        return nullptr;
    if (c != TOK_DO)
        msh_syntax_error();
    msh_node* body = msh_parse_list();
    msh_expect_token(TOK_DONE, 0);
    return body;
}

// Builds the right side of a TIF: then list on the left, else part on the right. For "if a then b
// elif c then d" the tree is TIF(a, P(b, TELIF(c, P(d)))), P being the placeholder. TOK_FI is left
// to parse_command, so one closes the whole chain.
msh_node* parse_then_part()
{
    int c = msh_lex_token(0);
    if (c != TOK_THEN) {
        msh_peek_token = c;
        return nullptr;
    }
    msh_node* p = new_node();
    p->type = PLACEHOLDER;
    p->left = msh_parse_list();
    if (!p->left)
        msh_syntax_error();
    c = msh_lex_token(0);
    if (c == TOK_ELSE) {
        p->right = msh_parse_list();
        if (!p->right)
            msh_syntax_error();
    } else if (c == TOK_ELIF) {
        msh_node* e = new_node();
        e->type = TELIF;
        e->left = msh_parse_list();
        e->right = parse_then_part();
        p->right = e;
    } else {
        msh_peek_token = c;
    }
    return p;
}

msh_node* parse_case()
{
    msh_node* t = new_node();
    t->type = TCASE;
    msh_expect_token(TOK_WORD, 0);
    t->text = token_text();
    msh_at_line_start++;
    msh_multiline++;
    msh_expect_token(TOK_IN, MSH_CONTINUE);
    msh_at_line_start++;
    msh_node* branches = nullptr;
    for (;;) {
        int c = msh_lex_token(MSH_CONTINUE);
        msh_peek_token = c;
        if (c == TOK_ESAC)
            break;
        msh_node* pat = new_node();
        pat->type = TPAT;
        int cf = MSH_CONTINUE;
        do {
            msh_expect_token(TOK_WORD, cf);
            cf = 0;
            add_pending_word(token_text());
            c = msh_lex_token(0);
        } while (c == TOK_PIPE);
        msh_peek_token = c;
        add_pending_word(nullptr);
        pat->words = take_pending_words();
        msh_expect_token(TOK_RPAREN, 0);
        pat->left = msh_parse_list();
        // TOK_BREAK may be left out only after the last branch, where TOK_ESAC follows.
        c = msh_lex_token(MSH_CONTINUE);
        msh_peek_token = c;
        if (c != TOK_ESAC)
            msh_expect_token(TOK_BREAK, MSH_CONTINUE);
        branches = make_list_node(branches, pat);
    }
    t->left = branches;
    msh_expect_token(TOK_ESAC, 0);
    msh_multiline--;
    return t;
}

msh_node* parse_for()
{
    msh_node* t = new_node();
    t->type = TFOR;
    msh_expect_token(TOK_WORD, 0);
    t->text = token_text();
    msh_at_line_start = 1;
    msh_multiline++;
    int c = msh_lex_token(0);
    if (c == TOK_IN) {
        msh_at_line_start = 0;
        while ((c = msh_lex_token(0)) == TOK_WORD)
            add_pending_word(token_text());
        msh_peek_token = c;
        add_pending_word(nullptr);
        // Without TOK_IN words stays null; with TOK_IN and no words it is a vector holding just
        // the null, so the two forms remain distinguishable.
        t->words = take_pending_words();
    } else {
        msh_peek_token = c;
    }
    c = msh_lex_token(0);
    if (c != TOK_NEWLINE && c != TOK_SEMI)
        msh_peek_token = c;
    t->left = parse_do_group(false);
    msh_multiline--;
    return t;
}

msh_node* parse_command(int cf)
{
    command_depth depth;
    // Set aside because compound commands recurse into this function, and an outer command's
    // leading redirections must not attach to an inner one. Both returns put them back.
    msh_word_block* saved_redirects = msh_pending_redirects;
    msh_pending_redirects = nullptr;
    if (msh_multiline)
        cf |= MSH_CONTINUE;
    while (parse_redirection(cf))
        cf = 0;

    msh_node* t = nullptr;
    int c = msh_lex_token(cf);
    switch (c) {
    case TOK_LPAREN:
        t = parse_group(TPAREN, TOK_RPAREN);
        break;
    case TOK_LBRACE:
        t = parse_group(TBRACE, TOK_RBRACE);
        break;
    case TOK_FOR:
        t = parse_for();
        break;
    case TOK_WHILE:
    case TOK_UNTIL:
        msh_multiline++;
        t = new_node();
        t->type = c == TOK_WHILE ? TWHILE : TUNTIL;
        t->left = msh_parse_list();
        t->right = parse_do_group(true);
        msh_multiline--;
        break;
    case TOK_CASE:
        t = parse_case();
        break;
    case TOK_IF:
        msh_multiline++;
        t = new_node();
        t->type = TIF;
        t->left = msh_parse_list();
        t->right = parse_then_part();
        msh_expect_token(TOK_FI, 0);
        msh_multiline--;
        break;
    case TOK_DOT:
        t = new_node();
        t->type = TDOT;
        msh_expect_token(TOK_WORD, 0);
        add_pending_word(token_text());
        add_pending_word(nullptr);
        t->words = take_pending_words();
        break;
    default:
        // Pushed back so the loop handles the first token like later ones. Words and redirections
        // may alternate: "sort <in -r" keeps sort and -r as its words.
        msh_peek_token = c;
        for (;;) {
            c = msh_lex_token(0);
            msh_peek_token = c;
            if (c == TOK_LESS || c == TOK_GREATER) {
                parse_redirection(0);
            } else if (c == TOK_WORD) {
                if (!t) {
                    t = new_node();
                    t->type = TCOM;
                }
                msh_peek_token = 0;
                add_pending_word(token_text());
            } else {
                break;
            }
        }
        // With neither word nor redirection there is no command, and the token stays in the
        // lookahead for the caller. A redirection alone still makes a TCOM, with no words before
        // the null.
        if (!t) {
            if (!msh_pending_redirects) {
                msh_pending_redirects = saved_redirects;
                return nullptr;
            }
            t = new_node();
            t->type = TCOM;
        }
        break;
    }

    while (parse_redirection(0)) { }
    msh_redirect** redirects = nullptr;
    if (msh_pending_redirects) {
        msh_pending_redirects = msh_add_word(nullptr, msh_pending_redirects);
        redirects = reinterpret_cast<msh_redirect**>(msh_word_block_to_vector(msh_pending_redirects));
        msh_pending_redirects = nullptr;
    }
    if (t->type == TCOM) {
        add_pending_word(nullptr);
        t->words = take_pending_words();
        t->redirects = redirects;
    } else if (redirects) {
        // Apart from TCOM, only TPAREN carries redirections, so "{ a; } >f" becomes
        // TPAREN(TBRACE(a)) with the redirection on the outer node.
        if (t->type != TPAREN)
            t = msh_make_node(TPAREN, t, nullptr, nullptr);
        t->redirects = redirects;
    }
    msh_pending_redirects = saved_redirects;
    return t;
}

msh_node* parse_pipeline(int cf)
{
    msh_node* t = parse_command(cf);
    if (!t)
        return nullptr;
    int c;
    while ((c = msh_lex_token(0)) == TOK_PIPE) {
        msh_node* p = parse_command(MSH_CONTINUE);
        if (!p)
            msh_syntax_error();
        // The left side of a pipe must be a TCOM or TPAREN. In "a | b | c" the first TPIPE is
        // therefore wrapped before the second is made: TPIPE(TPAREN(TPIPE(a, b)), c).
        if (t->type != TCOM && t->type != TPAREN)
            t = msh_make_node(TPAREN, t, nullptr, nullptr);
        t = msh_make_node(TPIPE, t, p, nullptr);
    }
    msh_peek_token = c;
    return t;
}

msh_node* parse_and_or()
{
    msh_node* t = parse_pipeline(0);
    if (!t)
        return nullptr;
    int c;
    // Both operators have the same precedence and group to the left: "a && b || c" gives
    // TOR(TAND(a, b), c).
    while ((c = msh_lex_token(0)) == TOK_AND || c == TOK_OR) {
        msh_node* p = parse_pipeline(MSH_CONTINUE);
        if (!p)
            msh_syntax_error();
        t = msh_make_node(c == TOK_AND ? TAND : TOR, t, p, nullptr);
    }
    msh_peek_token = c;
    return t;
}

} // namespace

msh_node* msh_make_node(int type, msh_node* left, msh_node* right, char** words)
{
    msh_node* t = new_node();
    t->type = type;
    t->left = left;
    t->right = right;
    t->words = words;
    return t;
}

msh_node* msh_parse_list()
{
    msh_node* t = parse_and_or();
    if (!t)
        return nullptr;
    int c = msh_lex_token(0);
    // Only peeked at, because the loop below has to read the same token as a separator: "a & b"
    // becomes TLIST(TASYNC(a), b).
    msh_peek_token = c;
    if (c == TOK_AMP)
        t = msh_make_node(TASYNC, t, nullptr, nullptr);
    while ((c = msh_lex_token(0)) == TOK_SEMI || c == TOK_AMP || (msh_multiline && c == TOK_NEWLINE)) {
        msh_node* p = parse_and_or();
        // A separator may end the list, as in "a;". parse_command has already pushed back the
        // token that stopped it.
        if (!p)
            return t;
        c = msh_lex_token(0);
        msh_peek_token = c;
        if (c == TOK_AMP)
            p = msh_make_node(TASYNC, p, nullptr, nullptr);
        t = make_list_node(t, p);
    }
    // At depth 0 this is where a newline ends up, ready for msh_parse_input to expect it.
    msh_peek_token = c;
    return t;
}

void msh_start_step()
{
    msh_input_drop_to(msh_current_env.input_top);
    msh_current_area = 1;
    // Here-document records are arena cells themselves, so they go before the cells of the area
    // are freed.
    msh_remove_heredocs_from_area(1);
    msh_free_cells_from_area(1);
    msh_arena_compact();
    msh_current_env.token_pos = msh_token_buffer;
    msh_current_env.error_jump = false;
    msh_in_parse = 1;
    msh_pending_words = nullptr;
    msh_pending_redirects = nullptr;
    msh_parse_errors = 0;
    msh_multiline = 0;
    msh_interrupted = 0;
}

int msh_parse_input()
{
    msh_at_line_start = 1;
    msh_parse_errors = 0;
    msh_peek_token = 0;
    // A redirection unit left by an abandoned line must not reach the next one.
    msh_pending_unit = -1;
    // An empty line gives a null tree without being an error, so users of the tree must accept
    // null.
    msh_parsed_tree = msh_parse_list();
    msh_expect_token(TOK_NEWLINE, 0);
    return msh_parse_errors != 0;
}

// Searches the left subtree, then the right, then the node itself, for a first word that is a lone
// dot on a node not typed TDOT. Returns the first match, or null.
msh_node* scantree(msh_node* t)
{
    if (!t)
        return nullptr;
    if (msh_node* l = scantree(t->left))
        return l;
    if (msh_node* r = scantree(t->right))
        return r;
    if (t->words && t->words[0] && strcmp(t->words[0], ".") == 0 && t->type != TDOT)
        return t;
    return nullptr;
}
