// The lexer: characters of the input stack into words, operators,
// redirections and reserved words.
#pragma once

#include <cstdint>

constexpr int msh_token_size = 2100;
// Where the lexer builds words; expansion and the PATH search reuse it.
extern char msh_token_buffer[msh_token_size];
// The last byte a word may reach.
extern char* const msh_token_buffer_end;

enum : int {
    TOK_END = 0,
    TOK_NEWLINE = 10,
    TOK_AMP = 38,
    TOK_SEMI = 59,
    TOK_PIPE = 124,
    TOK_LPAREN = 40,
    TOK_RPAREN = 41,
    TOK_LESS = 60,
    TOK_GREATER = 62,
    TOK_LBRACE = 123,
    TOK_RBRACE = 125,
    TOK_WORD = 256,
    TOK_AND = 257,
    TOK_OR = 258,
    TOK_BREAK = 259,
    TOK_IF = 260,
    TOK_THEN = 261,
    TOK_ELSE = 262,
    TOK_ELIF = 263,
    TOK_FI = 264,
    TOK_CASE = 265,
    TOK_ESAC = 266,
    TOK_FOR = 267,
    TOK_WHILE = 268,
    TOK_UNTIL = 269,
    TOK_DO = 270,
    TOK_DONE = 271,
    TOK_IN = 272,
    TOK_DOT = 273,
};

// Newlines are skipped: the command goes on on the next line.
constexpr int MSH_CONTINUE = 1;

// A token handed back to be read again (0: none).
extern int msh_peek_token;
// The next token starts a command, where reserved words count.
extern int msh_at_line_start;
// The word's saved text, or a redirection's flags.
extern intptr_t msh_token_value;
// The digit before < or >, -1 when none.
extern int msh_pending_unit;

int msh_lex_token(int cf);
int msh_keyword_lookup(const char* text);
void msh_expect_token(int token, int cf);
[[noreturn]] void msh_syntax_error();
[[noreturn]] void msh_syntax_error_message(const char* text);
