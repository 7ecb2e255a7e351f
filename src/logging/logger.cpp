// logger: writes its arguments, or each line of standard input, to the
// system log.
#include "applets.h"
#include "kx.h"
#include "logging.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr int tag_size = 128;
constexpr int message_max = 1023;

// "facility.level", or a level alone for facility user.
int parse_priority(const char* text)
{
    int facility = LOG_USER;
    const char* level = text;
    if (const char* dot = strchr(text, '.')) {
        char* name = kx_xstrndup(text, static_cast<int>(dot - text));
        facility = syslog_code_lookup(name, facilitynames);
        if (facility < 0)
            kx_error_msg_and_die("unknown facility name: %s", name);
        free(name);
        level = dot + 1;
    }
    int code = syslog_code_lookup(level, prioritynames);
    if (code < 0)
        kx_error_msg_and_die("unknown priority name: %s", text);
    // Each half is masked to its own bits before they are joined: facility 24 with level 3 gives
    // 27.
    return (code & LOG_PRIMASK) | (facility & LOG_FACMASK);
}

void log_standard_input(int priority)
{
    char message[message_max + 1];
    int len = 0;
    for (;;) {
        int c = getc(stdin);
        // Blank lines are skipped, and a last line without a newline is still logged. As this test
        // precedes the length test, a line of exactly 1023 characters goes out whole.
        if (c == EOF || c == '\n') {
            if (len > 0) {
                message[len] = '\0';
                syslog(priority, "%s", message);
            }
            len = 0;
            if (c == EOF)
                return;
            continue;
        }
        if (len == message_max) {
            // The character that does not fit is dropped with the cut.
            message[len] = '\0';
            // A line of 1030 characters becomes two messages: the first 1023 characters, then the
            // 6 after the dropped one.
            syslog(priority, "%s", message);
            len = 0;
            continue;
        }
        message[len++] = static_cast<char>(c);
    }
}

} // namespace

int logger_main(int argc, char** argv)
{
    char tag[tag_size];
    // The default tag is the effective user's name, or the uid in digits when it has no name; -t
    // replaces it below.
    my_getpwuid(tag, geteuid(), sizeof tag);

    char* priority_arg = nullptr;
    char* tag_arg = nullptr;
    unsigned long opts = kx_getopt_ulflags(argc, argv, "p:st:", &priority_arg, &tag_arg);
    int priority = LOG_USER | LOG_NOTICE;
    if (opts & 1)
        priority = parse_priority(priority_arg);
    int options = (opts & 2) ? LOG_PERROR : 0;
    if (opts & 4)
        safe_strncpy(tag, tag_arg, sizeof tag);

    // openlog may keep the pointer rather than a copy, so tag has to stay alive and unchanged
    // until closelog.
    openlog(tag, options, 0);
    if (optind >= argc) {
        log_standard_input(priority);
    } else {
        size_t length = 0;
        char* message = nullptr;
        for (int i = optind; i < argc; ++i) {
            size_t word = strlen(argv[i]);
            // The 2 covers a joining space and the NUL. length leaves the NUL out, so the next
            // space overwrites it: "a" and "bc" need 1 + 2 + 2 = 5 bytes for "a bc". Empty leading
            // arguments add no space, since length is still 0.
            message = static_cast<char*>(xrealloc(message, length + word + 2));
            if (length)
                message[length++] = ' ';
            memcpy(message + length, argv[i], word + 1);
            length += word;
        }
        syslog(priority, "%s", message);
        free(message);
    }
    closelog();
    return 0;
}
