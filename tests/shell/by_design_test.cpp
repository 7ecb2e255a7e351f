// Scripts where the shell differs from dash by design, and its messages:
// the exact bytes of stdout and stderr and the exit status.
#include <gtest/gtest.h>

#include "shell_util.h"

namespace {

// Each row gives a name, a script, then the expected stdout, stderr and exit status, all written
// out because no other shell serves as reference. The test below runs the script once in a fresh
// directory and checks the three results separately. Many rows pin down where a script stops:
// error_leaves_script prints a, reports the bad directory and ends with 255 before echo y, while
// not_found_255 reports the missing program and goes on, so its own status is 0. In
// syntax_error_runs_nothing even the valid echo a stays silent, as the line is parsed whole before
// it runs.
const msht::Expect by_design_cases[] = {
    // In-process parentheses, persistent prefix assignments.
    {"paren_in_process", "( cd /tmp; x=1 ); pwd; echo $x", "/tmp\n1\n", "", 0},
    {"paren_exit_leaves", "(exit 3); echo x", "", "", 3},
    {"prefix_assignment_persists_exported", "x=1 env | grep x=; env | grep x=", "x=1\nx=1\n", "", 0},
    {"prefix_assignment_builtin_not_exported", "x=1 cd /; echo $x; env | grep -c x=", "1\n0\n", "", 1},
    {"assignment_with_redirect_persists", "x=1 >f; echo $x; ls f", "1\nf\n", "", 0},
    // Statuses and messages.
    {"not_found_255", "nosuch; echo $?", "255\n", "nosuch: not found\n", 0},
    {"error_leaves_script", "echo a; cd /nonexistent; echo y", "a\n", "/nonexistent: bad directory\n", 255},
    {"syntax_error_runs_nothing", "echo a; if then", "", "syntax error\n", 255},
    {"first_status_unset", "echo \"[$?]\"", "[]\n", "", 0},
    {"signal_death_status", "sh -c 'kill -9 $$'; echo $?", "4294967295\n", "Killed\n", 0},
    {"exit_256", "exit 256", "", "", 0},
    {"set_e_only_errors", "set -e; false; echo y; cd /nonexistent; echo z", "y\n", "/nonexistent: bad directory\n",
     255},
    // Expansion.
    {"at_is_one_word", "set -- a 'b c'; for w in \"$@\"; do echo [$w]; done", "[a b c]\n", "", 0},
    {"at_single_parameter", "set -- p; for w in \"$@\"; do echo [$w]; done", "[p]\n", "", 0},
    {"ifs_runs_collapse", "IFS=:; x=a::b; set -- `echo $x`; IFS=' '; for w in $x; do echo [$w]; done", "[a::b]\n", "",
     0},
    {"colon_form_is_a_name", "x=v; echo ${x:-d}; set | grep -c '^x:='", "d\n1\n", "", 0},
    {"dollar_eats_next", "echo \"100$\" $ \"a $ b\"", "100 a b\n", "", 0},
    {"backslash_newline_in_quotes", "echo \"a\\\nb\"", "a\nb\n", "", 0},
    {"substitution_ends_at_nul", "x=`printf 'ab\\0cd'`; echo \"[$x]\"", "[ab]\n", "", 0},
    {"positional_text_not_expanded", "set -- '$HOME' x; echo $* $1", "$HOME x $HOME\n", "", 0},
    {"unset_messages", "echo ${x?}", "", "missing value for x\n", 255},
    {"question_word", "echo ${x?gone away}", "", "gone away\n", 255},
    {"assign_digit", "echo ${1=a}", "", "cannot use ${...=...} with $n\n", 255},
    {"option_u", "set -u; echo $zz", "", "unset variable: zz\n", 255},
    {"unclosed_brace", "echo ${x", "", "no closing }\n", 255},
    {"unclosed_quote", "echo 'abc", "", "no closing '\n", 255},
    {"unclosed_backquote", "echo `echo", "", "no closing `\n", 255},
    {"unclosed_compound", "while true; do echo", "", "syntax error\n", 255},
    {"word_too_long_for_buffer", "x=`printf %3000s a`; echo ${#x}", "", "input line too long\n", 255},
    // Grammar.
    {"if_without_then", "if echo ran; fi; echo after", "after\n", "", 0},
    {"for_drops_assignments", "for i in a=1 b; do echo $i; done", "b\n", "", 0},
    {"caret_is_pipe", "echo abc ^ cat", "abc\n", "", 0},
    {"digit_unit_one_digit", "echo 12>f; cat f", "12\n", "", 0},
    {"redirect_both_ways", "echo a <> f", "", "syntax error\n", 255},
    {"dollar_paren", "echo $(ls)", "", "syntax error\n", 255},
    {"function_syntax", "f() { echo; }", "", "syntax error\n", 255},
    {"dash_marker", "cat <<-EOF\n\tx\n-EOF", "\tx\n", "", 0},
    {"dot_with_argument", ". f x", "", "syntax error\n", 255},
    {"comment_continues_over_backslash_newline", "# note \\\necho hidden\necho shown", "shown\n", "", 0},
    {"redirect_reversed", "echo a >< f", "", "syntax error\n", 255},
    {"stray_fi", "fi", "", "syntax error\n", 255},
    {"stray_paren", ")", "", "syntax error\n", 255},
    {"stray_done", "echo a; done", "", "syntax error\n", 255},
    {"stray_double_semicolon", "echo a ;; echo b", "", "syntax error\n", 255},
    {"case_pattern_paren", "case a in (a) echo;; esac", "", "syntax error\n", 255},
    {"for_needs_do", "for i in a; echo; done", "", "syntax error\n", 255},
    {"empty_then", "if true; then fi", "", "syntax error\n", 255},
    {"heredoc_amp_is_token", "cat <<&\nx\n&", "", "syntax error\n", 255},
    {"brace_needs_separator", "{ echo a }", "", "syntax error\n", 255},
    {"brace_inside_word", "echo {a} a}; x=}; echo $x", "{a} a}\n}\n", "", 0},
    {"while_bare_done", "while false; done; echo ok", "ok\n", "", 0},
    {"dot_keyword_only_at_start", "echo . x", ". x\n", "", 0},
    {"append_dup_flags", "echo x >>& 2", "", "2: cannot create\n", 255},
    {"close_input", "cat 0<&- 2>/dev/null; echo $?", "1\n", "", 0},
    {"dup_then_pipe", "echo x 1>&2 2>&1 | cat", "x\n", "", 0},
    // Built-ins.
    {"help", "help",
     "\nBuilt-in commands:\n-------------------\n\t. : break cd continue eval exec exit export help login newgrp\n"
     "\tread readonly set shift times trap umask wait\n\n",
     "", 0},
    {"help_piped", "help | wc -l", "6\n", "", 0},
    {"export_lists_names", "A=1; export A; B=2; readonly B; export B; export | head -n 2",
     "export readonly B\nexport A\n", "", 0},
    {"readonly_lists", "readonly C=3; readonly", "readonly C\n", "", 0},
    {"readonly_refusal", "readonly r=1; r=2; echo $r", "", "r is read-only\n", 255},
    {"readonly_prefix_refusal", "readonly r=1; r=2 true; echo $? $r", "255 1\n", "r is read-only\n", 0},
    {"bad_identifier", "export 1x", "", "1x: bad identifier\n", 255},
    {"set_lists_unquoted", "x='a b'; set | grep '^x='", "x=a b\n", "", 0},
    {"set_dash_clears_xv", "set -x; set -; echo $-", "\n", "+set -\n", 0},
    {"set_letters", "set -ex; echo $-", "ex\n", "+echo ex\n", 0},
    {"set_plus_is_word", "set +x; echo $1", "+x\n", "", 0},
    {"set_double_dash_word", "set -- a; set --; echo $# $1", "1 a\n", "", 0},
    {"shift_errors", "set a b c; shift 2; echo $1 $#; shift 3", "c 1\n", "nothing to shift\n", 255},
    {"shift_negative_clamped", "set a b; shift -3; echo $# $1", "2 a\n", "", 0},
    {"read_rest_keeps_separators", "echo 'x  y z' | { read a b; echo \"[$a][$b]\"; }", "[x][ y z]\n", "", 0},
    {"read_last_line_lost", "printf abc | { read x; echo $? [$x]; }", "1 []\n", "", 0},
    {"read_usage", "read", "", "Usage: read name ...\n", 255},
    {"wait_status_zero", "sh -c 'exit 3' & wait $!; echo $?", "0\n", "", 0},
    {"eval_one_line", "eval 'echo a\necho b'", "a\n", "", 0},
    {"exec_not_found_returns", "exec nosuch; echo y $?", "y 1\n", "nosuch: not found\n", 0},
    {"exec_no_second_expansion", "x='a   b'; exec echo \"$x\"", "a   b\n", "", 0},
    {"exec_redirect_permanent", "exec 3>f; echo $?; echo inside >&3; cat f", "1\ninside\n", "", 0},
    {"trap_lists_on_stderr", "trap 'echo bye' 0; trap", "bye\n", "0: echo bye\n", 0},
    {"trap_names_refused", "trap 'echo x' INT", "", "INT: bad number\n", 255},
    {"trap_bad_number", "trap 'echo x' 200; trap", "", "trap: bad signal number\n", 255},
    {"trap_exit_once", "trap 'echo bye' 0; echo main; exit 4", "main\nbye\n", "", 4},
    {"trap_exit_on_error", "trap 'echo bye' 0; cd /nonexistent", "bye\n", "/nonexistent: bad directory\n", 255},
    {"trap_dash_is_text", "trap - 15; trap", "", "15: -\n", 0},
    {"umask_stderr_and_digits", "umask 022; umask; umask 8; umask; umask 19; umask", "", "0022\n0010\n0021\n", 0},
    {"break_bad_level", "for i in 1; do break 5; done", "", "bad break/continue level\n", 255},
    {"cd_bad_home", "HOME=; cd", "", ": bad directory\n", 255},
    {"dot_not_found", "x=1 . nosuchfile", "", "nosuchfile: not found\n", 255},
    {"times_two_lines", "times | grep -c '^[0-9]*m[0-9.]*s [0-9]*m[0-9.]*s$'", "2\n", "", 0},
    // Redirections and programs.
    {"cannot_open", "cat < missing; echo next", "next\n", "missing: cannot open\n", 0},
    {"cannot_create", "echo a > /nonexistent/x; echo next", "next\n", "/nonexistent/x: cannot create\n", 0},
    {"illegal_dup", "echo a >&x", "", "x: illegal >& argument\n", 255},
    {"builtin_redirect", "cd / > f", "", "cd: cannot redirect shell command\n", 255},
    {"pipe_wins", "echo a > f | cat; echo b | cat < /dev/null; ls", "a\nb\n", "", 0},
    {"directory_cannot_execute", "/; echo $?", "255\n", "/: cannot execute\n", 0},
    {"append_creates", "echo a >> f; echo b >> f; cat f", "a\nb\n", "", 0},
    {"dot_two_searches",
     "mkdir p; echo 'echo from-path' > p/f; echo 'echo from-cwd' > f; PATH=`pwd`/p:/usr/bin:/bin\n"
     ". f; x=1 . f; echo line-end",
     "from-cwd\nline-end\nfrom-path\n", "", 0},
    {"no_tilde_no_pwd", "echo ~ [$PWD]", "~ []\n", "", 0},
    {"bit7_is_the_quote_mark", "echo \xc3\xa9", "C)\n", "", 0},
    {"interrupt_while_waiting", "sh -c 'kill -INT $PPID; exit 5'; echo after", "", "", 5},
    {"quit_ignored_in_programs", "grep -c 'SigIgn:.*4$' /proc/self/status", "1\n", "", 0},
    {"trace_assignments_only", "set -x; a=1 echo hi; b=2", "hi\n", "+echo hi\n+b=2\n", 0},
};

// This fixture is empty as well; it differs from a plain test only in carrying an Expect, which
// holds the results along with the script. The directory is made inside the test body, so nothing
// outlives a case.
class ByDesign : public ::testing::TestWithParam<msht::Expect> { };

// One run yields all three results, and the EXPECT checks report every mismatch of a case
// together. In prefix_assignment_builtin_not_exported, x=1 stays set after cd, so echo prints 1;
// env does not show it, so grep -c prints 0 and ends with 1. The expected status 1 is therefore
// grep's answer and not an error of the shell.
TEST_P(ByDesign, ExactOutputAndStatus)
{
    const msht::Expect& c = GetParam();
    // The directory has to start empty. The last command of pipe_wins is ls, and its expected
    // output holds only a and b from the pipes: this proves that echo a > f | cat created no file
    // f, and a leftover file of whatever name would break it.
    kxt::TempDir dir;
    // Stdin is empty, and the shell runs as a process of its own, which some scripts depend on. In
    // interrupt_while_waiting the child sends SIGINT to $PPID, the waiting shell, which then
    // leaves with the child's status 5 and never reaches echo after.
    auto r = msht::sh(c.script, msht::options("", dir.path()));
    // The expected bytes may look odd but are exact. In bit7_is_the_quote_mark the two input bytes
    // c3 and a9 lose their top bit and become 43 and 29, which print as C and ). In
    // quit_ignored_in_programs the last hex digit of the SigIgn mask must be 4, which means that
    // of signals 1 to 4 only number 3, SIGQUIT, is ignored.
    EXPECT_EQ(r.out, c.out) << c.script;
    // Messages, set -x traces and the output of umask and trap without arguments are checked here.
    // In umask_stderr_and_digits the digits 8 and 9 are taken at face value in base eight: 8 gives
    // octal 0010, and 19 gives 1*8+9 = 17, octal 0021. Since the streams are compared apart, their
    // order relative to each other is not tested. Text that comes from a program stays out, as in
    // close_input, which sends cat's complaint to /dev/null.
    EXPECT_EQ(r.err, c.err) << c.script;
    // The process status keeps just the low eight bits, so exit 256 arrives as 0. The shell's own
    // $? can be wider: signal_death_status echoes 4294967295, which is -1 as an unsigned 32-bit
    // number, and the script still ends with 0 because echo ran last. In trap_exit_once the trap's
    // echo runs after exit 4 and must not replace the 4.
    EXPECT_EQ(r.status, c.status) << c.script;
}

// The prefix Scripts is used for the other table too; the suite name ByDesign keeps the full test
// names apart. Row names follow the same gtest rule of letters, digits and underscores, unique
// within this table.
INSTANTIATE_TEST_SUITE_P(Scripts, ByDesign, ::testing::ValuesIn(by_design_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
