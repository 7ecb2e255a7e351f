// The shell msh/sh as a whole, for code outside it that drives it in
// process (tests): every module's header. The shell's own sources include
// only the headers they use.
#pragma once

#include "arena.h"
#include "builtins.h"
#include "exec.h"
#include "expand.h"
#include "heredoc.h"
#include "input.h"
#include "lexer.h"
#include "traps.h"
#include "tree.h"
#include "unwind.h"
#include "vars.h"
