// Shell variables: one newest-first list of "NAME=value" records in area 0,
// and the positional parameters.
#pragma once

#include <cstdint>

#include "arena.h"

constexpr uint8_t VAR_READONLY = 1, VAR_EXPORT = 2, VAR_OWNED = 4;

struct msh_var {
    char* value;
    char* text;
    msh_var* next;
    uint8_t status;
};

// The list, newest first.
extern msh_var* msh_variables;
// Counts the changes of IFS's value: what is derived from it is current
// while the count, the variable and the value's address stay.
extern unsigned msh_ifs_changes;
// HOME: where cd goes without a directory.
extern msh_var* msh_home_var;
// PATH: where programs and "." files are searched.
extern msh_var* msh_path_var;
// IFS: what splits substituted text.
extern msh_var* msh_ifs_var;
// PS1: the prompt.
extern msh_var* msh_ps1_var;
// PS2: the prompt of a continued line.
extern msh_var* msh_ps2_var;
// SHELL.
extern msh_var* msh_shell_var;
// The positional parameters $0, $1, ..., NULL-terminated.
extern char** msh_positional;
// How many positional parameters follow $0.
extern int msh_positional_count;

// Names are a letter or "_", then letters, digits and "_": the C library's
// classes in the C locale, which the shell never leaves.
inline bool msh_name_start(int c) { return static_cast<unsigned>((c | 0x20) - 'a') < 26 || c == '_'; }
inline bool msh_name_char(int c) { return msh_name_start(c) || static_cast<unsigned>(c - '0') < 10; }

// The variable of that name, created unset when missing.
msh_var* msh_lookup_var(const char* name);
// The variable of that name (not a digit name), NULL when there is none.
msh_var* msh_find_var(const char* name);
// The same for the name of len characters at n, none of them "=".
msh_var* msh_find_var_named(const char* n, size_t len);
void msh_set_var_text(msh_var* v, const char* value, char* text);
void msh_set_var_value(msh_var* v, const char* value);
int msh_assign(char* word, int copy);
// msh_assign in copy mode of a word that is a cell of its own which nothing
// reads afterwards (an expanded assignment): the variable takes the cell
// as its text instead of a copy of it.
int msh_assign_cell(char* word);
int msh_is_assignment(const char* word);
int msh_is_name(const char* word);
char* msh_find_equals(const char* text);
void msh_mark_exported(msh_var* v);
void msh_mark_readonly(msh_var* v);
// The extra words, then the exported (or all) variables, newest first.
char** msh_build_environment(int all, msh_word_block* extra);
int msh_set_exit_status(int status);
void msh_update_option_var();
// A variable is unset while its value is the shared empty value itself.
inline bool msh_var_is_set(const msh_var* v) { return v->value != msh_empty_string; }
