// The one shape of every message, and the exit of the dying forms.
#include "kx.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <netdb.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using ::testing::ExitedWithCode;

namespace {

// Runs `body` in a child with standard output and error on one pipe, so the
// order of the two streams is seen as a terminal would see it.
std::string merged_output(void (*body)())
{
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        dup2(p[1], 2);
        close(p[0]);
        body();
        std::fflush(nullptr);
        _exit(0);
    }
    close(p[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int st;
    waitpid(pid, &st, 0);
    return out;
}

} // namespace

TEST(Messages, PendingOutputComesFirstAndTheShapeIsNameColonText)
{
    EXPECT_EQ(merged_output([] {
                  kx_applet_name = "ls";
                  std::printf("pending ");
                  kx_error_msg("%s: is a directory", "x");
              }),
              "pending ls: x: is a directory\n");
}

TEST(Messages, PerrorSeparatorFollowsTheFormatNotTheText)
{
    struct Case {
        void (*body)();
        const char* expected;
    } cases[] = {
        // errno is taken before the flush of pending output can change it.
        {[] {
             kx_applet_name = "ls";
             errno = ENOENT;
             kx_perror_msg("");
         },
         "ls: No such file or directory\n"},
        {[] {
             kx_applet_name = "ls";
             errno = ENOENT;
             kx_perror_msg("%s", "");
         },
         "ls: : No such file or directory\n"},
        {[] {
             kx_applet_name = "ls";
             errno = EACCES;
             kx_perror_msg("%s", "f");
         },
         "ls: f: Permission denied\n"},
        {[] {
             kx_applet_name = "ls";
             errno = 0;
             kx_perror_msg("z");
         },
         "ls: z: Success\n"},
        {[] {
             kx_applet_name = "[";
             errno = EPERM;
             kx_perror_msg(nullptr);
         },
         "[: Operation not permitted\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(merged_output(c.body), c.expected);
}

TEST(Messages, HerrorUsesTheResolversText)
{
    EXPECT_EQ(merged_output([] {
                  kx_applet_name = "ping";
                  h_errno = HOST_NOT_FOUND;
                  kx_herror_msg("%s", "nosuch");
              }),
              "ping: nosuch: Unknown host\n");
    EXPECT_EQ(merged_output([] {
                  kx_applet_name = "ping";
                  h_errno = TRY_AGAIN;
                  kx_herror_msg("");
              }),
              "ping: Host name lookup failure\n");
}

TEST(Messages, DyingFormsEndWithTheDefaultStatus)
{
    const char* saved = kx_applet_name;
    kx_applet_name = "df";
    EXPECT_EXIT(kx_error_msg_and_die("gone %d", 1), ExitedWithCode(1), "^df: gone 1\n$");
    errno = ENOSPC;
    EXPECT_EXIT(kx_perror_msg_and_die("%s", "out"), ExitedWithCode(1), "^df: out: No space left on device\n$");
    h_errno = HOST_NOT_FOUND;
    EXPECT_EXIT(kx_herror_msg_and_die("h"), ExitedWithCode(1), "^df: h: Unknown host\n$");
    kx_applet_name = saved; // the later tests' name
}

// The usage ends with 1 even where the dying forms would use another status;
// without a hook it prints nothing.
TEST(Messages, UsageEndsWithOneWhateverTheDefaultStatus)
{
    EXPECT_EXIT((kx_default_error_retval = 7, kx_show_usage()), ExitedWithCode(1), "^usage\n$");
    EXPECT_EXIT((kx_default_error_retval = 7, kx_error_msg_and_die("x")), ExitedWithCode(7), "^kx: x\n$");
    EXPECT_EXIT((kx_usage_hook = nullptr, kx_show_usage()), ExitedWithCode(1), "^$");
}
