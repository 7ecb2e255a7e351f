// The shared-memory log ring: the record store, the reader's walk and
// syslogd's writer side (creation, locked stores, removal).
#include "logging.h"

#include "kx.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

namespace {

// First NUL in data[from, to), or -1.
int32_t find_terminator(const char* data, int32_t from, int32_t to)
{
    if (from >= to)
        return -1;
    const void* z = memchr(data + from, '\0', static_cast<size_t>(to - from));
    return z ? static_cast<int32_t>(static_cast<const char*>(z) - data) : -1;
}

// Where the record holding offset from ends, searching no further than
// tail: a record that reaches the data's last byte (its NUL there, or its
// last character there and its NUL in the zero word after the data) goes on
// at offset 0, and its end is the end of that second piece. -1 when none.
int32_t record_end(const char* data, int32_t size, int32_t from, int32_t tail)
{
    int32_t z = find_terminator(data, from, size + 1);
    if (z < size - 1)
        return z;
    return find_terminator(data, 0, tail);
}

} // namespace

ring_store_result ring_store(char* data, int32_t size, int32_t& head, int32_t& tail, const char* text, int32_t l)
{
    if (tail + l < size) {
        auto result = ring_store_result::stored;
        if (tail < head && head <= tail + l) {
            // A record reaching tail + l is gone whole, its piece at offset 0
            // too; one that starts there goes as well, or head would meet the
            // new tail and the ring would read as empty.
            int32_t z = record_end(data, size, tail + l, tail);
            if (z < 0) {
                head = 0;
                result = ring_store_result::lost_head;
            } else {
                head = z + 1;
            }
        }
        memcpy(data + tail, text, static_cast<size_t>(l));
        tail += l;
        return result;
    }
    int32_t k = tail + l - size;
    int32_t z = find_terminator(data, k, tail);
    if (z < 0) {
        head = 0;
        tail = 0;
        return ring_store_result::reset_ring;
    }
    int32_t first = size - tail - 1;
    if (z == k) {
        // The new record would end just before the oldest survivor, and a
        // tail on head reads as an empty ring. Its first piece then takes
        // the data's last byte too and ends in the zero word after the
        // data, which leaves a byte free before the survivor.
        if (k > 0) {
            head = k + 1;
            memcpy(data + tail, text, static_cast<size_t>(first + 1));
            data[size] = '\0';
            memcpy(data, text + first + 1, static_cast<size_t>(l - first - 1));
            tail = k;
            return ring_store_result::stored;
        }
        // Ending exactly at the last byte leaves nothing to spare: the
        // record after it goes too.
        z = find_terminator(data, 1, tail);
        if (z < 0) {
            head = 0;
            tail = 0;
            return ring_store_result::reset_ring;
        }
    }
    head = z + 1;
    memcpy(data + tail, text, static_cast<size_t>(first));
    data[size - 1] = '\0';
    memcpy(data, text + first, static_cast<size_t>(l - first));
    tail = k + 1;
    return ring_store_result::stored;
}

size_t ring_collect(const char* data, int32_t size, int32_t tail, int32_t* pos, char* out)
{
    if (size <= 0)
        return 0;
    int32_t i = *pos;
    if (i < 0 || i > size)
        i = 0;
    size_t copied = 0;
    // Bytes walked, records and their terminators: one lap at most, however
    // head, tail and the data were left.
    size_t budget = static_cast<size_t>(size) + 1;
    while (i != tail && budget > 0) {
        // data[size] is the zero word after the data: a record there is empty.
        size_t room = static_cast<size_t>(size - i) + 1;
        size_t len = strnlen(data + i, room);
        if (len > budget)
            len = budget;
        memcpy(out + copied, data + i, len);
        copied += len;
        budget -= len;
        if (budget == 0) {
            i = tail;
            break;
        }
        --budget;
        i += static_cast<int32_t>(len) + 1;
        if (i >= size)
            i = 0;
    }
    *pos = i;
    return copied;
}

// ---- the writer (syslogd -C) -------------------------------------------------

int32_t syslogd_ring_size = 16384;

namespace {

int syslogd_shmid = -1;
int syslogd_semid = -1;
log_ring* syslogd_ring = nullptr;
// The writer's own view of the header: values read back from a segment that
// others can attach are never trusted.
int32_t ring_size;
int32_t ring_head;
int32_t ring_tail;
// After one wait for the lock ran out, later lines only try it, so a reader
// that sits on the lock costs the daemon one wait and no more.
bool ring_lock_starved = false;

constexpr timespec ring_lock_wait = {0, 200 * 1000 * 1000};

sembuf SMwdn[3] = {{log_ring_sem_readers, 0, 0}, {log_ring_sem_writer, 0, 0}, {log_ring_sem_writer, +1, 0}};
sembuf SMwup[1] = {{log_ring_sem_writer, -1, IPC_NOWAIT}};

void publish_header()
{
    syslogd_ring->size = ring_size;
    syslogd_ring->head = ring_head;
    syslogd_ring->tail = ring_tail;
}

} // namespace

bool syslogd_ring_attached() { return syslogd_ring != nullptr; }

void ipcsyslog_init()
{
    if (syslogd_ring) {
        printf("Buffer already allocated just grab the semaphore?\n");
        return;
    }
    // Readable by all, writable by the daemon alone; a segment left behind by
    // an earlier run is taken over and brought to the same mode.
    syslogd_shmid = shmget(log_ring_key, static_cast<size_t>(syslogd_ring_size), IPC_CREAT | IPC_EXCL | 0644);
    if (syslogd_shmid == -1 && errno == EEXIST) {
        syslogd_shmid = shmget(log_ring_key, static_cast<size_t>(syslogd_ring_size), 0);
        shmid_ds ds;
        if (syslogd_shmid != -1 && shmctl(syslogd_shmid, IPC_STAT, &ds) == 0) {
            ds.shm_perm.mode = 0644;
            shmctl(syslogd_shmid, IPC_SET, &ds);
        }
    }
    if (syslogd_shmid == -1)
        kx_perror_msg_and_die("shmget");
    printf("get share memory success.\n");

    void* addr = shmat(syslogd_shmid, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1))
        kx_perror_msg_and_die("shmat");
    syslogd_ring = static_cast<log_ring*>(addr);
    printf("atttach share memary succeed. addr:%d.\n", static_cast<int>(reinterpret_cast<intptr_t>(addr)));

    ring_size = syslogd_ring_size - 16;
    ring_head = 0;
    ring_tail = 0;
    publish_header();
    memset(log_ring_data(syslogd_ring) + ring_size, 0, 4);

    syslogd_semid = semget(log_ring_key, 2, IPC_CREAT | IPC_EXCL | 0777);
    if (syslogd_semid == -1) {
        if (errno != EEXIST)
            kx_perror_msg_and_die("semget");
        syslogd_semid = semget(log_ring_key, 2, 0);
        if (syslogd_semid == -1)
            kx_perror_msg_and_die("semget");
        // A writer that died inside the ring left its mark set: start clean.
        unsigned short zero[2] = {0, 0};
        if (semctl(syslogd_semid, 0, SETALL, zero) == -1)
            kx_perror_msg_and_die("semget");
    }
    printf("allocated share memory \r\n");
}

void circ_message(const char* text)
{
    if (!syslogd_ring)
        return;
    int32_t l = static_cast<int32_t>(strlen(text)) + 1;
    if (l > ring_size - 2)
        return;

    sembuf ops[3];
    memcpy(ops, SMwdn, sizeof ops);
    int rc;
    if (ring_lock_starved) {
        for (auto& op : ops)
            op.sem_flg |= IPC_NOWAIT;
        do
            rc = semop(syslogd_semid, ops, 3);
        while (rc == -1 && errno == EINTR);
    } else {
        do
            rc = semtimedop(syslogd_semid, ops, 3, &ring_lock_wait);
        while (rc == -1 && errno == EINTR);
    }
    if (rc == -1) {
        if (errno != EAGAIN)
            kx_perror_msg_and_die("semop[SMwdn]");
        ring_lock_starved = true;
        return;
    }
    ring_lock_starved = false;

    switch (ring_store(log_ring_data(syslogd_ring), ring_size, ring_head, ring_tail, text, l)) {
    case ring_store_result::stored:
        break;
    case ring_store_result::lost_head:
        printf("Weird! Can't find the terminator token??? \n");
        break;
    case ring_store_result::reset_ring:
        printf("Weird! Can't find the terminator token from the beginning??? \n");
        break;
    }
    publish_header();

    if (semop(syslogd_semid, SMwup, 1) == -1)
        kx_perror_msg_and_die("semop[SMwup]");
}

void ipcsyslog_cleanup()
{
    printf("Exiting Syslogd!\n");
    if (syslogd_shmid != -1) {
        if (syslogd_ring)
            shmdt(syslogd_ring);
        syslogd_ring = nullptr;
        shmctl(syslogd_shmid, IPC_RMID, nullptr);
        syslogd_shmid = -1;
    }
    if (syslogd_semid != -1) {
        semctl(syslogd_semid, 0, IPC_RMID);
        syslogd_semid = -1;
    }
}
