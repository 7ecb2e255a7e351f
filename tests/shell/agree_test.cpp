// Scripts on which our shell and dash agree: standard output and status
// must match byte for byte.
#include <gtest/gtest.h>

#include "shell_util.h"

namespace {

// Each row holds a test name and a script but no expected text, because dash supplies the answer
// at run time. The test below runs a row under both shells, in separate directories, and compares
// the two results, so covering another script takes only another row. A script has to print the
// same stdout in both runs if the shells agree: dollar_special matches $$ against a digit pattern
// and background_pid prints just bg, since process numbers differ from run to run. For the same
// reason cd_and_paren moves to / before it prints pwd.
const msht::Case agree_cases[] = {
    {"simple", "echo a b; echo c"},
    {"boot_script",
     "LOG=log; > $LOG\n"
     "for d in proc sys tmp var/run; do\n  if [ ! -d root/$d ]; then\n    mkdir -p root/$d && echo \"made $d\" >> "
     "$LOG\n  fi\ndone\n"
     "set -- start\ncase \"$1\" in\nstart|restart)\n  echo starting ;;\nstop)\n  echo stopping ;;\n*)\n  echo usage "
     ";;\nesac\n"
     "cat > conf <<EOF\niface=eth0\naddr=192.168.1.1\nEOF\n"
     "while read line; do\n  key=`echo $line | cut -d= -f1`\n  val=`echo $line | cut -d= -f2`\n"
     "  echo \"key $key val $val\"\ndone < conf\n"
     "n=0\nfor f in root/*; do n=`expr $n + 1`; done\necho \"$n dirs\"\n"
     "[ -f nonexistent ] || echo no file\ngrep -c made $LOG"},
    {"quotes_join", "echo abc\"d e\"'f  g'h"},
    {"single_keeps_dollar", "x=1; echo '$x' \"$x\""},
    {"split_unquoted", "x='a  b'; echo $x; echo \"$x\"; y=$x; echo \"$y\""},
    {"default_forms", "echo ${u-def} ${u+alt}; e=; echo [${e-def}] [${e+alt}]; echo ${n=new} $n"},
    {"positional", "set -- a 'b c' d; echo $# $1 $2 $3; shift; echo $# $1"},
    {"star_unquoted", "set -- a 'b c'; for w in $*; do echo [$w]; done"},
    {"and_or", "false && echo no; false || echo yes; true && echo t1 || echo t2"},
    {"if_elif_else", "if false; then echo 1; elif false; then echo 2; else echo 3; fi"},
    {"while_until", "i=a; while [ $i != aaaa ]; do i=${i}a; done; echo $i; until true; do echo no; done"},
    {"while_never_runs_status", "false; while false; do :; done && echo zero"},
    {"for_list", "for i in x y z; do echo $i; done"},
    {"for_break_continue",
     "for i in 1 2 3 4; do if [ $i = 2 ]; then continue; fi; if [ $i = 4 ]; then break; fi; echo $i; done"},
    {"nested_break_2", "for a in 1 2; do for b in 1 2; do for c in 1 2; do echo $a$b$c; break 2; done; done; done"},
    {"case_patterns",
     "for w in ab a.c xyz '*' q; do case $w in a\\*) echo star;; a*) echo a-$w;; x|y*) echo x;; \\*) echo lit;; *) "
     "echo other;; esac; done"},
    {"case_class",
     "for w in bx dx ax -; do case $w in [a-c]x) echo in;; [!a-c]x) echo out;; [a-]) echo dash;; esac; done"},
    {"case_last_without_semis", "case a in b) echo b;; a) echo a\nesac"},
    {"brace_group", "{ echo a; echo b; } | cat"},
    {"pipeline_three", "echo hello | cat | cat"},
    {"backquote", "echo `echo one two` \"`echo  x  y`\""},
    // Output past the first NUL is read to its end, more than a pipe holds.
    {"backquote_nul_then_more_than_a_pipe", "x=`head -c 70000 /dev/zero; echo tail`; echo after"},
    {"backquote_newlines", "x=\"`printf 'a\\nb\\n\\n\\n'`\"; echo \"[$x]\"; echo [`printf 'a\\nb\\n'`]"},
    {"exit_status", "false; echo $?; true; echo $?; sh -c 'exit 3'; echo $?"},
    {"exit_code", "exit 7"},
    {"redirect_out_in", "echo data > f; cat < f; echo more >> f; cat f; rm f"},
    {"redirect_dup", "echo err 1>&2; echo out 2>&1"},
    {"redirect_close", "echo a >&- ; echo b"},
    {"redirect_input_dup", "echo line > f; exec 3<f; cat <&3; exec 3<&-; cat <&3 2>/dev/null || echo closed"},
    {"redirect_unit_out", "echo x 3>f >&3; cat f; echo y 2>g 1>&2; cat g"},
    {"redirect_unit_in", "echo in > f; cat 0<f; cat 4<f <&4"},
    {"redirect_order", "ls /nonexistent 2>&1 >/dev/null | wc -l"},
    {"unit_digits", "echo x 2>/dev/null; ls /nonexistent 2>/dev/null; echo $?"},
    {"heredoc_expand", "x=val\ncat <<EOF\none $x\n\\$x\nEOF\necho after"},
    {"heredoc_quoted", "x=val\ncat <<'EOF'\none $x \\n\nEOF"},
    {"heredoc_two_on_line", "cat <<A; cat <<B\na\nA\nb\nB"},
    {"heredoc_in_loop", "for i in 1 2; do cat <<EOF\npass $i\nEOF\ndone"},
    {"heredoc_trailing_blank_marker", "cat <<EOF\nx\nEOF \nEOF"},
    {"glob_sorted", "mkdir g && cd g && touch b a C a10 a9 .h && echo *; echo .*; echo a?; echo [ab]*; echo z*"},
    {"glob_dirs", "mkdir -p d/x1 d/x2 e && touch d/x1/f e/f && echo */f; echo d/*/f; echo nod/*"},
    {"glob_unterminated_class", "touch a b '[ab'; echo [ a[b [ab [a]"},
    {"glob_quoted", "mkdir q && cd q && touch 'a*' ab && echo a\\*; echo 'a*'; echo a*"},
    {"read_lines", "printf 'one two three\\nfour\\n' | { read a b; echo [$a][$b]; read c; echo [$c]; }"},
    {"export_env", "X=1; export X; env | grep '^X='"},
    {"cd_and_paren", "cd /; echo `pwd`"},
    {"comment", "echo a # comment\necho b#notcomment"},
    {"keyword_as_word", "echo if then fi; x=do; echo $x"},
    // A reserved word counts only where a command starts, also on the line
    // after one that a newline ended.
    {"keyword_second_after_then", "if true; then\n  echo if\nfi"},
    {"keyword_second_after_own_line_then", "if true\nthen\n  echo in\nfi"},
    {"keyword_second_in_loop_body", "for i in 1; do\n  echo done\ndone\nwhile false\ndo :; done; echo while"},
    {"keyword_second_in_case_branch", "case a in\na)\n  echo esac;;\nesac"},
    {"semicolons_and_amp", "echo a; echo b & wait; echo c"},
    {"assign_only", "x=1 y=2; echo $x$y"},
    // The values outlive the commands that assigned them, also when one
    // name is assigned twice in a command or takes its own old value.
    {"assignments_outlive_their_command",
     "x=1 x=2; echo $x; for i in a b c; do y=$i$y; z=$y; done; echo $y $z\n"
     "v=1 :; echo $v; w=q export w; env | grep '^w='; readonly w; u=$w$w; echo $u"},
    // A loop's variable and $? take values longer and shorter in turn; IFS
    // as the loop's variable splits by each of its values.
    {"values_set_again_longer_and_shorter",
     ":; for i in abcdefgh a abcdefghijklmnopqrstuvwxyz '' ab; do echo \"<$i>\" $?; false; done\n"
     "x=a:b-c; for IFS in : - :-; do echo $x; done"},
    {"eval", "eval echo a '$x'; x='echo hi'; eval $x; eval 'y=5'; echo $y"},
    {"dot_file", "echo 'echo dotted $1' > f; . ./f; rm f"},
    {"dot_file_redirected", "echo 'echo dotted; echo two' > f; . ./f > out; echo after; cat out"},
    {"umask_set", "umask 027; touch f; ls -l f | cut -c1-10; rm f"},
    {"background_pid", "sleep 0 & [ -n \"$!\" ] && echo bg; wait"},
    {"long_pipeline_output", "i=; while [ \"$i\" != xxxxxxxxxxxxxxxxxxxx ]; do echo line$i; i=${i}x; done | wc -l"},
    {"dollar_special", "echo $$ | grep -c '^[0-9][0-9]*$'; set -- a b; echo $#"},
    {"ifs_custom", "IFS=:; x=a:b:c; for w in $x; do echo $w; done"},
    {"nested_quotes", "echo \"a 'b' c\" 'd \"e\" f'"},
    {"backslash_newline", "echo a\\\nb"},
    {"empty_quoted_arg", "set -- '' x; echo $#"},
    {"continuation_skips_empty_lines", "echo a |\n\ncat && \n\n echo b"},
    {"many_words",
     "echo 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 31 32 33 34 35"},
    // Lists that outgrow the room a node keeps for its words.
    {"word_lists_past_sixteen",
     "l=; for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do l=\"$l w$i\"; done\n"
     "set -- $l $l; echo $#; for w in $l x $l; do case $w in w1|w20|x) echo $w $#;; esac; done; echo $l"},
    {"redirect_name_not_split", "f='a b'; echo x > $f; cat 'a b'"},
    {"positional_braces", "set a b c; echo [${12}] $12 ${3}"},
};

// The fixture is empty and exists to give the test its Case through GetParam(). No state passes
// from one script to the next, so the cases can run in whatever order or selection gtest is given.
class Agree : public ::testing::TestWithParam<msht::Case> { };

// Both shells finish before the first comparison, and both comparisons are EXPECT, so a wrong
// output does not hide a wrong status. As an example, nested_break_2 prints 111, leaves the two
// inner loops, and prints 211 on the second round of the outer one; a shell that left just one
// loop would also print 121 and 221.
TEST_P(Agree, SameStdoutAndStatusAsDash)
{
    const msht::Case& c = GetParam();
    // Two directories keep one shell from seeing files the other left. In a shared one, the second
    // mkdir g of glob_sorted would fail and skip the first listing. They must also start empty,
    // because words such as [$w] are glob patterns too: star_unquoted prints [a] only while no
    // file named a is there to match.
    kxt::TempDir ours, theirs;
    // The first argument of options is the script's standard input, empty here, so scripts that
    // read bring their own data through a pipe, a file or a here-document.
    auto a = msht::sh(c.script, msht::options("", ours.path()));
    // The options match those of the run above except for the directory, which leaves the shell
    // itself as the cause of a difference.
    auto b = msht::dash(c.script, msht::options("", theirs.path()));
    // Stderr is shown on failure but not compared, since the wording of messages may differ
    // between the shells. Thus redirect_dup has to print out and must not print err, yet nothing
    // checks that err arrived on stderr. A script that cares about stderr brings it into stdout,
    // as redirect_unit_out does with cat g.
    EXPECT_EQ(a.out, b.out) << c.script << "\nour stderr: " << a.err;
    // For exit_code both outputs are empty, so this check alone tells exit 7 from another status.
    // Where the status of an inner command matters, the script echoes $?, because a later command
    // replaces it.
    EXPECT_EQ(a.status, b.status) << c.script << "\nour stderr: " << a.err;
}

// The row's name becomes the last part of the test name, as in
// Scripts/Agree.SameStdoutAndStatusAsDash/simple. gtest accepts only letters, digits and
// underscores there and refuses duplicates, so a new row needs a name of that form not yet in the
// table.
INSTANTIATE_TEST_SUITE_P(Scripts, Agree, ::testing::ValuesIn(agree_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
