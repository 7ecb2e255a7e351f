// Messages in one shape: the command's name, ": " and the text on standard
// error, with normal output flushed first.
#include "kx.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netdb.h>

// Formats diagnostics through one core, kx_verror_msg, which writes prefix and text but no
// newline. The variants around it add the newline, the errno text or the resolver's text, and the
// _and_die ones then exit. kx_applet_name is printed as it stands, so it must be set before the
// first message.
const char* kx_applet_name;
void (*kx_usage_hook)();
// Exit status of the _and_die functions; a command may change it before it fails.
int kx_default_error_retval = 1;

const char kx_msg_full_version[] = "Kestrix v1.01 (2010.09.03-00:59+0000) multi-call binary";
const char* const kx_msg_memory_exhausted = "memory exhausted";
const char* const kx_msg_invalid_date = "invalid date `%s'";
const char* const kx_msg_write_error = "Write Error";
const char* const kx_msg_can_not_create_raw_socket = "can`t create raw socket";
const char* const kx_msg_perm_denied_are_you_root = "permission denied. (are you root?)";
const char* const kx_path_nologin_file = "/etc/nologin";
const char* const kx_path_securetty_file = "/etc/securetty";
const char* const kx_path_motd_file = "/etc/motd";
const char* const kx_msg_standard_input = "standard input";
// A leading '-' in argv[0] tells a shell that it is a login shell; the path itself starts at the
// second character.
const char kx_default_login_shell[] = "-/bin/sh";
const char kx_msg_standard_output[] = "standard output";
const char kx_path_mtab_file[13] = "/proc/mounts";

void kx_verror_msg(const char* format, va_list args)
{
    // stdout may still hold buffered text; without the flush, earlier output could appear after
    // the message.
    std::fflush(stdout);
    std::fprintf(stderr, "%s: ", kx_applet_name);
    std::vfprintf(stderr, format, args);
}

void kx_error_msg(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    kx_verror_msg(format, args);
    va_end(args);
    std::putc('\n', stderr);
}

void kx_error_msg_and_die(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    kx_verror_msg(format, args);
    va_end(args);
    std::putc('\n', stderr);
    std::exit(kx_default_error_retval);
}

void kx_vperror_msg(const char* format, va_list args)
{
    // Printing may itself change errno, so the value is taken before any output.
    int saved = errno;
    if (!format)
        format = "";
    kx_verror_msg(format, args);
    // With the format "open" and ENOENT this ends the line as "open: No such file or directory";
    // an empty format drops the separator.
    std::fprintf(stderr, "%s%s\n", format[0] ? ": " : "", std::strerror(saved));
}

void kx_perror_msg(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    kx_vperror_msg(format, args);
    va_end(args);
}

void kx_perror_msg_and_die(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    kx_vperror_msg(format, args);
    va_end(args);
    std::exit(kx_default_error_retval);
}

void kx_vherror_msg(const char* format, va_list args)
{
    if (!format)
        format = "";
    kx_verror_msg(format, args);
    if (format[0])
        std::fputs(": ", stderr);
    // Given an empty prefix, herror prints just the h_errno text and a newline.
    herror("");
}

void kx_herror_msg(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    kx_vherror_msg(format, args);
    va_end(args);
}

void kx_herror_msg_and_die(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    kx_vherror_msg(format, args);
    va_end(args);
    std::exit(kx_default_error_retval);
}

void kx_show_usage()
{
    // A hook that returns still leads to the exit below, so callers may rely on never getting
    // control back.
    if (kx_usage_hook)
        kx_usage_hook();
    // Always 1, whatever kx_default_error_retval says.
    std::exit(1);
}
