// Control-daemon stand-in. It owns queue 63 and lease segment 47 as the
// device's control daemon does, and lets tests see and drive them:
//
//   ctld serve --log FILE [--apply IFACE] [--stall]
//       create the queue (0600) and the segment (16384 bytes), then log each
//       type-1 message: a REC line decoded with layout flags, ROUTE lines,
//       and a HEX line with every byte as received. SIGUSR1 toggles stall
//       (stop draining); SIGTERM removes both objects and ends.
//   ctld send BYTE [--mtype N] [--dst N] [--magic X] [--version X] [--len N]
//             [--wait-taken MS]
//       send a command (also malformed ones); --len sets the message text size.
//   ctld recreate      remove the queue and make it again
//   ctld leases [--raw] the lease segment, decoded or as hex
//
// Records are decoded in the machine's own order, so a build for the device
// decodes the device's layout.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Both keys are fixed numbers, so each subcommand, run as a process of its own, finds the same
// queue and segment without being told an id.
constexpr int QUEUE_KEY = 63;
constexpr int SHM_KEY = 47;
constexpr int SHM_SIZE = 16384;
constexpr uint32_t MAGIC = 0xbabeface;
constexpr uint32_t VERSION = 0x10;

volatile sig_atomic_t stop_flag;
volatile sig_atomic_t stall_flag;

void on_term(int) { stop_flag = 1; }
void on_usr1(int) { stall_flag = !stall_flag; }

// The copy works at any alignment and keeps the machine's byte order, so MAGIC is matched as a
// host word: on a little-endian build its bytes arrive as ce fa be ba.
uint32_t u32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

std::string dotted(const uint8_t* p)
{
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, p, text, sizeof(text));
    return text;
}

std::string hex(const uint8_t* p, size_t n)
{
    std::string out;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof(b), "%02x", p[i]);
        out += b;
    }
    return out;
}

int prefix_of(uint32_t mask_network_order)
{
    uint32_t m = ntohl(mask_network_order);
    int n = 0;
    while (m & 0x80000000u) {
        ++n;
        m <<= 1;
    }
    return n;
}

// Arguments go straight to exec with no shell between, so an interface name stays one argument.
// Waiting for the child keeps successive ip commands in order; its exit status is not looked at.
void run_ip(const std::vector<std::string>& args)
{
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>("ip"));
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp("ip", argv.data());
        _exit(127);
    }
    if (pid > 0)
        waitpid(pid, nullptr, 0);
}

// One record: its decoded line with layout flags, routes and bytes.
std::string decode(unsigned seq, long mtype, const uint8_t* text, ssize_t len)
{
    // Gathers the name of each failed check, so one line can report several, as in
    // "BAD:magic,dst".
    std::vector<std::string> bad;
    char line[512];
    std::string out;
    // A 24-byte header and a 28-byte fixed part must be there before any word is read; a shorter
    // message gets only its length, type and HEX line.
    if (len < 24 + 28) {
        std::snprintf(line, sizeof(line), "REC seq=%u len=%zd mtype=%ld BAD:short\n", seq, len, mtype);
        out = line;
    } else {
        uint32_t magic = u32(text), version = u32(text + 4), dst = u32(text + 8), src = u32(text + 12),
                 type = u32(text + 16), reserved = u32(text + 20);
        const uint8_t* r = text + 24;
        uint32_t n = u32(r + 24);
        if (magic != MAGIC)
            bad.push_back("magic");
        if (version != VERSION)
            bad.push_back("version");
        if (dst != 1)
            bad.push_back("dst");
        if (src != 6)
            bad.push_back("src");
        if (type != 3)
            bad.push_back("type");
        if (reserved != 0)
            bad.push_back("reserved");
        if (r[0] > 2)
            bad.push_back("event");
        if (r[1] || r[2] || r[3])
            bad.push_back("zero");
        // The count is bounded before it is multiplied, and a count over 32 is reported as
        // "routes" alone, not also as "length". Two routes need exactly 24 + 28 + 64 = 116 bytes.
        if (n > 32)
            bad.push_back("routes");
        else if (len != static_cast<ssize_t>(24 + 28 + 32 * n))
            bad.push_back("length");
        // For an event other than 0 the rest of the fixed part, route count included, has to be
        // zero; one "fields" entry stands for however many bytes are not.
        if (r[0] != 0) {
            for (int i = 1; i < 28; ++i)
                if (r[i]) {
                    bad.push_back("fields");
                    break;
                }
        }
        std::string verdict = "ok";
        if (!bad.empty()) {
            verdict = "BAD:";
            for (size_t i = 0; i < bad.size(); ++i)
                verdict += (i ? "," : "") + bad[i];
        }
        std::snprintf(line, sizeof(line),
                      "REC seq=%u len=%zd mtype=%ld magic=%08x version=%u dst=%u src=%u type=%u reserved=%u "
                      "event=%u ip=%s mask=%s router=%s dns1=%s dns2=%s routes=%u %s\n",
                      seq, len, mtype, magic, version, dst, src, type, reserved, r[0], dotted(r + 4).c_str(),
                      dotted(r + 8).c_str(), dotted(r + 12).c_str(), dotted(r + 16).c_str(), dotted(r + 20).c_str(), n,
                      verdict.c_str());
        out = line;
        // Only entries received whole are printed. With a count of 2 but 100 bytes, the first ends
        // at 84 and is shown; the second would end at 116 and is not.
        for (uint32_t i = 0; i < n && i <= 32 && static_cast<ssize_t>(24 + 28 + 32 * (i + 1)) <= len; ++i) {
            const uint8_t* e = r + 28 + 32 * i;
            // An entry's last 16 bytes must be zero and its valid word 1. A breach marks the ROUTE
            // line only, as the REC verdict is already written.
            bool pad = false;
            for (int k = 16; k < 32; ++k)
                pad |= e[k] != 0;
            std::snprintf(line, sizeof(line), "ROUTE %u dest=%s mask=%s gw=%s valid=%u%s\n", i, dotted(e).c_str(),
                          dotted(e + 4).c_str(), dotted(e + 8).c_str(), u32(e + 12),
                          pad || u32(e + 12) != 1 ? " BAD:entry" : "");
            out += line;
        }
    }
    // Written for short messages too. The type comes first, in memory order and as wide as this
    // build's long.
    out += "HEX " + hex(reinterpret_cast<const uint8_t*>(&mtype), sizeof(mtype)) + " " + hex(text, len) + "\n";
    return out;
}

// Opening and closing on each call puts the text in the file before the next step, so a test can
// follow the log while serve runs.
void append(const std::string& path, const std::string& text)
{
    FILE* f = std::fopen(path.c_str(), "a");
    if (!f)
        return;
    std::fputs(text.c_str(), f);
    std::fclose(f);
}

// Takes the record after the header. The flush comes first, so an earlier address never stays
// beside the new one, and an event other than 0 leaves the interface without any.
void apply(const std::string& iface, const uint8_t* r)
{
    run_ip({"addr", "flush", "dev", iface});
    if (r[0] != 0)
        return;
    run_ip({"addr", "add", dotted(r + 4) + "/" + std::to_string(prefix_of(u32(r + 8))), "dev", iface});
    // A zero router means no default route is set.
    if (u32(r + 12))
        run_ip({"route", "replace", "default", "via", dotted(r + 12), "dev", iface});
}

int serve(int argc, char** argv)
{
    std::string log = "/dev/stdout", iface;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--log" && i + 1 < argc)
            log = argv[++i];
        else if (a == "--apply" && i + 1 < argc)
            iface = argv[++i];
        else if (a == "--stall")
            stall_flag = 1;
    }
    // Without IPC_EXCL an existing queue is taken over, along with the messages waiting in it.
    int q = msgget(QUEUE_KEY, IPC_CREAT | 0600);
    if (q < 0) {
        std::perror("msgget");
        return 1;
    }
    int shm = shmget(SHM_KEY, SHM_SIZE, IPC_CREAT | 0600);
    if (shm < 0) {
        std::perror("shmget");
        return 1;
    }
    // SA_RESTART is not set, and a signal makes the blocked msgrcv return EINTR, so the loop comes
    // round and sees the flags.
    struct sigaction sa { };
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = on_usr1;
    sigaction(SIGUSR1, &sa, nullptr);
    // Logged after the handlers are in place: whoever waits for READY can send signals from then
    // on.
    append(log, "READY pid=" + std::to_string(getpid()) + " queue=" + std::to_string(q) + "\n");

    struct {
        long mtype;
        uint8_t text[8192];
    } m;
    unsigned seq = 0;
    bool stalled = false;
    while (!stop_flag) {
        // Logs each change once; with --stall the flag already differs from the local copy, so
        // "STALL on" comes before any record.
        if (stall_flag != stalled) {
            stalled = stall_flag;
            append(log, stalled ? "STALL on\n" : "STALL off\n");
        }
        if (stalled) {
            usleep(20000);
            continue;
        }
        // Takes type 1 only, leaving commands of type 6 for their own reader. MSG_NOERROR cuts an
        // overlong text to 8192 bytes; otherwise the call would fail and the message would stay
        // queued.
        ssize_t len = msgrcv(q, &m, sizeof(m.text), 1, MSG_NOERROR);
        if (len < 0) {
            if (errno == EIDRM || errno == EINVAL) {
                // Made anew by "ctld recreate".
                int again = msgget(QUEUE_KEY, 0);
                if (again < 0) {
                    usleep(20000);
                    continue;
                }
                q = again;
            }
            continue;
        }
        append(log, decode(++seq, m.mtype, m.text, len));
        if (!iface.empty() && len >= 24 + 28) {
            apply(iface, m.text + 24);
            // Follows the ip commands' end, so a reader of this line can look at the interface at
            // once.
            append(log, "APPLIED seq=" + std::to_string(seq) + "\n");
        }
    }
    // q may be a later queue than the one opened at the start.
    msgctl(q, IPC_RMID, nullptr);
    shmctl(shm, IPC_RMID, nullptr);
    return 0;
}

int send_command(int argc, char** argv)
{
    if (argc < 1) {
        std::fputs("ctld send BYTE [options]\n", stderr);
        return 2;
    }
    long mtype = 6;
    uint32_t dst = 6, magic = MAGIC, version = VERSION;
    long len = 25, wait_ms = 0;
    int byte = static_cast<int>(std::strtol(argv[0], nullptr, 0));
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        unsigned long v = std::strtoul(argv[i + 1], nullptr, 0);
        if (a == "--mtype")
            mtype = static_cast<long>(v);
        else if (a == "--dst")
            dst = static_cast<uint32_t>(v);
        else if (a == "--magic")
            magic = static_cast<uint32_t>(v);
        else if (a == "--version")
            version = static_cast<uint32_t>(v);
        else if (a == "--len")
            len = static_cast<long>(v);
        else if (a == "--wait-taken")
            wait_ms = static_cast<long>(v);
    }
    int q = msgget(QUEUE_KEY, 0);
    if (q < 0) {
        std::perror("msgget");
        return 1;
    }
    // Room for at least 25 text bytes lets the header and command byte be written even when --len
    // is smaller; msgsnd then sends just the first len bytes. A longer text is padded with zeros.
    std::vector<uint8_t> buffer(sizeof(long) + (len > 25 ? len : 25), 0);
    std::memcpy(buffer.data(), &mtype, sizeof(long));
    uint8_t* text = buffer.data() + sizeof(long);
    const uint32_t header[6] = {magic, version, dst, 1, 0, 0};
    std::memcpy(text, header, 24);
    text[24] = static_cast<uint8_t>(byte);
    // With IPC_NOWAIT a full queue is an error at once, not a wait.
    if (msgsnd(q, buffer.data(), len, IPC_NOWAIT) != 0) {
        std::perror("msgsnd");
        return 1;
    }
    // Until the queue is empty: the client's poller took it.
    for (long waited = 0; wait_ms > 0; waited += 10) {
        // msg_qnum counts messages of every type, so records not yet drained by serve prolong the
        // wait as well. With --wait-taken 30 the queue is looked at after 0, 10, 20 and 30 ms
        // before status 3.
        msqid_ds ds{};
        if (msgctl(q, IPC_STAT, &ds) != 0 || ds.msg_qnum == 0)
            break;
        if (waited >= wait_ms) {
            std::fputs("not taken\n", stderr);
            return 3;
        }
        usleep(10000);
    }
    return 0;
}

int recreate()
{
    // Removal discards what is queued and wakes a blocked receiver with EIDRM, which is what sends
    // serve to look up the new id.
    int q = msgget(QUEUE_KEY, 0);
    if (q >= 0)
        msgctl(q, IPC_RMID, nullptr);
    q = msgget(QUEUE_KEY, IPC_CREAT | 0600);
    if (q < 0) {
        std::perror("msgget");
        return 1;
    }
    std::printf("queue=%d\n", q);
    return 0;
}

int leases(int argc, char** argv)
{
    bool raw = argc > 0 && std::string(argv[0]) == "--raw";
    int shm = shmget(SHM_KEY, SHM_SIZE, 0);
    if (shm < 0) {
        std::perror("shmget");
        return 1;
    }
    void* at = shmat(shm, nullptr, SHM_RDONLY);
    if (at == reinterpret_cast<void*>(-1)) {
        std::perror("shmat");
        return 1;
    }
    auto* seg = static_cast<const uint8_t*>(at);
    if (raw) {
        std::printf("%s\n", hex(seg, SHM_SIZE).c_str());
        return 0;
    }
    // Entries are 60 bytes, so 273 fit and the last 4 bytes are unused. The first all-zero entry
    // ends the list, even if others follow it.
    for (int off = 0; off + 60 <= SHM_SIZE; off += 60) {
        const uint8_t* r = seg + off;
        bool zero = true;
        for (int i = 0; i < 60; ++i)
            zero &= r[i] == 0;
        if (zero)
            break;
        // One byte more than the field, zeroed, so a name filling all 32 bytes still ends.
        char host[33] = {};
        std::memcpy(host, r + 4, 32);
        std::string shown;
        for (const char* p = host; *p; ++p)
            shown += (*p >= 0x20 && *p < 0x7f) ? std::string(1, *p) : "?";
        std::printf("LEASE state=%u host=%s chaddr=%s ip=%s left=%u\n", u32(r), shown.c_str(), hex(r + 36, 16).c_str(),
                    dotted(r + 52).c_str(), u32(r + 56));
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "serve")
        return serve(argc - 2, argv + 2);
    if (cmd == "send")
        return send_command(argc - 2, argv + 2);
    if (cmd == "recreate")
        return recreate();
    if (cmd == "leases")
        return leases(argc - 2, argv + 2);
    std::fputs("usage: ctld serve|send|recreate|leases ...\n", stderr);
    return 2;
}
