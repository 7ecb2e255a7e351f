// Users: checking a password, becoming the user, preparing the user's
// environment and starting the user's shell; names of numeric ids.
#include "kx.h"

#include <cerrno>
#include <crypt.h>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <syslog.h>
#include <unistd.h>

// Answers 1 to let the user in and 0 to refuse. It leaves the process through the error routine
// when the passwd entry points to the shadow file but no shadow entry is found.
int correct_password(const struct passwd* pw)
{
    const char* stored = pw->pw_passwd;
    if (stored && (std::strcmp(stored, "x") == 0 || std::strcmp(stored, "*") == 0)) {
        struct spwd* sp = getspnam(pw->pw_name);
        if (!sp)
            kx_error_msg_and_die("no valid shadow password");
        stored = sp->sp_pwdp;
    }
    // An account with no password set is accepted at once, without a prompt.
    if (!stored || !stored[0])
        return 1;

    char* typed = kx_askpass(0, "Password: ");
    if (!typed)
        return 0;
    // The stored hash also serves as the setting: crypt takes the method and salt from its start,
    // so the right password reproduces the whole stored string.
    const char* hashed = crypt(typed, stored);
    explicit_bzero(typed, std::strlen(typed));
    // A failed crypt answers null or a token beginning with '*', which no
    // stored hash may match.
    if (!hashed || hashed[0] == '*')
        return 0;
    return std::strcmp(hashed, stored) == 0;
}

// The order matters: setting the groups and the group id needs privileges that setuid gives up, so
// the user id goes last. Returns null on success, or a fixed message for the step that failed,
// with errno still set for the caller to report.
const char* change_identity_e2str(const struct passwd* pw)
{
    if (initgroups(pw->pw_name, pw->pw_gid) == -1)
        return "cannot set groups";
    endgrent();
    if (setgid(pw->pw_gid) != 0)
        return "cannot set group id";
    if (setuid(pw->pw_uid) != 0)
        return "cannot set user id";
    return nullptr;
}

void change_identity(const struct passwd* pw)
{
    if (const char* err = change_identity_e2str(pw))
        kx_perror_msg_and_die("%s", err);
}

void setenv_or_die(const char* name, const char* value)
{
    if (setenv(name, value, 1) != 0)
        kx_error_msg_and_die("%s", kx_msg_memory_exhausted);
}

// A login shell gets the home directory and an environment emptied of all but TERM and the values
// set here, whatever change_env says. Otherwise change_env replaces just a few variables, and with
// both flags zero nothing changes.
void setup_environment(const char* shell, int login_shell, int change_env, const struct passwd* pw)
{
    if (login_shell) {
        if (chdir(pw->pw_dir) != 0) {
            if (chdir("/") != 0) {
                syslog(LOG_WARNING, "unable to cd to %s' for user %s'\n", pw->pw_dir, pw->pw_name);
                kx_error_msg_and_die("cannot cd to home directory or /");
            }
            std::fputs("warning: cannot change to home directory\n", stderr);
        }
        // getenv's text does not survive clearenv: keep a copy.
        char* term = kx_xstrdup(std::getenv("TERM"));
        clearenv();
        if (term) {
            setenv_or_die("TERM", term);
            std::free(term);
        }
        setenv_or_die("HOME", pw->pw_dir);
        setenv_or_die("SHELL", shell);
        setenv_or_die("USER", pw->pw_name);
        setenv_or_die("LOGNAME", pw->pw_name);
        setenv_or_die("PATH", pw->pw_uid ? "/bin:/usr/bin" : "/usr/sbin:/bin:/usr/bin:/sbin");
    } else if (change_env) {
        setenv_or_die("HOME", pw->pw_dir);
        setenv_or_die("SHELL", shell);
        // For uid 0, USER and LOGNAME keep the values they had before the switch.
        if (pw->pw_uid) {
            setenv_or_die("USER", pw->pw_name);
            setenv_or_die("LOGNAME", pw->pw_name);
        }
    }
}

void run_shell(const char* shell, int login_shell, const char* command, const char** additional_args)
{
    size_t extra = 0;
    if (additional_args)
        while (additional_args[extra])
            ++extra;
    // The four spare slots are for the shell's name, "-c", the command and the closing null. With
    // two extra arguments and a command, all 6 are used.
    auto args = static_cast<const char**>(xmalloc(sizeof(char*) * (extra + 4)));

    char* copy = kx_xstrdup(shell);
    char* base = kx_get_last_path_component(copy);
    if (login_shell) {
        // A leading dash in argv[0], such as "-sh", is how a shell learns that it is a login
        // shell. The file to execute is still given by the untouched shell path.
        char* dashed;
        kx_xasprintf(&dashed, "-%s", base);
        base = dashed;
    }
    size_t n = 0;
    args[n++] = base;
    if (command) {
        args[n++] = "-c";
        args[n++] = command;
    }
    for (size_t i = 0; i < extra; ++i)
        args[n++] = additional_args[i];
    args[n] = nullptr;

    execv(shell, const_cast<char* const*>(args));
    kx_perror_msg_and_die("cannot run %s", shell);
}

// bufsize selects the behaviour. Above zero, the buffer receives the name, or the number when
// there is no name, and in that second case the result is null although the buffer is filled. Zero
// returns the name or null and leaves the buffer alone. Below zero, a missing name is fatal.
const char* my_getug(char* buffer, const char* name, long id, int bufsize, char kind)
{
    if (bufsize > 0) {
        if (name)
            return safe_strncpy(buffer, name, static_cast<size_t>(bufsize));
        // Bounded: ids of more digits than the buffer holds exist.
        std::snprintf(buffer, static_cast<size_t>(bufsize), "%ld", id);
        return nullptr;
    }
    if (bufsize < 0 && !name)
        kx_error_msg_and_die("unknown %cid %ld", kind, id);
    return name;
}

const char* my_getpwuid(char* buffer, long uid, int bufsize)
{
    struct passwd* pw = getpwuid(static_cast<uid_t>(uid));
    return my_getug(buffer, pw ? pw->pw_name : nullptr, uid, bufsize, 'u');
}
