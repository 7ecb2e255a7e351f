// The twenty built-in commands.
#pragma once

struct msh_node;

using msh_builtin_fn = int (*)(msh_node*);
// NULL when name is no built-in.
msh_builtin_fn msh_find_builtin(const char* name);
int msh_builtin_exec(msh_node* t);
// Name of built-in number i (0 based, table order), NULL past the last.
const char* msh_builtin_name(int i);
