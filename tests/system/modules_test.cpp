// insmod, lsmod and rmmod: the executable under its names where the kernel
// can answer safely, and the commands' mains with the kernel's answers
// injected where it cannot (this kernel has no loadable modules, and no
// test may unload a real module of the machine).
#include "applets.h"
#include "in_process.h"
#include "sandbox.h"
#include "toolkit.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What the two fakes answer: 0 lets the call succeed, another value becomes errno with a result of
// -1. with_kernel() sets it anew for each call.
int injected_errno;

long fake_init_module(void* image, unsigned long length, const char* parameters)
{
    // The image has a length and no terminator, so at most 8 bytes are copied. The default file of
    // module_file() has 10 bytes and shows up as length 10 with the text "\177ELFmodu".
    std::string head(static_cast<const char*>(image), length < 8 ? length : 8);
    syst::note("init_module %lu \"%s\" \"%s\"", length, head.c_str(), parameters);
    if (injected_errno) {
        errno = injected_errno;
        return -1;
    }
    return 0;
}

long fake_delete_module(const char* name, unsigned int flags)
{
    // A null name is a valid request here (rmmod -a makes it), so it is spelled out and not handed
    // to %s. Flags other than the expected pair appear as a number, which makes the trace
    // comparison fail with the value in view.
    syst::note("delete_module %s %s", name ? name : "(null)",
               flags == (O_NONBLOCK | O_EXCL) ? "O_NONBLOCK|O_EXCL" : std::to_string(flags).c_str());
    if (injected_errno) {
        errno = injected_errno;
        return -1;
    }
    return 0;
}

// Runs an applet's main with both module calls replaced, whichever of them it uses, so that
// neither reaches the real kernel. The setup lambda installs the fakes and the error; the returned
// Call carries status, output and the trace the fakes noted.
syst::Call with_kernel(syst::main_fn main, const std::vector<std::string>& argv, int error)
{
    return syst::call_main(main, argv, [error] {
        injected_errno = error;
        kx_kernel.init_module = fake_init_module;
        kx_kernel.delete_module = fake_delete_module;
    });
}

std::string module_file(const kxt::TempDir& dir, const std::string& content = "\177ELFmodule")
{
    return dir.file("m.ko", content);
}

TEST(Insmod, ParameterTextQuotesOnlyArgumentsWithABlank)
{
    kxt::TempDir dir;
    std::string file = module_file(dir);
    struct Row {
        std::vector<std::string> params;
        std::string text;
    };
    // Each argument is followed by one space, the last one too, and is put in quotes only if it
    // contains a space. A tab does not count, and quotes already in the argument are not escaped.
    // The last row shows the edge: " " becomes a quoted space plus a separator, and the empty
    // argument adds just its separator.
    const Row rows[] = {
        {{}, ""},
        {{"a=1"}, "a=1 "},
        {{"a=1", "b=two words"}, "a=1 \"b=two words\" "},
        {{"tab=\tx", "q=\"x\""}, "tab=\tx q=\"x\" "},
        {{" ", ""}, "\" \"  "},
    };
    for (const Row& row : rows) {
        std::vector<std::string> argv{"insmod", file};
        argv.insert(argv.end(), row.params.begin(), row.params.end());
        syst::Call c = with_kernel(insmod_main, argv, 0);
        SCOPED_TRACE(kxt::show(argv));
        EXPECT_EQ(c.status, 0) << c.err;
        EXPECT_EQ(c.out + c.err, "");
        EXPECT_EQ(c.trace, "init_module 10 \"\177ELFmodu\" \"" + row.text + "\"\n");
    }
}

TEST(Insmod, EachRefusalOfTheKernelHasItsText)
{
    kxt::TempDir dir;
    std::string file = module_file(dir);
    struct Row {
        int error;
        std::string text;
    };
    // The first four errors have a wording of insmod's own before the "(-1)"; for the other three
    // the system's error text stands on both sides.
    const Row rows[] = {
        {ENOEXEC, "Invalid module format (-1): Exec format error"},
        {ENOENT, "Unknown symbol in module (-1): No such file or directory"},
        {ESRCH, "Module has wrong symbol version (-1): No such process"},
        {EINVAL, "Invalid parameters (-1): Invalid argument"},
        {EEXIST, "File exists (-1): File exists"},
        {EBUSY, "Device or resource busy (-1): Device or resource busy"},
        {EFAULT, "Bad address (-1): Bad address"},
    };
    for (const Row& row : rows) {
        syst::Call c = with_kernel(insmod_main, {"insmod", file, "x=1"}, row.error);
        SCOPED_TRACE(row.text);
        EXPECT_EQ(c.status, 1);
        EXPECT_EQ(c.out, "");
        EXPECT_EQ(c.err, "insmod: cannot insert `" + file + "': " + row.text + "\n");
        // One line in the trace: a refused module is not tried a second time.
        EXPECT_EQ(c.trace, "init_module 10 \"\177ELFmodu\" \"x=1 \"\n");
    }
}

TEST(Insmod, FilesThatCannotBeLoadedEndBeforeTheKernel)
{
    kxt::TempDir dir;
    // mmap() refuses a length of zero with EINVAL, and a directory with ENODEV. The "-f" case
    // shows that insmod takes its first argument as the module, even with a dash in front. As
    // these cases end before the module call, the real executable can run them.
    std::string empty = dir.file("empty.ko");
    std::string unreadable = dir.dir("folder.ko");
    // A directory opens but does not map.
    kxt::run_cases("insmod",
                   {
                       {{"-f", "x.ko"}, "", "insmod: cannot open module `-f': No such file or directory\n", 1},
                       {{dir.path() + "/none.ko"},
                        "",
                        "insmod: cannot open module `" + dir.path() + "/none.ko': No such file or directory\n",
                        1},
                       {{empty}, "", "insmod: cannot mmap `" + empty + "': Invalid argument\n", 1},
                       {{unreadable}, "", "insmod: cannot mmap `" + unreadable + "': No such device\n", 1},
                   });
    kxt::Result usage = kxt::run("insmod");
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(usage.out, "");
    EXPECT_NE(usage.err.find("Usage: insmod [OPTION]... MODULE [symbol=value]...\n\nLoads the specified kernel"),
              std::string::npos)
        << usage.err;
}

TEST(Insmod, TheRealKernelRefusesAFileThatIsNoModule)
{
    // Modules or not, this machine's kernel can only refuse these bytes.
    kxt::TempDir dir;
    std::string file = module_file(dir, "not a module at all");
    kxt::Result r = kxt::run("insmod", {file});
    const std::string no_modules = "Function not implemented (-1): Function not implemented";
    // The order of the questions matters: under the emulator neither the user nor /proc/modules
    // decides the answer, so that case is settled first. /proc/modules stands for a kernel with
    // module support, which gets as far as judging the format.
    std::string text;
    if (kxt::under_qemu())
        text = no_modules; // the emulator of the MIPS build answers module calls itself
    else if (geteuid() != 0)
        text = "Operation not permitted (-1): Operation not permitted";
    else if (access("/proc/modules", F_OK) == 0)
        text = "Invalid module format (-1): Exec format error";
    else
        text = no_modules;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "insmod: cannot insert `" + file + "': " + text + "\n");
}

TEST(Rmmod, TheNameIsTheLastComponentCutAtItsFirstDot)
{
    // The directory is dropped before the cut, so the dot in "dir.d/x-y-z" does no harm; dashes
    // then become underscores. "/lib/modules/usb-storage.ko" goes to "usb-storage.ko",
    // "usb-storage" and "usb_storage". "/" has nothing after its slash and ".hidden" nothing
    // before its dot, so both reach the kernel as empty names.
    syst::Call c = with_kernel(
        rmmod_main, {"rmmod", "/lib/modules/usb-storage.ko", "a.b.c", "plain", "dir.d/x-y-z", "b-late", "/", ".hidden"},
        0);
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.out + c.err, "");
    EXPECT_EQ(c.trace,
              "delete_module usb_storage O_NONBLOCK|O_EXCL\n"
              "delete_module a O_NONBLOCK|O_EXCL\n"
              "delete_module plain O_NONBLOCK|O_EXCL\n"
              "delete_module x_y_z O_NONBLOCK|O_EXCL\n"
              "delete_module b_late O_NONBLOCK|O_EXCL\n"
              "delete_module  O_NONBLOCK|O_EXCL\n"
              "delete_module  O_NONBLOCK|O_EXCL\n");
}

TEST(Rmmod, AFailedRemovalIsReportedAndTheNextOneStillTried)
{
    for (int error : {ENOENT, EBUSY, EWOULDBLOCK, EPERM}) {
        syst::Call c = with_kernel(rmmod_main, {"rmmod", "one", "two.ko"}, error);
        SCOPED_TRACE(error);
        EXPECT_EQ(c.status, 1);
        EXPECT_EQ(c.out, "");
        std::string text = std::strerror(error);
        // The message repeats the operand as typed, "two.ko", while the kernel is asked for the
        // shortened "two".
        EXPECT_EQ(c.err, "rmmod: one: " + text + "\nrmmod: two.ko: " + text + "\n");
        EXPECT_EQ(c.trace, "delete_module one O_NONBLOCK|O_EXCL\ndelete_module two O_NONBLOCK|O_EXCL\n");
    }
}

TEST(Rmmod, AllUnusedModulesAskTheKernelWithANullName)
{
    struct Row {
        int error;
        int status;
        std::string err;
    };
    // EFAULT counts as success, without a message. Other errors are reported with the program's
    // name where an operand would stand, hence "rmmod: rmmod:".
    const Row rows[] = {
        {0, 0, ""},
        {EFAULT, 0, ""}, // a kernel that takes no null name
        {EBUSY, 1, "rmmod: rmmod: Device or resource busy\n"},
        {ENOSYS, 1, "rmmod: rmmod: Function not implemented\n"},
    };
    for (const Row& row : rows) {
        // Operands after -a are not looked at.
        syst::Call c = with_kernel(rmmod_main, {"rmmod", "-a", "ignored"}, row.error);
        SCOPED_TRACE(row.error);
        EXPECT_EQ(c.status, row.status);
        EXPECT_EQ(c.out, "");
        EXPECT_EQ(c.err, row.err);
        EXPECT_EQ(c.trace, "delete_module (null) O_NONBLOCK|O_EXCL\n");
    }
}

TEST(Rmmod, WithoutAModuleOrWithAnUnknownOptionTheUsageShows)
{
    // The first element spells out the vector type, because the loop cannot deduce one from a bare
    // brace list.
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"-x", "mod"}}) {
        kxt::Result r = kxt::run("rmmod", args);
        SCOPED_TRACE(kxt::show(args));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("Usage: rmmod [OPTION]... [MODULE]...\n\nUnloads the specified kernel modules"),
                  std::string::npos)
            << r.err;
    }
}

// The executable itself, its kernel calls answered by strace: the calls it
// makes and the texts it shows.
class Traced : public ::testing::Test {
protected:
    // A skip in SetUp() also keeps the test's body from running, so the tests below can rely on
    // strace.
    void SetUp() override
    {
        if (access("/usr/bin/strace", X_OK) != 0)
            GTEST_SKIP() << "strace is not installed";
        if (kxt::under_qemu())
            GTEST_SKIP() << "the emulator answers module calls itself: strace sees none";
    }
    // Runs the applet under strace, which answers the named call itself: with "init_module" and
    // "error=EEXIST" the option reads "inject=init_module:error=EEXIST", and the kernel does not
    // carry out the call. -o sends the trace to the log, so r.err holds the applet's own messages,
    // and strace passes on the applet's exit status.
    kxt::Result traced(const std::string& call, const std::string& inject, const std::vector<std::string>& argv)
    {
        std::vector<std::string> full = {
            "strace", "-qq", "-o", log, "-e", "trace=" + call, "-e", "inject=" + call + ":" + inject, "--"};
        full.push_back(kxt::link(argv[0]));
        full.insert(full.end(), argv.begin() + 1, argv.end());
        return kxt::run_host(full);
    }
    kxt::TempDir dir;
    // Built from dir, so it has to be declared after it: members are initialized in order of
    // declaration.
    std::string log = dir.path() + "/strace";
};

TEST_F(Traced, InsmodHandsTheKernelTheImageAndTheParameterText)
{
    std::string file = module_file(dir);
    kxt::Result r = traced("init_module", "error=EEXIST", {"insmod", file, "a=1", "b=two words"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "insmod: cannot insert `" + file + "': File exists (-1): File exists\n");
    // Read before the next traced() call, which overwrites the log.
    std::string calls = kxt::read_file(log);
    // strace escapes the quotes inside a string. The parameter text has 18 characters, below the
    // 32 after which strace shortens strings by default.
    EXPECT_NE(calls.find(", 10, \"a=1 \\\"b=two words\\\" \") = -1 EEXIST (File exists) (INJECTED)"), std::string::npos)
        << calls;

    r = traced("init_module", "retval=0", {"insmod", file});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
}

TEST_F(Traced, RmmodRemovesByNameWithoutWaiting)
{
    kxt::Result r = traced("delete_module", "retval=0", {"rmmod", "/lib/modules/usb-storage.ko"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    std::string calls = kxt::read_file(log);
    // strace names O_EXCL by its number where its table for this call lacks it.
    char excl[16];
    // Gives 0x80 on x86, for example; the value differs between architectures, so it is formatted
    // from the constant.
    std::snprintf(excl, sizeof excl, "%#x", O_EXCL);
    bool named = calls.find("delete_module(\"usb_storage\", O_NONBLOCK|O_EXCL) = 0 (INJECTED)") != std::string::npos;
    bool numbered = calls.find("delete_module(\"usb_storage\", O_NONBLOCK|" + std::string(excl) + ") = 0 (INJECTED)") !=
        std::string::npos;
    EXPECT_TRUE(named || numbered) << calls;

    r = traced("delete_module", "error=EFAULT", {"rmmod", "-a"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
}

TEST(Lsmod, TheHeaderThenTheKernelsList)
{
    KXT_REQUIRE_SANDBOX();
    SKIP_WHERE_PROC_IS_NEEDED();
    kxt::TempDir dir;
    std::string list = dir.file("modules",
                                "usb_storage 45056 0 - Live 0x0000000000000000\n"
                                "vfat 20480 1 - Live 0x0000000000000000\n");
    kxt::SandboxSpec spec;
    // The tmpfs hides the real /proc, so that lsmod's output depends on the bound list alone.
    spec.tmpfs = {"/proc"};
    spec.binds = {{list, "/proc/modules"}};
    // Arguments are ignored.
    auto r = kxt::sandbox_exec(spec, {kxt::link("lsmod"), "-x", "y"});
    ASSERT_EQ(r.refused, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Module                  Size  Used by\n" + kxt::read_file(list));
    EXPECT_EQ(r.err, "");
}

TEST(Lsmod, WithoutTheListTheHeaderComesFirst)
{
    // This machine's own list, or the lack of it.
    kxt::Result r = kxt::run("lsmod");
    const std::string header = "Module                  Size  Used by\n";
    if (access("/proc/modules", R_OK) == 0) {
        EXPECT_EQ(r.status, 0);
        // The modules loaded here are unknown, so only the start of the output is compared.
        EXPECT_EQ(r.out.substr(0, header.size()), header);
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_EQ(r.status, 1);
        // The header is there although the list could not be opened, so it is printed first, and a
        // failure shows only in the status and on stderr.
        EXPECT_EQ(r.out, header);
        EXPECT_EQ(r.err, "lsmod: /proc/modules: No such file or directory\n");
    }
}

} // namespace
