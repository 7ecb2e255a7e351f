// Passwords against throw-away accounts, identity changes, the login
// environment, starting the shell, and names of numeric ids.
#include "harness.h"
#include "helper.h"
#include "kx.h"
#include "sandbox.h"

#include <algorithm>
#include <crypt.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace {

std::string yescrypt(const char* password)
{
    // With no random bytes given, crypt_gensalt takes them from the system. The salt and the hash
    // therefore differ from run to run, which is why the account files are written by the
    // constructor and not kept as fixed texts.
    const char* setting = crypt_gensalt("$y$", 0, nullptr, 0);
    EXPECT_NE(setting, nullptr);
    const char* hash = crypt(password, setting);
    return hash ? hash : "";
}

// Throw-away accounts bound over the real databases in a private mount
// namespace.
struct Accounts {
    kxt::TempDir dir;
    kxt::SandboxSpec spec;
    Accounts()
    {
        std::string hash = yescrypt("secret");
        // The password field takes its different forms here: x sends the check to the shadow file,
        // a hash is used directly, and an empty field needs no password. The user noshadow has an
        // x but no row in the shadow file, for the test of that failure.
        std::string passwd = dir.file("passwd",
                                      "root:x:0:0:root:/root:/bin/sh\n"
                                      "shadowed:x:4321:4321::/home/shadowed:/bin/sh\n"
                                      "direct:" +
                                          hash +
                                          ":4322:4322::/:/bin/sh\n"
                                          "empty::4323:4323::/:/bin/sh\n"
                                          "emptyshadow:x:4324:4324::/:/bin/sh\n"
                                          "noshadow:x:4325:4325::/:/bin/sh\n"
                                          "locked:x:4326:4326::/:/bin/sh\n"
                                          "star:*:4327:4327::/:/bin/sh\n"
                                          "plain:x:4328:4328::/:/bin/sh\n");
        // The locked row holds the right hash behind a '!', so even the correct password must be
        // denied. The star and plain rows hold texts that cannot be a hash.
        std::string shadow = dir.file("shadow",
                                      "shadowed:" + hash +
                                          ":19000:0:99999:7:::\n"
                                          "emptyshadow::19000:0:99999:7:::\n"
                                          "locked:!" +
                                          hash +
                                          ":19000:0:99999:7:::\n"
                                          "star:*:19000:0:99999:7:::\n"
                                          "plain:plaintext:19000:0:99999:7:::\n");
        // The user shadowed has 4321 as its own group and is a member of 5000 too; the identity
        // test expects exactly these two.
        std::string group = dir.file("group", "root:x:0:\nshadowed:x:4321:\nextra:x:5000:shadowed,other\n");
        // The spec refers to the files by path, so the object has to stay alive while a sandbox
        // uses it.
        spec.binds = {{passwd, "/etc/passwd"}, {shadow, "/etc/shadow"}, {group, "/etc/group"}};
        spec.files_only = true;
    }
};

// The password typed on standard input, line by line as a reader takes it.
void feed(const char* line)
{
    // This replaces standard input of the calling process, so it is meant for the sandbox child.
    // The text is short enough for the pipe's buffer and can be written before anyone reads.
    int fds[2];
    if (pipe(fds) != 0)
        _exit(97);
    ssize_t ignored = write(fds[1], line, std::strlen(line));
    (void)ignored;
    // With the last write end closed the reader meets the end of input after the text, or at once
    // when the text is empty, instead of waiting forever.
    close(fds[1]);
    dup2(fds[0], 0);
    close(fds[0]);
}

TEST(CorrectPassword, ThrowAwayAccounts)
{
    KXT_REQUIRE_SANDBOX();
    // Accounts with an empty password are let in without a prompt, so their output is the bare 1.
    // For the others the prompt comes first, and an end of input in place of a line counts as a
    // denial.
    struct {
        const char* user;
        const char* typed;
        const char* out; // the prompt when asked, then the result
    } cases[] = {
        {"shadowed", "secret\n", "Password: \n1"},
        {"shadowed", "secret2\n", "Password: \n0"},
        {"shadowed", "", "Password: \n0"},
        {"direct", "secret\n", "Password: \n1"},
        {"direct", "Secret\n", "Password: \n0"},
        {"empty", "", "1"},
        {"emptyshadow", "", "1"},
        {"locked", "secret\n", "Password: \n0"},
        // A stored text that is no hash: crypt fails, which is a denial.
        {"star", "*\n", "Password: \n0"},
        {"plain", "plaintext\n", "Password: \n0"},
    };
    // One set of accounts serves all cases, so the hash is computed once, while every case runs in
    // a child of its own.
    Accounts acc;
    for (const auto& c : cases) {
        auto r = kxt::sandbox_call(acc.spec, [&] {
            struct passwd* pw = getpwnam(c.user);
            // Status 98 means that the account was not found, which would be a failure of the
            // fixture and not of the check.
            if (!pw)
                return 98;
            feed(c.typed);
            int ok = correct_password(pw);
            std::printf("%d", ok);
            return 0;
        });
        ASSERT_EQ(r.refused, "");
        EXPECT_EQ(r.status, 0) << c.user << r.err;
        EXPECT_EQ(r.out, c.out) << c.user << " typed " << c.typed;
        // A failed hash must be denied silently; a message would tell more than the 0.
        EXPECT_EQ(r.err, "") << c.user;
    }
}

TEST(CorrectPassword, MissingShadowEntryEndsTheProcess)
{
    KXT_REQUIRE_SANDBOX();
    Accounts acc;
    auto r = kxt::sandbox_call(acc.spec, [] {
        struct passwd* pw = getpwnam("noshadow");
        if (!pw)
            return 98;
        // The call must not come back: returning would lead to status 0, and 1 is expected.
        correct_password(pw);
        return 0;
    });
    ASSERT_EQ(r.refused, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kx: no valid shadow password\n");
}

TEST(CorrectPassword, TypedTextIsClearedAfterTheCheck)
{
    KXT_REQUIRE_SANDBOX();
    Accounts acc;
    auto r = kxt::sandbox_call(acc.spec, [] {
        // This first reading serves to learn the address of the buffer. It works because
        // correct_password reads through the same static buffer later in the same process.
        feed("probe\n");
        char* buffer = kx_askpass(0, ""); // the reader's own buffer
        struct passwd* pw = getpwnam("shadowed");
        if (!buffer || !pw)
            return 98;
        // Text after a carriage return is cleared with the rest.
        feed("secret\rtail\n");
        // The answer must be 1, so the text before the carriage return is taken as the whole
        // password.
        int ok = correct_password(pw);
        // The scan goes over 256 bytes and not just to the first NUL, because the tail lies beyond
        // the terminator that replaces the carriage return. Status 11 means accepted but not
        // cleared, 10 denied and not cleared, and 1 is the wanted result.
        for (int i = 0; i < 256; ++i)
            if (buffer[i])
                return 10 + ok;
        return ok;
    });
    ASSERT_EQ(r.refused, "");
    EXPECT_EQ(r.status, 1) << r.err;
}

TEST(ChangeIdentity, RootBecomesAnUnprivilegedUserWithItsGroups)
{
    KXT_REQUIRE_SANDBOX();
    Accounts acc;
    auto r = kxt::sandbox_call(acc.spec, [] {
        struct passwd* pw = getpwnam("shadowed");
        if (!pw)
            return 98;
        // The process must still be root here, since setting groups and changing to another user
        // need privilege.
        change_identity(pw);
        gid_t groups[16];
        int n = getgroups(16, groups);
        // Real and effective ids are both printed, because a real id left at root would allow a
        // way back.
        std::printf("%d %d %d %d:", (int)getuid(), (int)geteuid(), (int)getgid(), (int)getegid());
        for (int i = 0; i < n; ++i)
            std::printf(" %d", (int)groups[i]);
        // No way back.
        struct passwd* root = getpwnam("root");
        // change_identity_e2str returns its error as text, where change_identity prints it and
        // ends the process. Calling it first lets both forms be checked in one child.
        std::printf("|%s\n", root ? change_identity_e2str(root) : "?");
        // This ends the child with status 1. Setting the groups is the step that fails, as the
        // user no longer has the privilege for it.
        change_identity(root);
        return 0;
    });
    ASSERT_EQ(r.refused, "");
    EXPECT_EQ(r.out, "4321 4321 4321 4321: 4321 5000|cannot set groups\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kx: cannot set groups: Operation not permitted\n");
}

// Runs fn in a child of its own and returns what it printed.
template <typename F> kxt::SandboxResult in_child(F fn)
{
    kxt::SandboxSpec spec;
    // Callers ask for the sandbox before they come here; this covers a host without one by giving
    // an empty result.
    if (!kxt::sandbox_supported())
        return {};
    return kxt::sandbox_call(spec, fn);
}

std::string environment()
{
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e)
        vars.push_back(*e);
    // Sorting makes the text independent of the order in which the variables were set.
    std::sort(vars.begin(), vars.end());
    std::string all;
    for (const auto& v : vars)
        all += v + ";";
    return all;
}

TEST(SetupEnvironment, LoginShellGetsAFreshEnvironmentWithTerm)
{
    KXT_REQUIRE_SANDBOX();
    kxt::TempDir home;
    // The uid decides the PATH, as root's has the sbin directories as well. A home that cannot be
    // entered gives a warning and leaves the shell in "/", while HOME keeps the name from the
    // account. A TERM that was not set is not invented.
    struct {
        uid_t uid;
        const char* home;
        const char* term;
        std::string out;
        std::string err;
    } cases[] = {
        {4321, home.path().c_str(), "vt102",
         home.path() + "|HOME=" + home.path() + ";LOGNAME=user;PATH=/bin:/usr/bin;SHELL=/bin/xsh;TERM=vt102;USER=user;",
         ""},
        {0, "/nonexistent", nullptr,
         "/|HOME=/nonexistent;LOGNAME=user;PATH=/usr/sbin:/bin:/usr/bin:/sbin;SHELL=/bin/xsh;USER=user;",
         "warning: cannot change to home directory\n"},
    };
    for (const auto& c : cases) {
        auto r = in_child([&] {
            clearenv();
            // The variable must be missing from the result, which shows that the old environment
            // was dropped and not just added to.
            setenv("JUNK", "x", 1);
            if (c.term) {
                // A value of its own that clearing the environment may free.
                std::string assignment = std::string("TERM=") + c.term;
                // putenv keeps the pointer itself, so the text needs memory that outlives the
                // local string.
                putenv(strdup(assignment.c_str()));
            }
            // The rest of the record stays zero, so setup_environment may depend on no field but
            // the name, the home and the uid in this mode.
            struct passwd pw { };
            pw.pw_name = const_cast<char*>("user");
            pw.pw_dir = const_cast<char*>(c.home);
            pw.pw_uid = c.uid;
            setup_environment("/bin/xsh", 1, 1, &pw);
            char cwd[4096];
            std::printf("%s|%s", getcwd(cwd, sizeof cwd), environment().c_str());
            return 0;
        });
        ASSERT_EQ(r.refused, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(SetupEnvironment, WithoutLoginShellOnlyWhenAsked)
{
    KXT_REQUIRE_SANDBOX();
    // Root gets HOME and SHELL but keeps USER and LOGNAME unset, another user gets all four, and
    // without the change flag nothing is touched. KEEP survives in each case, unlike under a login
    // shell.
    struct {
        uid_t uid;
        int change;
        std::string out;
    } cases[] = {
        {4321, 1, "HOME=/h;KEEP=1;LOGNAME=user;SHELL=/bin/xsh;USER=user;"},
        {0, 1, "HOME=/h;KEEP=1;SHELL=/bin/xsh;"},
        {4321, 0, "KEEP=1;"},
    };
    for (const auto& c : cases) {
        auto r = in_child([&] {
            clearenv();
            setenv("KEEP", "1", 1);
            struct passwd pw { };
            pw.pw_name = const_cast<char*>("user");
            pw.pw_dir = const_cast<char*>("/h");
            pw.pw_uid = c.uid;
            setup_environment("/bin/xsh", 0, c.change, &pw);
            std::printf("%s", environment().c_str());
            return 0;
        });
        ASSERT_EQ(r.refused, "");
        EXPECT_EQ(r.out, c.out);
    }
}

TEST(RunShell, ArgumentVectorWithAndWithoutLoginDash)
{
    KXT_REQUIRE_SANDBOX();
    std::string self = kxh::self();
    // The shell's first argument is its name without the directory, with a dash before it for a
    // login shell.
    std::string base = self.substr(self.rfind('/') + 1);
    // The null ends the list; the extra arguments follow the command if there is one.
    static const char* extra[] = {"a1", "a 2", nullptr};
    struct {
        int login;
        const char* command;
        const char** args;
        std::string out;
    } cases[] = {
        {1, nullptr, nullptr, "-" + base + "|"},        {0, nullptr, nullptr, base + "|"},
        {0, "echo hi", nullptr, base + "|-c|echo hi|"}, {1, "x", extra, "-" + base + "|-c|x|a1|a 2|"},
        {0, nullptr, extra, base + "|a1|a 2|"},
    };
    for (const auto& c : cases) {
        // run_shell does not return, as it either becomes the new program or ends the process, so
        // the lambda has no return statement and must name its type.
        auto r = in_child([&]() -> int {
            // The shell started is this test program again. The request stays in the environment
            // across the exec and makes it print its arguments, with a bar after each.
            putenv(strdup(kxh::request("argv").c_str()));
            run_shell(self.c_str(), c.login, c.command, c.args);
        });
        ASSERT_EQ(r.refused, "");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
    auto r = in_child([]() -> int { run_shell("/nonexistent/sh", 1, nullptr, nullptr); });
    // An exec that fails must end the child with status 1 instead of running on in the test's
    // code.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kx: cannot run /nonexistent/sh: No such file or directory\n");
}

TEST(Getug, NamesIdsAndBufferBounds)
{
    char buf[9];
    std::memset(buf, 'z', sizeof buf);
    EXPECT_EQ(my_getug(buf, "averylongname", 5, 9, 'u'), buf);
    // Size 9 holds eight characters and the terminator, so the name is cut after "averylon".
    EXPECT_STREQ(buf, "averylon");
    // Ids longer than the buffer are cut, never written past it.
    char guarded[12];
    std::memset(guarded, 'z', sizeof guarded);
    // Without a name the result is null, yet the number is still left in the buffer as text: the
    // first 8 of the 10 digits of 2147483647.
    EXPECT_EQ(my_getug(guarded, nullptr, 2147483647L, 9, 'u'), nullptr);
    EXPECT_STREQ(guarded, "21474836");
    // The size passed is 9 in an array of 12, so this is the first byte that must stay as it was.
    EXPECT_EQ(guarded[9], 'z');
    EXPECT_EQ(my_getug(buf, nullptr, 77, 9, 'g'), nullptr);
    EXPECT_STREQ(buf, "77");
    const char* name = "given";
    // Sizes of 0 and -1 use no buffer and hand back the given pointer itself. They differ when
    // there is no name: 0 gives null, and -1 ends the process with a message.
    EXPECT_EQ(my_getug(nullptr, name, 1, 0, 'u'), name);
    EXPECT_EQ(my_getug(nullptr, name, 1, -1, 'u'), name);
    EXPECT_EQ(my_getug(nullptr, nullptr, 1, 0, 'u'), nullptr);
    // The letter chooses the word in the message: 'g' gives gid, 'u' gives uid.
    EXPECT_EXIT(my_getug(nullptr, nullptr, 77, -1, 'g'), testing::ExitedWithCode(1), "^kx: unknown gid 77\n$");
}

TEST(Getug, PasswordDatabaseNames)
{
    KXT_REQUIRE_SANDBOX();
    Accounts acc;
    auto r = kxt::sandbox_call(acc.spec, [] {
        char buf[9];
        // "shadowed" has 8 characters and just fits into 9 with its terminator.
        const char* known = my_getpwuid(buf, 4321, 9);
        std::printf("%s,", known ? known : "null");
        const char* unknown = my_getpwuid(buf, 4000000, 9);
        std::printf("%s %s,", unknown ? unknown : "null", buf);
        // With size -1 the name comes back by pointer, so the null buffer is never written.
        known = my_getpwuid(nullptr, 0, -1);
        std::printf("%s\n", known ? known : "null");
        // The unknown id ends the child here, so status 0 is never reached. The line printed
        // before must still arrive, as leaving by exit flushes standard output.
        my_getpwuid(nullptr, 4000000, -1);
        return 0;
    });
    ASSERT_EQ(r.refused, "");
    EXPECT_EQ(r.out, "shadowed,null 4000000,root\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kx: unknown uid 4000000\n");
}

} // namespace
