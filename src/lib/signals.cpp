// Signal names and numbers, both ways.
#include "kx.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <strings.h>

// The numbers are the platform's; a name it lacks has no row. The order
// decides which alias wins when a number is turned into a name.
const signal_name_entry signal_names[] = {
    {"EXIT", 0},         {"HUP", SIGHUP},   {"INT", SIGINT},       {"QUIT", SIGQUIT}, {"ILL", SIGILL},
    {"ABRT", SIGABRT},   {"FPE", SIGFPE},   {"KILL", SIGKILL},     {"SEGV", SIGSEGV}, {"PIPE", SIGPIPE},
    {"ALRM", SIGALRM},   {"TERM", SIGTERM}, {"USR1", SIGUSR1},     {"USR2", SIGUSR2}, {"CHLD", SIGCHLD},
    {"CONT", SIGCONT},   {"STOP", SIGSTOP}, {"TSTP", SIGTSTP},     {"TTIN", SIGTTIN}, {"TTOU", SIGTTOU},
    {"TRAP", SIGTRAP},
#ifdef SIGIOT
    {"IOT", SIGIOT},
#endif
#ifdef SIGEMT
    {"EMT", SIGEMT},
#endif
    {"BUS", SIGBUS},     {"SYS", SIGSYS},   {"URG", SIGURG},       {"IO", SIGIO},
#ifdef SIGPOLL
    {"POLL", SIGPOLL},
#endif
#ifdef SIGCLD
    {"CLD", SIGCLD},
#endif
    {"XCPU", SIGXCPU},   {"XFSZ", SIGXFSZ}, {"VTALRM", SIGVTALRM}, {"PROF", SIGPROF},
#ifdef SIGPWR
    {"PWR", SIGPWR},
#endif
    {"WINCH", SIGWINCH}, {nullptr, 0},
};

namespace {

// Holds every text that u_signal_names returns, so a result lasts only until the next successful
// call.
char name_buffer[16];

// The first row with the number wins: where SIGABRT and SIGIOT are equal, the answer is ABRT.
// Starting from the second row leaves EXIT out.
const signal_name_entry* row_of_number(int number, const signal_name_entry* from)
{
    for (const signal_name_entry* row = from; row->name; ++row)
        if (row->number == number)
            return row;
    return nullptr;
}

// Compares the row's address, since EXIT is no signal and takes no "SIG" prefix.
bool is_exit_row(const signal_name_entry* row) { return row == signal_names; }

const char* canonical(const signal_name_entry* row)
{
    if (is_exit_row(row))
        std::snprintf(name_buffer, sizeof name_buffer, "%s", row->name);
    else
        std::snprintf(name_buffer, sizeof name_buffer, "SIG%s", row->name);
    return name_buffer;
}

// A decimal number of 0 to 127 and nothing else, or -1.
int small_number(const char* text)
{
    int value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return -1;
        value = value * 10 + (*p - '0');
        // Checking after each digit keeps the value at 1279 or less, so a long run of digits
        // cannot overflow.
        if (value > 127)
            return -1;
    }
    return value;
}

} // namespace

// Works in three ways. A null text turns *signo into a name; a text of digits is stored in *signo
// and answered with the bare name, "15" giving "TERM"; a name sets *signo and is answered in full,
// "int" giving "SIGINT", or as a decimal number when start is negative. A nonzero start hides EXIT
// from the first and third ways. Null means no match.
const char* u_signal_names(const char* text, int* signo, int start)
{
    const signal_name_entry* first = start ? signal_names + 1 : signal_names;

    if (!text) {
        const signal_name_entry* row = row_of_number(*signo, first);
        return row ? canonical(row) : nullptr;
    }

    if (text[0] >= '0' && text[0] <= '9') {
        int number = small_number(text);
        if (number < 0)
            return nullptr;
        *signo = number;
        // Searches the whole table whatever start says, so "0" is answered with "EXIT". By now
        // *signo is set, even if no row has the number.
        const signal_name_entry* row = row_of_number(number, signal_names);
        if (!row)
            return nullptr;
        std::snprintf(name_buffer, sizeof name_buffer, "%s", row->name);
        return name_buffer;
    }

    for (const signal_name_entry* row = first; row->name; ++row) {
        // Case does not matter and the "SIG" prefix is optional, but EXIT is accepted only without
        // it.
        bool match = strcasecmp(text, row->name) == 0 ||
            (!is_exit_row(row) && strncasecmp(text, "SIG", 3) == 0 && strcasecmp(text + 3, row->name) == 0);
        if (!match)
            continue;
        *signo = row->number;
        if (start < 0) {
            std::snprintf(name_buffer, sizeof name_buffer, "%d", row->number);
            return name_buffer;
        }
        return canonical(row);
    }
    return nullptr;
}
