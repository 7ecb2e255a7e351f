// The parser and the command tree it builds in the arena's current area.
#pragma once

#include <cstdint>

#include "arena.h"

enum : int {
    PLACEHOLDER = 0,
    TCOM,
    TPAREN,
    TPIPE,
    TLIST,
    TOR,
    TAND,
    TFOR,
    TDO,
    TCASE,
    TIF,
    TWHILE,
    TUNTIL,
    TELIF,
    TPAT,
    TBRACE,
    TASYNC,
    TDOT
};

// Redirection flags, as the lexer reads them and the record keeps them.
constexpr unsigned REDIR_READ = 1, REDIR_HEREDOC = 2, REDIR_WRITE = 4, REDIR_APPEND = 8, REDIR_EXPAND = 0x10,
                   REDIR_DUP = 0x20, REDIR_CLOSE = 0x40;

struct msh_redirect {
    int16_t unit;
    uint16_t flags;
    char* name;
};

struct msh_node {
    int type;
    char** words;
    msh_redirect** redirects;
    msh_node* left;
    msh_node* right;
    char* text;
};

// Words of the command being parsed.
extern msh_word_block* msh_pending_words;
// Redirections of the command being parsed.
extern msh_word_block* msh_pending_redirects;
// The tree of the last command line parsed.
extern msh_node* msh_parsed_tree;
// Depth of open compound commands: a newline does not end the line.
extern int msh_multiline;
// Syntax errors of the line being parsed.
extern int msh_parse_errors;

// Parses one command line into msh_parsed_tree; non-zero after an error.
int msh_parse_input();
// The start of a main-loop step, before msh_parse_input: input back to the
// level it stood at, the last line's cells and here-documents gone, the
// parser's state fresh and nothing interrupted.
void msh_start_step();
msh_node* msh_parse_list();
msh_node* msh_make_node(int type, msh_node* left, msh_node* right, char** words);
msh_node* scantree(msh_node* t);
