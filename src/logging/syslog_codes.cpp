// The syslog facility and level names, shared by syslogd and logger.
#include "logging.h"

#include <cstdlib>
#include <strings.h>

// Each value is a facility number already shifted left by three bits, so it can be combined with a
// level: local0 is 16 * 8 = 0x80. The entry with a null name ends the table, and both searches
// below stop on it.
const syslog_code_entry facilitynames[] = {
    {"auth", 0x20},   {"authpriv", 0x50}, {"cron", 0x48},   {"daemon", 0x18}, {"ftp", 0x58},      {"kern", 0x00},
    {"lpr", 0x30},    {"mail", 0x10},     {"mark", 0xc0},   {"news", 0x38},   {"security", 0x20}, {"syslog", 0x28},
    {"user", 0x08},   {"uucp", 0x40},     {"local0", 0x80}, {"local1", 0x88}, {"local2", 0x90},   {"local3", 0x98},
    {"local4", 0xa0}, {"local5", 0xa8},   {"local6", 0xb0}, {"local7", 0xb8}, {nullptr, -1},
};

const syslog_code_entry prioritynames[] = {
    {"alert", 1},   {"crit", 2},   {"debug", 7}, {"emerg", 0}, {"err", 3},     {"error", 3},  {"info", 6},
    {"none", 0x10}, {"notice", 5}, {"panic", 0}, {"warn", 4},  {"warning", 4}, {nullptr, -1},
};

// A leading digit bypasses the table, so "3" gives 3 with no range check; an unknown name gives
// -1.
int syslog_code_lookup(const char* name, const syslog_code_entry* table)
{
    if (*name >= '0' && *name <= '9')
        return atoi(name);
    for (; table->name; ++table)
        if (strcasecmp(name, table->name) == 0)
            return table->value;
    return -1;
}

// The first match wins, so table order picks among synonyms: 4 gives "warn", not "warning".
const char* syslog_code_name(int value, const syslog_code_entry* table)
{
    for (; table->name; ++table)
        if (table->value == value)
            return table->name;
    return nullptr;
}
