// date: print a time through strftime, or set the clock from a date text.
#include "applets.h"
#include "kx.h"
#include "utils.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

namespace {

// Settles on one time, then prints it through strftime. The time starts as the current clock or a
// file's modification time. A date text, when given, overwrites fields of that broken-down base
// through one of two parsers, picked by whether the text holds ':', and mktime turns the result
// back into seconds. The time zone has to be settled before the first conversion, as base and text
// are both local time. A text that does not parse ends the program before the clock is touched.
constexpr unsigned long DATE_OPT_RFC2822 = 0x01;
constexpr unsigned long DATE_OPT_SET = 0x02;
constexpr unsigned long DATE_OPT_UTC = 0x04;
[[maybe_unused]] constexpr unsigned long DATE_OPT_DATE = 0x08; // -d only fills date_str
constexpr unsigned long DATE_OPT_REFERENCE = 0x10;

int set_realtime_clock(const timespec* when) { return clock_settime(CLOCK_REALTIME, when); }

[[noreturn]] void invalid_date(const char* text) { kx_error_msg_and_die(kx_msg_invalid_date, text); }

// The forms of a text holding ':'; each is tried on a fresh copy of the base.
enum class field { year, month, day, hour, minute, second };
struct time_form {
    const char* format;
    int count;
    field fields[6];
};
// Each longer form stands before its own prefix, because sscanf ignores trailing text: "%d:%d"
// would accept "12:30:45" and lose the seconds. On "12:30" the first form fills 2 fields, not 3,
// so the second is tried.
constexpr time_form time_forms[] = {
    {"%d:%d:%d", 3, {field::hour, field::minute, field::second}},
    {"%d:%d", 2, {field::hour, field::minute}},
    {"%d.%d-%d:%d:%d", 5, {field::month, field::day, field::hour, field::minute, field::second}},
    {"%d.%d-%d:%d", 4, {field::month, field::day, field::hour, field::minute}},
    {"%d.%d.%d-%d:%d:%d", 6, {field::year, field::month, field::day, field::hour, field::minute, field::second}},
    {"%d.%d.%d-%d:%d", 5, {field::year, field::month, field::day, field::hour, field::minute}},
};

int* field_of(struct tm* t, field f)
{
    switch (f) {
    case field::year:
        return &t->tm_year;
    case field::month:
        return &t->tm_mon;
    case field::day:
        return &t->tm_mday;
    case field::hour:
        return &t->tm_hour;
    case field::minute:
        return &t->tm_min;
    default:
        return &t->tm_sec;
    }
}

void date_conv_ftime(struct tm* tm_time, const char* text)
{
    for (const time_form& form : time_forms) {
        struct tm t = *tm_time;
        int* p[6];
        // A form with fewer than six fields leaves the rest zero, which is field::year; those
        // pointers are valid but sscanf never writes through them.
        for (int i = 0; i < 6; ++i)
            p[i] = field_of(&t, form.fields[i]);
        if (std::sscanf(text, form.format, p[0], p[1], p[2], p[3], p[4], p[5]) != form.count)
            continue;
        for (int i = 0; i < form.count; ++i) {
            if (form.fields[i] == field::month)
                t.tm_mon -= 1;
            if (form.fields[i] == field::year)
                t.tm_year -= 1900;
        }
        *tm_time = t;
        return;
    }
    invalid_date(text);
}

// MMDDhhmm[[CC]YY][.ss]
void date_conv_time(struct tm* t, const char* text)
{
    int nr = std::sscanf(text, "%2d%2d%2d%2d%d", &t->tm_mon, &t->tm_mday, &t->tm_hour, &t->tm_min, &t->tm_year);
    if (nr < 4 || nr > 5)
        invalid_date(text);
    const char* dot = std::strchr(text, '.');
    if (dot && std::sscanf(dot + 1, "%2d", &t->tm_sec) != 1)
        invalid_date(text);
    // A four-digit year such as 2024 becomes 124. With no year in the text, tm_year still holds
    // the base's offset, already below 1900, and stays as it is.
    if (t->tm_year >= 1900)
        t->tm_year -= 1900;
    t->tm_mon -= 1;
}

} // namespace

int (*date_clock_setter)(const timespec* when) = set_realtime_clock;

int date_main(int argc, char** argv)
{
    char* date_str = nullptr;
    char* filename = nullptr;
    kx_opt_complementaly = "d~ds:s~ds";
    // Both -s and -d store into date_str; only the -s bit makes the parsed time go to the clock.
    unsigned long opt = kx_getopt_ulflags(argc, argv, "Rs:ud:r:", &date_str, &date_str, &filename);
    bool set_time = opt & DATE_OPT_SET;
    if (opt & DATE_OPT_UTC) {
        // putenv keeps this very array in the environment, so it must outlive the call.
        static char utc[] = "TZ=UTC0";
        if (putenv(utc) != 0)
            kx_error_msg_and_die("%s", kx_msg_memory_exhausted);
    }
    if (opt & OPT_CONFLICT_BIT)
        kx_show_usage();

    const char* date_fmt = nullptr;
    if (optind < argc && argv[optind][0] == '+') {
        date_fmt = argv[optind] + 1;
    } else if (!date_str && optind < argc) {
        date_str = argv[optind];
        set_time = true;
    }

    time_t when;
    if (opt & DATE_OPT_REFERENCE) {
        struct stat st;
        if (stat(filename, &st) != 0)
            kx_perror_msg_and_die("File '%s' not found.\n", filename);
        when = st.st_mtime;
    } else {
        time(&when);
    }
    struct tm tm_time;
    if (!localtime_r(&when, &tm_time))
        invalid_date(date_str ? date_str : "");

    if (date_str) {
        // Fields the text leaves out come from the base date at midnight.
        tm_time.tm_sec = tm_time.tm_min = tm_time.tm_hour = 0;
        if (std::strchr(date_str, ':'))
            date_conv_ftime(&tm_time, date_str);
        else
            date_conv_time(&tm_time, date_str);
        // The base's daylight saving flag may not hold on the new date, so mktime works it out. It
        // also corrects the weekday that the default formats print.
        tm_time.tm_isdst = -1;
        when = mktime(&tm_time);
        if (when < 0)
            invalid_date(date_str);
        if (set_time) {
            timespec ts{when, 0};
            if (date_clock_setter(&ts) != 0)
                kx_perror_msg("cannot set date");
        }
    }

    if (!date_fmt) {
        if (opt & DATE_OPT_RFC2822)
            date_fmt = (opt & DATE_OPT_UTC) ? "%a, %d %b %Y %H:%M:%S GMT" : "%a, %d %b %Y %H:%M:%S %z";
        else
            date_fmt = "%a %b %e %H:%M:%S %Z %Y";
    } else if (std::strncmp(date_fmt, "%f", 2) == 0) {
        // A format starting with %f is replaced whole, giving for example 2024.03.05-07:08:09, a
        // layout time_forms can read back.
        date_fmt = "%Y.%m.%d-%H:%M:%S";
    }
    char buf[200];
    // Output that does not fit (or an empty format) prints an empty line.
    if (std::strftime(buf, sizeof buf, date_fmt, &tm_time) == 0)
        buf[0] = '\0';
    std::puts(buf);
    return utils_stdout_status(0);
}
