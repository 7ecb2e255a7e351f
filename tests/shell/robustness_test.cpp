// Faults the shell guards against, one group each,
// and the rules for children, pipes and compound redirections.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <utility>

#include "shell_util.h"

namespace {

// Runs short scripts on the shell and compares output, error text and exit status with exact
// expected text, or with what dash gives for the same script. sh_in covers the common path: the
// script travels as the -c argument and the test's temporary directory becomes the working
// directory, so files made with d.file have plain names in the script. Tests that need a script
// file, standard input or shell options call kxt::run themselves. The working directory also
// receives the shell's here-document files, so a listing at the end of a script shows whether they
// were removed.
kxt::Result sh_in(const kxt::TempDir& dir, const std::string& script, const std::string& input = "")
{
    return msht::sh(script, msht::options(input, dir.path()));
}

TEST(BuiltinInPipeline, LeftRunsInChildRightLendsItsUnit)
{
    kxt::TempDir d;
    // set on the left of a pipe used to close the shell's pipe end: SIGPIPE.
    auto r = sh_in(d, "set | grep -c '^PATH='; help | head -n 2 | tail -n 1; echo a | read x; echo [$x]");
    // The 1 is grep's count of PATH lines from set, and the second line of help follows its empty
    // first line. [a] shows that read ran in the shell itself: in a child, x would be lost with
    // the child.
    EXPECT_EQ(r.out, "1\nBuilt-in commands:\n[a]\n");
    EXPECT_EQ(r.status, 0);
    // The shell's own standard input survives a built-in reading a pipe.
    d.file("s", "echo a | read x; echo \"[$x]\"; read y; echo \"[$y]\"\n");
    // The script comes from the file s, so standard input holds only "last". read y gets it only
    // if descriptor 0 was put back after the piped read.
    auto s = kxt::run("sh", {"s"}, msht::options("last\n", d.path()));
    EXPECT_EQ(s.out, "[a]\n[last]\n");
}

TEST(BuiltinInPipeline, LoopsLeaveNoZombies)
{
    kxt::TempDir d;
    std::string lines;
    for (int i = 0; i < 1000; i++)
        lines += "l\n";
    d.file("lines", lines);
    // $$ is the shell, so ps lists the shell's own children. The loop starts a child for the echo
    // in each of its 1000 passes; if they were not waited for, the count would be near 1000
    // instead of a handful.
    auto r = sh_in(d, "while read l; do echo $l | read x; done < lines; ps -o stat= --ppid $$ | grep -c Z");
    // std::stoi throws on an empty string, so a run without output has to stop here.
    ASSERT_FALSE(r.out.empty());
    EXPECT_LT(std::stoi(r.out), 10) << r.out;
}

TEST(CompoundInPipeline, RunsInChildAndMembersStartBeforeWaiting)
{
    kxt::TempDir d;
    // The condition of a loop left of a pipe is waited for like any command.
    auto r = sh_in(d, "i=; while [ \"$i\" != xxx ]; do echo \"<$i>\"; i=${i}x; done | cat");
    // i goes from empty to x, xx and xxx. The first three values are printed and the fourth ends
    // the loop.
    EXPECT_EQ(r.out, "<>\n<x>\n<xx>\n");
    // Far more than a pipe holds: the reader runs while the writer writes.
    d.file("big", std::string(300000, 'b'));
    auto big = sh_in(d, "{ cat big; echo; cat big; } | wc -c");
    // 300000 bytes, one newline from echo, and 300000 bytes again make 600001.
    EXPECT_EQ(big.out, "600001\n");
    auto three = sh_in(d, "echo abc | { read l; echo got $l; } | cat");
    EXPECT_EQ(three.out, "got abc\n");
}

TEST(CompoundInPipeline, ReaderThatEndsStopsTheWriters)
{
    // Writers that never stop by themselves: only the reader's end stops
    // them, and no member may keep the pipe open behind it.
    for (const char* script : {"{ yes; } | head -n 1; echo done", "seq 1000000 | cat | head -n 1 | cat; echo done",
                               "{ { yes; } | cat; } | head -n 2; echo done"}) {
        kxt::TempDir ours, theirs;
        auto o = msht::options("", ours.path());
        // A member that kept the pipe open would hang the script. Ten seconds, half of what
        // options() allows, is enough to tell, and timed_out then names the cause beside the
        // output comparison.
        o.timeout_ms = 10000;
        auto a = msht::sh(script, o);
        auto b = msht::dash(script, msht::options("", theirs.path()));
        EXPECT_FALSE(a.timed_out) << script;
        EXPECT_EQ(a.out, b.out) << script;
        EXPECT_EQ(a.status, b.status) << script;
    }
}

TEST(LoopJumps, LongContinueLoopKeepsTheArena)
{
    kxt::TempDir d;
    std::string lines;
    for (int i = 1; i <= 100000; i++)
        lines += std::to_string(i) + "\n";
    d.file("nums", lines);
    // A hundred thousand reads take a while under an emulator.
    auto slow = msht::options("", d.path());
    slow.timeout_ms = 150000;
    // continue leaves the loop body early on each pass, so cells not given back on that path would
    // add up 100000 times and exhaust the arena. "never" would be printed if the jump failed, and
    // n holds the last line read.
    auto r = msht::sh("n=0; while read x; do n=$x; continue; echo never; done < nums; echo last $n", slow);
    EXPECT_EQ(r.out, "last 100000\n");
    EXPECT_EQ(r.err, "");
    // set replaces its parameters without keeping the old ones.
    auto s = msht::sh("while read x; do set -- $x $x $x; done < nums; echo $# $1", slow);
    EXPECT_EQ(s.out, "3 100000\n");
    EXPECT_EQ(s.err, "");
    // Here-documents of a node that continue leaves are removed.
    auto h = sh_in(d, "for i in 1 2 3; do cat <<EOF\n$i\nEOF\ncontinue; done\nls -A | grep -c msh_");
    // The body is written for each of the three passes and the loop node is then left through
    // continue. The final 0 is grep's count of msh_ files still in the directory.
    EXPECT_EQ(h.out, "1\n2\n3\n0\n");
}

TEST(LoopJumps, BreakAndContinueAcrossEvalAndTraps)
{
    kxt::TempDir d;
    // The jump starts inside the input level that eval opens but belongs to the loop outside it,
    // so that level has to be dropped on the way; "no" would show that the loop body went on.
    auto r = sh_in(d,
                   "for i in 1 2 3; do eval break; echo no; done; echo after\n"
                   "for i in 1 2; do eval continue; echo no; done; echo after2");
    EXPECT_EQ(r.out, "after\nafter2\n");
    // An interactive shell goes on using its levels after such a jump.
    auto s = kxt::run("sh", {"-i"},
                      msht::options("for i in 1 2; do eval 'eval break'; done\n"
                                    "cd /nonexistent\necho still $i\n",
                                    d.path()));
    // i is still 1 because the break, two evals deep, ended the loop in its first pass. The
    // failing cd afterwards has to unwind to the main loop, which then reads the last line.
    EXPECT_EQ(s.out, "still 1\n");
    EXPECT_EQ(s.err, "/nonexistent: bad directory\n");
    auto t = sh_in(d, "trap 'break' 15; for i in 1 2 3; do kill -15 $$; echo pass $i; done; echo out");
    // The trap action runs between kill and the following echo, and its break acts on the loop
    // that was interrupted, so no "pass" line appears.
    EXPECT_EQ(t.out, "out\n");
}

TEST(ProtectedLevels, InteractiveErrorsUnwindTheNestedRunOnly)
{
    kxt::TempDir d;
    auto r = kxt::run("sh", {"-i"},
                      msht::options("eval 'cd /nonexistent; echo inner'; echo outer $?\n"
                                    "echo a ${x?oops} b\n"
                                    "trap 'cd /nonexistent; echo t-inner' 0\nexit 3\n",
                                    d.path()));
    // The failing cd abandons the rest of the eval text, hence no "inner", but the outer list goes
    // on. Its status of -1 is printed as an unsigned 32-bit number, 4294967295. ${x?oops} reports
    // its message and expands to nothing, leaving "a b".
    EXPECT_EQ(r.out, "outer 4294967295\na b\n");
    EXPECT_EQ(r.err, "/nonexistent: bad directory\noops\n/nonexistent: bad directory\n");
    // The exit trap fails at its cd before t-inner, and that must not replace the status given to
    // exit.
    EXPECT_EQ(r.status, 3);
}

TEST(HereDocuments, StringSourceBodyReadOnce)
{
    kxt::TempDir d;
    auto r = sh_in(d, "cat <<EOF\nhello\nEOF\necho done");
    EXPECT_EQ(r.out, "hello\ndone\n");
    EXPECT_EQ(r.err, "");
    // The text of eval ends right after the marker word, so the document has no body to read. The
    // shell stops there and "next" is not run; the body is not taken from the input around the
    // eval.
    auto e = sh_in(d, "eval 'cat <<EOF'; echo next");
    EXPECT_EQ(e.out, "");
    EXPECT_EQ(e.err, "here document `EOF' unclosed\n");
}

TEST(HereDocuments, ManyReferencesInOneBody)
{
    // Each reference, operator word and substitution once kept a cell (the
    // name, the word, the child's environment) until the body was done.
    std::string references = "x=value; y=other\ncat <<EOF | cksum\n";
    for (int i = 0; i < 20000; i++)
        references += "line $x and ${y} ${unset-dflt} ${x+alt}\n";
    std::string substitutions = "cat <<EOF | cksum\n";
    for (int i = 0; i < 1000; i++)
        substitutions += "sub `echo q`\n";
    for (const std::string& body : {references, substitutions}) {
        kxt::TempDir d;
        d.file("s", body + "EOF\n");
        auto a = kxt::run("sh", {"s"}, msht::options("", d.path()));
        auto b = kxt::run_host({"dash", "s"}, msht::options("", d.path()));
        EXPECT_EQ(a.err, "");
        // If dash did not run, two empty outputs would agree; this makes sure that there is
        // something to compare. cksum keeps the compared output to one line.
        ASSERT_NE(b.out, "");
        EXPECT_EQ(a.out, b.out);
    }
}

TEST(HereDocuments, LargeBodiesFromAScriptLikeDash)
{
    // Bodies far larger than the buffers they are read and written through,
    // with every character that expansion or the body reader looks at (a
    // backslash before any other character is not: there the shells differ
    // by design).
    const char* lines[] = {"plain text of a line, long enough to cross buffers now and then",
                           "value $x and ${y} and ${unset-dflt} and ${x+alt}",
                           "escaped \\$x and \\\\ and \\` here",
                           "continued \\",
                           "after the continuation `echo q` end",
                           "tab\there 'single' \"double\"",
                           ""};
    std::string body;
    for (int i = 0; i < 1000; i++)
        body += std::to_string(i) + " " + lines[i % 7] + "\n";
    // The same body goes through three ways: expanded, taken literally because the marker is
    // quoted, and expanded into a pipe where only the byte count is compared.
    std::string script = "x=value; y=other\ncat <<EOF\n" + body + "EOF\ncat <<'EOF'\n" + body +
        "EOF\ncat <<EOF | wc -c\n" + body + "EOF\necho end\n";
    kxt::TempDir d;
    d.file("s", script);
    auto a = kxt::run("sh", {"s"}, msht::options("", d.path()));
    auto b = kxt::run_host({"dash", "s"}, msht::options("", d.path()));
    EXPECT_EQ(a.err, "");
    ASSERT_GT(b.out.size(), body.size());
    EXPECT_EQ(a.out, b.out);
}

TEST(HereDocuments, AbsoluteNamesSurviveCd)
{
    kxt::TempDir d;
    // The body is read together with the line that holds cd sub, so its file is made in the outer
    // directory and opened from inside sub. A relative name would not be found there. The first ls
    // prints nothing and the second only sub, so the file was removed as well.
    auto r = sh_in(d, "mkdir sub\ncd sub; cat <<EOF\nbody\nEOF\nls -A; cd ..; ls -A");
    EXPECT_EQ(r.out, "body\nsub\n");
    EXPECT_EQ(r.err, "");
}

TEST(HereDocuments, NoTemporaryFileBodyNeverRuns)
{
    // /proc refuses new files even to root.
    auto r = msht::sh("cat <<EOF\necho SHOULD-NOT-RUN\nEOF\necho after", msht::options("", "/proc"));
    EXPECT_EQ(r.out, "after\n");
    EXPECT_EQ(r.err, "here file: cannot create\nhere file: cannot open\n");
}

TEST(HereDocuments, ExpandedCopyLeavesNothingBehind)
{
    kxt::TempDir d;
    auto r = sh_in(d, "x=1; for i in a b; do x=$x$i; cat <<EOF\n$x `echo q`\\$x\nEOF\ndone\nls -A");
    // x grows to 1a and then 1ab, the substitution gives q, and the escaped dollar leaves $x as
    // text. ls adds no names, so neither the body as read nor its expanded copy remains.
    EXPECT_EQ(r.out, "1a q$x\n1ab q$x\n");
}

TEST(BoundedBuilders, LongOutsideTextNeverOverruns)
{
    kxt::TempDir d;
    std::string longdir(3000, 'p');
    auto o = msht::options("", d.path());
    // The 3000-character directory comes first, so the search for true has to get past it to
    // /usr/bin and still end with status 0.
    o.env = {"PATH=/" + longdir + ":/usr/bin:/bin"};
    auto r = msht::sh("true; echo $?; nosuch" + std::string(2000, 'n') + " 2>/dev/null; echo $?", o);
    EXPECT_EQ(r.out, "0\n255\n");
    auto dot = msht::sh(". zz" + std::string(2080, 'z'), o);
    EXPECT_EQ(dot.status, 255);
    // Parameters the parent expands in place make the text longer than the word.
    auto bq = sh_in(d, "set -- " + std::string(1500, 'b') + "; x=`echo $1$1`");
    EXPECT_EQ(bq.err, "input line too long\n");
    EXPECT_EQ(bq.status, 255);
    auto hd = sh_in(d, "cat <<EOF\n" + std::string(2500, 'h') + "\nEOF\necho no");
    EXPECT_EQ(hd.err, "here document `EOF' unclosed\n");
    EXPECT_EQ(hd.status, 255);
}

TEST(Flushing, BuiltinOutputKeepsItsPlace)
{
    kxt::TempDir d;
    auto r = sh_in(d, "{ help; /usr/bin/echo after; } > out; tail -n 3 out; { times; } > t; wc -l < t");
    // The last line of help, an empty line, and "after" come in the order they were written. Text
    // that the built-in still held in a buffer would otherwise land behind the output of the echo
    // program. The 2 counts the lines of times.
    EXPECT_EQ(r.out, "\tread readonly set shift times trap umask wait\n\nafter\n2\n");
    auto piped = kxt::run("sh", {"-c", "help"}, msht::options());
    EXPECT_EQ(piped.out.substr(0, 20), "\nBuilt-in commands:\n");
}

TEST(Descriptors, AppendAndCloseOnExec)
{
    kxt::TempDir d;
    // fdinfo lists the open flags in octal. O_APPEND is 02000 on the usual Linux platforms, which
    // gives a 2 followed by three more digits at the end of the line.
    auto r = sh_in(d, "exec 3>>log; grep -c '^flags:.*2...$' /proc/$$/fdinfo/3");
    EXPECT_EQ(r.out, "1\n");
    // A script, a pipe and a here-document file stay out of programs.
    d.file("s", "ls /proc/self/fd | grep -c '^1[0-9]$'\ncat <<EOF | ls /proc/self/fd | grep -c '^1[0-9]$'\nx\nEOF\n");
    // ls lists its own descriptors, and the pattern counts numbers 10 to 19, the range in which
    // the shell keeps its private ones. A descriptor without close-on-exec would raise a 0 to 1.
    auto ours = kxt::run("sh", {"s"}, msht::options("", d.path()));
    EXPECT_EQ(ours.out, "0\n0\n");
}

TEST(Parsing, PendingUnitResetAfterSyntaxError)
{
    kxt::TempDir d;
    auto r = kxt::run("sh", {"-i"}, msht::options("echo 2>\necho x >f\ncat f\n", d.path()));
    EXPECT_EQ(r.out, "x\n");
    EXPECT_EQ(r.err, "syntax error\n");
}

TEST(LoginBuiltin, ReplacesTheShellWithExportedEnvironment)
{
    kxt::TempDir d;
    d.file("bin/login", "#!/bin/sh\necho login \"$@\" $E $N\n");
    d.file("bin/newgrp", "#!/bin/sh\necho newgrp \"$@\"\n");
    kxt::run_host({"chmod", "+x", d.path() + "/bin/login", d.path() + "/bin/newgrp"});
    auto r = sh_in(d, "PATH=`pwd`/bin:/usr/bin:/bin; E=exp; export E; N=not; login a b; echo never");
    // E is exported and reaches the program, while N is not and leaves no word behind. login takes
    // the place of the shell, so nothing is left to run the last echo.
    EXPECT_EQ(r.out, "login a b exp\n");
    auto g = sh_in(d, "PATH=`pwd`/bin:/usr/bin:/bin; newgrp x");
    EXPECT_EQ(g.out, "newgrp x\n");
}

TEST(LoginBuiltin, FailureRestoresInterruptAndQuit)
{
    kxt::TempDir d;
    // grep reads the status of the shell, not its own, once before and once after the failed
    // starts. PATH is broken so that login and newgrp cannot be found, then mended for the second
    // grep; equal masks of caught signals mean the handlers are back.
    auto r = kxt::run("sh", {"-i"},
                      msht::options("grep SigCgt /proc/$$/status\nPATH=/nonexistent\nlogin\nnewgrp x\n"
                                    "PATH=/usr/bin:/bin\ngrep SigCgt /proc/$$/status\n",
                                    d.path()));
    auto first = r.out.substr(0, r.out.find('\n'));
    EXPECT_NE(first.find("SigCgt"), std::string::npos);
    EXPECT_EQ(r.out, first + "\n" + first + "\n");
    EXPECT_EQ(r.err, "login: not found\nnewgrp: not found\n");
}

TEST(Arithmetic, UnsignedWrapAndClampedShift)
{
    kxt::TempDir d;
    // 4294967297 is 2^32 + 1 and wraps to 1 in 32 bits. The shift below wraps the same way and
    // drops just a, while shift -1 leaves both remaining parameters in place.
    EXPECT_EQ(sh_in(d, "exit 4294967297").status, 1);
    auto r = sh_in(d, "set a b c; shift 4294967297; echo $1; shift -1; echo $1 $#");
    EXPECT_EQ(r.out, "b\nb 2\n");
}

TEST(Children, FailingChildLeavesWithoutExitTrap)
{
    kxt::TempDir d;
    auto r = sh_in(d,
                   "trap 'echo bye' 0; nosuch; x=1 nosuch2; echo after\n"
                   "for i in 1 2; do nosuch3; cat <<EOF\nbody$i\nEOF\ndone");
    // A child that cannot start its program must end there. If it went on, it would run the exit
    // trap too, and "bye" would appear more than once or too early.
    EXPECT_EQ(r.out, "after\nbody1\nbody2\nbye\n");
    EXPECT_EQ(r.err, "nosuch: not found\nnosuch2: not found\nnosuch3: not found\nnosuch3: not found\n");
}

TEST(Children, ProgramsAsTheChildWouldStartThem)
{
    kxt::TempDir d;
    d.file("plain", "echo plain $0 $1\n");
    kxt::run_host({"chmod", "+x", d.path() + "/plain"});
    // Failures report from the child and end it with 255, also left of a
    // pipe; a script without "#!" goes to /bin/sh.
    auto r = sh_in(d, "nosuch | cat; echo $?; nosuch2; echo $?; ./plain arg | cat; PATH=.:$PATH; plain x");
    // The status of a pipeline is that of its last member, so nosuch | cat gives 0 while nosuch2
    // alone gives 255. In the last command PATH supplies the dot, and $0 becomes ./plain.
    EXPECT_EQ(r.out, "0\n255\nplain ./plain arg\nplain ./plain x\n");
    EXPECT_EQ(r.err, "nosuch: not found\nnosuch2: not found\n");
    // An interactive shell's programs get interrupt and quit at their
    // defaults, and its caught signals at their defaults too (what the
    // test's own parent ignores is not the shell's).
    auto i = kxt::run("sh", {"-i"}, msht::options("cat /proc/self/status\ncat /proc/self/status | cat\n", d.path()));
    // Takes the 16 hexadecimal digits of a mask. The 3 added to the name's length skips the
    // newline before the name and the colon and tab after it.
    auto field = [&](const char* name, size_t from) {
        size_t at = i.out.find(std::string("\n") + name + ":\t", from);
        return at == std::string::npos ? std::string() : i.out.substr(at + strlen(name) + 3, 16);
    };
    // Signal n is bit n - 1 in these masks: SIGINT, 2, gives 0x2 and SIGQUIT, 3, gives 0x4,
    // together 0x6.
    const unsigned long long int_quit = (1ull << (SIGINT - 1)) | (1ull << (SIGQUIT - 1));
    // The output holds two status files, from a plain command and from the left of a pipe. The
    // first starts with Name: at offset 0, with no newline before it, so this search finds the
    // second.
    for (size_t from : {size_t{0}, i.out.find("\nName:", 1)}) {
        ASSERT_NE(from, std::string::npos) << i.out;
        ASSERT_EQ(field("SigIgn", from).size(), 16u) << i.out;
        EXPECT_EQ(std::stoull(field("SigIgn", from), nullptr, 16) & int_quit, 0u) << i.out;
        EXPECT_EQ(field("SigCgt", from), "0000000000000000") << i.out;
    }
}

TEST(Children, BackgroundListKeepsParentState)
{
    kxt::TempDir d;
    auto r = sh_in(d, "x=1; { x=5; cd /; } & wait; echo $x `pwd | grep -c '^/$'`");
    // Both the assignment and the cd happened in the child: x is still 1, and grep counts 0 lines
    // that are just a slash.
    EXPECT_EQ(r.out, "1 0\n");
}

TEST(Children, BackgroundCompoundHoldsShellUntilItEnds)
{
    kxt::TempDir d;
    auto r = sh_in(d, "{ sleep 0; echo first; } & echo second");
    // The shell waits for a background brace group, so "first" comes before "second" although
    // sleep runs first. A simple background command is not waited for, as the sleep 5 below shows.
    EXPECT_EQ(r.out, "first\nsecond\n");
    auto s = sh_in(d, "sleep 5 & echo returned; kill $!");
    EXPECT_EQ(s.out, "returned\n");
}

TEST(Children, BackgroundStdinIsNull)
{
    kxt::TempDir d;
    auto r = kxt::run("sh", {"-c", "cat & wait; echo end"}, msht::options("input\n", d.path()));
    // cat would print "input" if it shared the shell's standard input; with an empty input it ends
    // at once and wait returns.
    EXPECT_EQ(r.out, "end\n");
}

TEST(CompoundRedirections, ApplyAroundTheWalkAndComeBack)
{
    kxt::TempDir d;
    d.file("in", "l1\nl2\n");
    auto r = sh_in(d,
                   "while read l; do echo got $l; done < in\n"
                   "{ echo a; echo b; } > o; if true; then echo c; fi >> o; for i in d; do echo $i; done >> o\n"
                   "case x in x) echo e;; esac >> o; echo visible; cat o\n"
                   "( echo err 1>&2 ) 2> e; cat e");
    // The input is opened once for the whole loop; opened again on each pass, it would give l1
    // forever. "visible" on standard output shows that the redirections before it were undone.
    EXPECT_EQ(r.out, "got l1\ngot l2\nvisible\na\nb\nc\nd\ne\nerr\n");
}

TEST(Input, SourcesSharingTheBufferResumeWhereTheyWere)
{
    kxt::TempDir d;
    d.file("a", "echo a1\nx=1 . ./b\necho a2\n");
    d.file("b", "echo b1\nx=1 . ./c\necho b2\n");
    d.file("c", "echo c1\necho c2\n");
    auto r = kxt::run("sh", {"a"}, msht::options("", d.path()));
    // Each outer file has a line left after its dot command. The inner files use the same buffer,
    // so b2 and a2 appear only if the unread text and its position are restored.
    EXPECT_EQ(r.out, "a1\nb1\nc1\nc2\nb2\na2\n");
}

TEST(ArenaLimits, TooComplicatedLineIsAbandoned)
{
    kxt::TempDir d;
    std::string open, close;
    for (int i = 0; i < 3000; i++) {
        open += "{ ";
        close += "; }";
    }
    // The rest of the abandoned line is read as the next one.
    auto r = sh_in(d, open + ":" + close + "; echo end");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "command line too complicated\nsyntax error\n");
    EXPECT_EQ(r.status, 255);
}

TEST(ArenaLimits, DeepNestingIsBoundedNotAStackOverflow)
{
    kxt::TempDir d;
    for (const char* open : {"( ", "{ "}) {
        std::string script;
        // 55000 openers of two characters make 110000 bytes, which still fits the 131072 bytes
        // that Linux usually allows for a single argument.
        for (int i = 0; i < 55000; i++)
            script += open;
        auto r = sh_in(d, script);
        EXPECT_FALSE(r.signaled) << open;
        // 29 is the length of the message with its newline. Only the start is compared, since the
        // rest of the abandoned line can bring further messages.
        EXPECT_EQ(r.err.substr(0, 29), "command line too complicated\n") << open;
        EXPECT_EQ(r.status, 255) << open;
    }
}

TEST(Input, EightLevelsAndNoMore)
{
    kxt::TempDir d;
    // The -c text is one level and seven evals add seven more, which makes eight. The eighth eval
    // below would need a ninth.
    EXPECT_EQ(sh_in(d, "eval eval eval eval eval eval eval echo ok").out, "ok\n");
    auto r = sh_in(d, "eval eval eval eval eval eval eval eval echo ok");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Shell input nested too deeply\n");
    EXPECT_EQ(r.status, 255);
}

// Script files of bytes that no -c text can carry, run by both shells.
TEST(ScriptFiles, SameAsDash)
{
    using namespace std::string_literals;
    // The texts are std::string because one holds a NUL byte. Its s suffix keeps the whole
    // literal; a conversion from const char* would end after "ec".
    const std::pair<const char*, std::string> cases[] = {
        // A byte that reads as 0 is skipped: a typographic apostrophe in a
        // comment, a NUL inside a word.
        {"apostrophe_in_comment", "echo a # it\xe2\x80\x99s\necho b\n"},
        {"nul_inside_word", "ec\0ho a\necho b\n"s},
        // The last line runs after a continuation, and a lone backslash
        // before the end stands for itself.
        {"continuation_on_last_line", "echo abc \\\n"},
        {"backslash_at_end", "echo abc \\"},
        {"continuation_then_empty_line", "echo abc \\\n\n"},
    };
    for (const auto& [name, text] : cases) {
        kxt::TempDir ours, theirs;
        ours.file("s", text);
        theirs.file("s", text);
        auto a = kxt::run("sh", {"s"}, msht::options("", ours.path()));
        auto b = kxt::run_host({"dash", "s"}, msht::options("", theirs.path()));
        EXPECT_EQ(a.out, b.out) << name;
        EXPECT_EQ(a.status, b.status) << name << "\nour stderr: " << a.err;
    }
}

TEST(StartUp, UnopenableScriptStatusOne)
{
    kxt::TempDir d;
    auto r = kxt::run("sh", {"missing-script"}, msht::options("", d.path()));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "missing-script: cannot open\n");
    EXPECT_EQ(r.status, 1);
}

TEST(StartUp, DashCArgumentsAndOptions)
{
    kxt::TempDir d;
    // Arguments after the -c text start at $1 here and $0 stays sh, unlike in POSIX shells, where
    // the first of them becomes $0.
    auto r = kxt::run("sh", {"-c", "echo $0 $1 $2 $#", "A", "B"}, msht::options("", d.path()));
    EXPECT_EQ(r.out, "sh A B 2\n");
    auto ci = kxt::run("sh", {"-ci", "echo $-; cd /nonexistent; echo goes on"}, msht::options("", d.path()));
    EXPECT_EQ(ci.out, "i\ngoes on\n");
    // Without a text after it, -c leaves the shell reading commands from standard input; the -xc
    // run below relies on the same.
    auto stdin_c = kxt::run("sh", {"-c"}, msht::options("echo from stdin\n", d.path()));
    EXPECT_EQ(stdin_c.out, "from stdin\n");
    auto t = kxt::run("sh", {"-t"}, msht::options("echo one\necho two\n", d.path()));
    EXPECT_EQ(t.out, "one\n");
    // The newline after "done" is read while the loop is still open, so one
    // more line belongs to the input.
    auto tc = kxt::run("sh", {"-t"}, msht::options("for i in 1 2\ndo echo $i\ndone\necho more\necho no\n", d.path()));
    EXPECT_EQ(tc.out, "1\n2\nmore\n");
    auto x = kxt::run("sh", {"-xc"}, msht::options("echo v\n", d.path()));
    EXPECT_EQ(x.err, "+echo v\n");
    auto v = kxt::run("sh", {"-v"}, msht::options("echo v", d.path()));
    EXPECT_EQ(v.err, "echo v\n");
    auto s = kxt::run("sh", {"-s"}, msht::options("echo s\n", d.path()));
    EXPECT_EQ(s.out, "s\n");
    auto setn = kxt::run("sh", {}, msht::options("echo before\nset -n\necho after\n", d.path()));
    EXPECT_EQ(setn.out, "before\n");
    auto n = kxt::run("sh", {"-n"}, msht::options("echo nothing\nif\n", d.path()));
    EXPECT_EQ(n.out, "");
    EXPECT_EQ(n.err, "syntax error\n");
    // The last hexadecimal digit of SigIgn covers signals 1 to 4, and a 4 there means SIGQUIT
    // alone. A count of 0 means that mask is not present with -q.
    auto q = kxt::run("sh", {"-qc", "grep -c 'SigIgn:.*4$' /proc/self/status"}, msht::options("", d.path()));
    EXPECT_EQ(q.out, "0\n");
    auto k = kxt::run("sh", {"-kc", "env y=2 | grep 'y=2'"}, msht::options("", d.path()));
    EXPECT_EQ(k.out, "y=2\n");
}

TEST(StartUp, ScriptArgumentsAndAssignments)
{
    kxt::TempDir d;
    d.file("s", "echo $0 $# $1 $a");
    auto r = kxt::run("sh", {"s", "a=1", "b"}, msht::options("", d.path()));
    // a=1 is taken as an assignment and not as a parameter, so $# is 1 and $1 is b, although the
    // assignment came first on the command line.
    EXPECT_EQ(r.out, "s 1 b 1\n");
    auto empty = kxt::run("sh", {d.file("e", "")}, msht::options("", d.path()));
    EXPECT_EQ(empty.status, 0);
    auto o = msht::options("", d.path());
    o.env.push_back("BAD-NAME=x");
    o.env.push_back("PS1=custom");
    auto env = msht::sh("env | grep -E '^(BAD-NAME|PS1|SHELL)='", o);
    // PS1 is the shell's own and, for root, never passed on.
    EXPECT_EQ(env.out, kxt::is_root() ? "SHELL=/bin/sh\nBAD-NAME=\n" : "SHELL=/bin/sh\nPS1=$ \nBAD-NAME=\n");
}

TEST(Traps, PlatformSignalNumbers)
{
    if (kxt::under_qemu())
        GTEST_SKIP() << "kill is a host program: its signal numbers are not the emulated ones";
    kxt::TempDir d;
    std::string n = std::to_string(SIGUSR1);
    auto r = sh_in(d, "trap 'echo usr1' " + n + "; kill -" + n + " $$; echo after");
    EXPECT_EQ(r.out, "usr1\nafter\n");
    auto ign = sh_in(d, "trap '' 15; kill -15 $$; echo alive");
    EXPECT_EQ(ign.out, "alive\n");
    auto reset = sh_in(d, "trap 'echo t' 15; trap 15; kill -15 $$; echo not");
    EXPECT_EQ(reset.out, "");
    // trap with only a number restores the default action, so the signal ends the shell: 128 + 15
    // = 143.
    EXPECT_EQ(reset.status, 128 + SIGTERM);
}

TEST(Traps, DeathReports)
{
    kxt::TempDir d;
    auto r = sh_in(d,
                   "sh -c 'kill -9 $$'; sh -c 'kill -USR1 $$'; sh -c 'kill -INT $$'; sh -c 'kill -PIPE $$';"
                   " sh -c 'kill -TERM $$'; sh -c 'kill -HUP $$'; sh -c 'kill -ALRM $$'; echo $?");
    // Seven children die but only five lines appear, because deaths by SIGINT and SIGPIPE are not
    // reported. The status printed after the last one is -1 as an unsigned number.
    EXPECT_EQ(r.err, "Killed\nSIGUSR1\nTerminated\nHangup\nAlarm clock\n");
    EXPECT_EQ(r.out, "4294967295\n");
    auto other = sh_in(d, "sh -c 'kill -USR2 $$'; sh -c 'kill -VTALRM $$'");
    EXPECT_EQ(other.err, "SIGUSR2\nSignal " + std::to_string(SIGVTALRM) + " \n");
    auto left = sh_in(d, "sh -c 'kill -9 $$' | cat; echo x");
    EXPECT_EQ(left.out, "x\n");
    // A report about a child other than the one being waited for starts with its process id, which
    // varies, so only the text behind the id is checked.
    EXPECT_NE(left.err.find(": Killed\n"), std::string::npos) << left.err;
    auto bg = sh_in(d, "sh -c 'kill -9 $$' & wait; echo done");
    EXPECT_EQ(bg.out, "done\n");
    EXPECT_NE(bg.err.find(": Killed\n"), std::string::npos) << bg.err;
}

TEST(Traps, IgnoredAtStartCannotBeTrapped)
{
    kxt::TempDir d;
    // An ignored signal stays ignored across exec, so the shell starts with SIGTERM ignored. $0 is
    // the shell's path, given after the script, and the escaped dollars pass through dash's double
    // quotes to be expanded by our shell.
    auto r = kxt::run_host({"dash", "-c",
                            "trap '' 15; exec \"$0\" -c \"trap 'echo caught' 15; kill -15 \\$\\$; echo alive\"",
                            kxt::link("sh")},
                           msht::options("", d.path()));
    EXPECT_EQ(r.out, "alive\n");
}

} // namespace
