// logread: prints what syslogd's shared-memory ring holds, once or as it
// grows.
#include "applets.h"
#include "kx.h"
#include "logging.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

namespace {

int logread_shmid = -1;
int logread_semid = -1;
const log_ring* logread_ring = nullptr;
volatile sig_atomic_t interrupted = 0;

sembuf SMrdn[2] = {{log_ring_sem_writer, 0, 0}, {log_ring_sem_readers, +1, SEM_UNDO}};
sembuf SMrup[1] = {{log_ring_sem_readers, -1, IPC_NOWAIT | SEM_UNDO}};

void detach()
{
    if (logread_shmid != -1 && logread_ring)
        shmdt(logread_ring);
    logread_ring = nullptr;
}

// Ends the command: SIGINT is how a follower is normally stopped.
void logread_sigint_handler(int)
{
    signal(SIGINT, SIG_IGN);
    interrupted = 1;
}

[[noreturn]] void logread_fail_exit(const char* text)
{
    kx_perror_msg("%s", text);
    detach();
    exit(1);
}

// One semop, retried after stray signals; false once SIGINT has come.
bool apply(sembuf* ops, size_t count, const char* what)
{
    for (;;) {
        if (semop(logread_semid, ops, count) == 0)
            return true;
        if (interrupted)
            return false;
        if (errno != EINTR)
            logread_fail_exit(what);
    }
}

} // namespace

int logread_main(int argc, char** argv)
{
    if (argc > 2 || (argc == 2 && strcmp(argv[1], "-f") != 0))
        kx_show_usage();
    bool follow = argc == 2;

    struct sigaction action { };
    action.sa_handler = logread_sigint_handler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);

    logread_shmid = shmget(log_ring_key, 0, 0);
    if (logread_shmid == -1)
        logread_fail_exit("Can't find circular buffer");
    void* addr = shmat(logread_shmid, nullptr, SHM_RDONLY);
    if (addr == reinterpret_cast<void*>(-1))
        logread_fail_exit("Can't get access to circular buffer from syslogd");
    logread_ring = static_cast<const log_ring*>(addr);
    logread_semid = semget(log_ring_key, 0, 0);
    if (logread_semid == -1)
        logread_fail_exit("Can't get access to semaphone(s) for circular buffer from syslogd");

    // The data size comes from the segment itself, never from its header alone.
    shmid_ds ds;
    if (shmctl(logread_shmid, IPC_STAT, &ds) == -1 || ds.shm_segsz < 2 * sizeof(log_ring))
        logread_fail_exit("Can't get access to circular buffer from syslogd");
    const int32_t room = static_cast<int32_t>(ds.shm_segsz - 16);
    const volatile log_ring* header = logread_ring;
    int32_t size = header->size;
    if (size <= 0 || size > room)
        size = room;
    const char* data = log_ring_data(logread_ring);

    int32_t pos = follow ? header->tail : header->head;
    // Records are copied out under the lock and printed after it is
    // released, so a slow terminal or a full pipe never holds up syslogd.
    char* copy = static_cast<char*>(xmalloc(static_cast<size_t>(size) + 1));
    while (!interrupted) {
        if (!apply(SMrdn, 2, "semop[SMrdn]"))
            break;
        int32_t head = header->head;
        int32_t tail = header->tail;
        if (head == tail || pos == tail) {
            if (follow) {
                if (!apply(SMrup, 1, "semop[SMrup]"))
                    break;
                sleep(1);
                continue;
            }
            printf("<empty syslog>\n");
        }
        size_t n = ring_collect(data, size, tail, &pos, copy);
        if (!apply(SMrup, 1, "semop[SMrup]"))
            break;
        fwrite(copy, 1, n, stdout);
        if (!follow)
            break;
        fflush(stdout);
    }
    free(copy);
    detach();
    return 0;
}
