// System logging: the shared-memory log ring, the syslog name tables and
// the pieces of syslogd that its neighbours and the tests reach.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// ---- the log ring -----------------------------------------------------------

// One key for the segment and for its two-semaphore set.
constexpr key_t log_ring_key = 0x414E4547;

// The segment starts with this header; the data follow at once and a zero
// word ends the segment. Native byte order: reader and writer share a host.
struct log_ring {
    int32_t size; // data bytes: segment size - 16
    int32_t head; // data offset of the oldest record
    int32_t tail; // data offset where the next record goes
};
static_assert(sizeof(log_ring) == 12);
static_assert(offsetof(log_ring, size) == 0);
static_assert(offsetof(log_ring, head) == 4);
static_assert(offsetof(log_ring, tail) == 8);

inline char* log_ring_data(log_ring* ring) { return reinterpret_cast<char*>(ring) + sizeof(log_ring); }
inline const char* log_ring_data(const log_ring* ring)
{
    return reinterpret_cast<const char*>(ring) + sizeof(log_ring);
}

// Semaphore numbers of the set.
constexpr int log_ring_sem_readers = 0;
constexpr int log_ring_sem_writer = 1;

// What storing one record did besides storing it.
enum class ring_store_result {
    stored,
    lost_head,  // no terminator after the new record: head restarts at 0
    reset_ring, // wrapping record found no terminator: ring emptied, text not stored
};

// Stores text (l bytes with its NUL, l at most size - 2) as one record in
// data[0..size), moving head past every record it overwrites in part; a
// record it does not touch stays readable. data[size] is the zero byte after
// the data. head and tail are the caller's own copies; nothing here reads
// the shared header.
ring_store_result ring_store(char* data, int32_t size, int32_t& head, int32_t& tail, const char* text, int32_t l);

// Copies the records from position *pos up to tail into out (their texts one
// after another, without their NULs) and moves *pos to tail. Every value may
// come from a hostile segment: the walk stays inside data[0..size] and ends
// after at most one lap. out must hold size + 1 bytes; returns bytes copied.
size_t ring_collect(const char* data, int32_t size, int32_t tail, int32_t* pos, char* out);

// syslogd's writer routines.
extern int32_t syslogd_ring_size;
void ipcsyslog_init();
void circ_message(const char* text);
void ipcsyslog_cleanup();
bool syslogd_ring_attached();

// ---- syslog names -------------------------------------------------------------

struct syslog_code_entry {
    const char* name;
    int32_t value;
};

extern const syslog_code_entry facilitynames[];
extern const syslog_code_entry prioritynames[];

// By name (a leading digit reads a number), or -1.
int syslog_code_lookup(const char* name, const syslog_code_entry* table);
// The first row with this value, or null.
const char* syslog_code_name(int value, const syslog_code_entry* table);

// ---- syslogd ----------------------------------------------------------------

// Reads the options and settles what they set (levels, outputs, the remote
// host, the host name): the first steps of syslogd's start. Its flags.
unsigned long syslogd_settings_from(int argc, char** argv);
// The work of one received datagram: buf[0..n) with a zero byte after it.
void syslogd_handle_datagram(char* buf, int n);
// Names, filters, stamps and writes one message; text is cut in place.
void syslogd_log_message(int pri, char* text);
// Where a ring line goes once formatted: circ_message, or a test's store.
extern void (*syslogd_ring_store)(const char* line);

// ---- klogd --------------------------------------------------------------------

// Hands each complete line of buf[0..n) to emit with its "<digits>" prefix
// taken as the priority (info without one); a partial last line is dropped.
void klogd_split_lines(char* buf, int n, void (*emit)(int priority, const char* text));
