// The ring's life: syslogd -C creates and fills it, logread prints it,
// SIGTERM removes it; and the ways a reader or a left-behind ring could once
// stop the daemon.
#include "log_fixture.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace logt;

namespace {

// Names both the shared memory segment and the semaphore set. The follow test also looks for it,
// in hexadecimal, in the reader's memory map.
constexpr key_t ring_key = 0x414E4547;
const std::string file = "/var/messages";

// Pads "m3 " with the letter 'd' for i = 3, so neighbouring records differ in nearly every byte.
// The width must be at least the length of the prefix, or the unsigned subtraction wraps.
std::string stamped(int i, size_t width)
{
    std::string text = "m" + std::to_string(i) + " ";
    text += std::string(width - text.size(), static_cast<char>('a' + i % 26));
    return text;
}

std::string joined(const std::vector<std::string>& records)
{
    std::string all;
    for (const auto& r : records)
        all += r;
    return all;
}

// Messages carry one fixed stamp, so a test knows the ring's bytes beforehand. A record is 40
// characters longer than its text, newline included, and takes one more byte in the ring for its
// NUL.
class Ring : public LogTest {
protected:
    // What a message sent as "<13>Jan  1 00:00:05 TEXT" becomes in the ring.
    static std::string record(const std::string& text)
    {
        return local_line("Jan  1 00:00:05", "user.notice", text) + "\n";
    }
    void send(const std::string& text) { dgram("<13>Jan  1 00:00:05 " + text); }
    // The daemon empties its socket in its own time, so a test must wait here after sending. More
    // records than count also satisfy it.
    bool ring_holds(size_t count)
    {
        return wait_until([&] { return read_ring().records.size() >= count; });
    }
};

TEST_F(Ring, CreatedEmptyFilledReadAndRemoved)
{
    // The segment is 16384 bytes in spite of the 64: three header integers, 16368 bytes of data
    // and a closing word.
    start_syslogd({"-C", "64", "-O", file});
    RingView view = read_ring();
    ASSERT_TRUE(view.present);
    EXPECT_EQ(view.segment_size, 16384);
    EXPECT_EQ(view.mode, 0644u);
    EXPECT_EQ(view.size, 16368);
    EXPECT_EQ(view.head, 0);
    EXPECT_EQ(view.tail, 0);
    int semid = semget(ring_key, 0, 0);
    semid_ds sem{};
    ASSERT_EQ(semctl(semid, 0, IPC_STAT, &sem), 0);
    EXPECT_EQ(sem.sem_nsems, 2u);
    // Readers mark their presence on the semaphores and so need write access to the set, while the
    // segment itself stays at 0644.
    EXPECT_EQ(sem.sem_perm.mode & 0777, 0777u);

    auto empty = box->run("logread");
    EXPECT_EQ(empty.out, "<empty syslog>\n");
    EXPECT_EQ(empty.err, "");
    EXPECT_EQ(empty.status, 0);

    send("first");
    send("second");
    ASSERT_TRUE(ring_holds(2));
    view = read_ring();
    EXPECT_EQ(view.records, (std::vector<std::string>{record("first"), record("second")}));
    // Head is still 0, so tail is simply the bytes used: both texts and a NUL for each.
    EXPECT_EQ(view.tail, static_cast<int>(record("first").size() + record("second").size() + 2));
    auto full = box->run("logread");
    EXPECT_EQ(full.out, record("first") + record("second"));
    EXPECT_EQ(full.status, 0);
    EXPECT_NE(access(at(file).c_str(), F_OK), 0) << "with -C the log file stays untouched";
    // Any user may read the ring, none but its owner write it.
    constexpr int nobody = 65534;
    auto as_nobody = box->run("logread", {}, "", nobody);
    EXPECT_EQ(as_nobody.out, full.out) << as_nobody.err;
    EXPECT_EQ(as_nobody.status, 0);

    EXPECT_EQ(stop_syslogd(), 1);
    // Without IPC_CREAT these calls only look up the key, so failure means that the daemon removed
    // both objects.
    EXPECT_LT(shmget(ring_key, 0, 0), 0);
    EXPECT_LT(semget(ring_key, 0, 0), 0);
    std::string shown = out();
    // The odd spelling belongs to the expected output, which is compared byte for byte. Only the
    // address after it varies, so that is cut out and checked to be a decimal number, perhaps
    // negative.
    const std::string opening = "get share memory success.\natttach share memary succeed. addr:";
    EXPECT_EQ(shown.rfind(opening, 0), 0u) << shown;
    size_t after_addr = shown.find(".\nallocated share memory \r\n");
    ASSERT_NE(after_addr, std::string::npos);
    std::string addr = shown.substr(opening.size(), after_addr - opening.size());
    EXPECT_EQ(addr.find_first_not_of("-0123456789"), std::string::npos) << addr;
    EXPECT_NE(shown.find(record("second") + "Receive message:<13>Jan  1 00:00:05 second.\n"), std::string::npos);
    // The closing line is 17 characters long. The assertion on after_addr has already shown that
    // the output is longer than that, so the subtraction cannot wrap.
    EXPECT_EQ(shown.substr(shown.size() - 17), "Exiting Syslogd!\n");

    auto gone = box->run("logread");
    EXPECT_EQ(gone.out, "");
    EXPECT_EQ(gone.err, "logread: Can't find circular buffer: No such file or directory\n");
    EXPECT_EQ(gone.status, 1);
}

TEST_F(Ring, WrappedRingShowsTheNewestRecordsWhole)
{
    start_syslogd({"-C"});
    std::vector<std::string> sent;
    // Records take 521 to 565 bytes and 24435 together, so the 16368 bytes of data wrap exactly
    // once. The changing width moves every record boundary.
    for (int i = 0; i < 45; ++i) {
        sent.push_back(record(stamped(i, 480 + i)));
        send(stamped(i, 480 + i));
    }
    // The last entry of the view can be just the second piece of a split record, so it is compared
    // with an equally long ending of the last text sent.
    ASSERT_TRUE(wait_until([&] {
        auto v = read_ring();
        return !v.records.empty() &&
            v.records.back() == sent.back().substr(sent.back().size() - v.records.back().size());
    }));
    RingView view = read_ring();
    EXPECT_LT(view.tail, view.head) << "the ring has wrapped";
    std::string shown = box->run("logread").out;
    EXPECT_EQ(shown, joined(view.records)) << "split records print whole";
    // The ring holds the newest records, oldest first, and nothing else.
    size_t kept = split_lines(shown).size();
    // The last 29 records need 15979 bytes and a thirtieth would not fit, so 25 leaves a little
    // slack.
    EXPECT_GE(kept, 25u);
    std::vector<std::string> newest(sent.end() - static_cast<long>(kept), sent.end());
    EXPECT_EQ(shown, joined(newest));
    EXPECT_EQ(stop_syslogd(), 1);
}

TEST_F(Ring, FullRingKeepsEveryRecordTheWrapDidNotTouch)
{
    // 40 records of 400 bytes, then one of 767 whose second piece ends on
    // the first record's terminator: only that first record is gone.
    start_syslogd({"-C"});
    std::vector<std::string> sent;
    for (int i = 1; i <= 41; ++i) {
        // Forty records of 400 bytes fill 16000 and leave 368. The last one puts its other 399
        // bytes at the start of the data, inside the 400 of the first record, so the second must
        // survive.
        std::string text = stamped(i, i <= 40 ? 359 : 726);
        sent.push_back(record(text));
        send(text);
    }
    ASSERT_EQ(sent[0].size() + 1, 400u);
    ASSERT_EQ(sent[40].size() + 1, 767u);
    ASSERT_TRUE(wait_until([&] {
        auto v = read_ring();
        const std::string& last = sent.back();
        // The length floor stops a tiny piece, such as a lone newline that ends every record, from
        // passing as the last record.
        return !v.records.empty() && v.records.back().size() > 300 &&
            last.compare(last.size() - v.records.back().size(), std::string::npos, v.records.back()) == 0;
    }));
    EXPECT_EQ(box->run("logread").out, joined(std::vector<std::string>(sent.begin() + 1, sent.end())));
    EXPECT_EQ(stop_syslogd(), 1);
}

TEST_F(Ring, RecordWhoseFirstPieceIsOverwrittenIsGoneWhole)
{
    // 779 lines of 41 characters: line 390 wraps, line 779 overwrites the
    // start of its first piece, and logread begins with line 391, whole.
    start_syslogd({"-C"});
    std::vector<std::string> lines;
    for (int i = 1; i <= 779; ++i) {
        char stamp[32];
        // The stamp counts seconds up to 00:12:59, so every line is distinct although all have the
        // same text and length.
        snprintf(stamp, sizeof stamp, "Jan  1 00:%02d:%02d", (i / 60) % 60, i % 60);
        lines.push_back(local_line(stamp, "user.notice", "x") + "\n");
        dgram("<13>" + std::string(stamp) + " x");
    }
    ASSERT_EQ(lines[0].size(), 41u);
    ASSERT_TRUE(wait_until([&] {
        auto v = read_ring();
        return !v.records.empty() && v.records.back() == lines.back();
    }));
    std::string shown = box->run("logread").out;
    EXPECT_EQ(shown.substr(0, 41), lines[390]);
    // Compared inside EXPECT_TRUE so that a failure prints a line count instead of two texts of
    // some 16000 characters.
    EXPECT_TRUE(shown == joined(std::vector<std::string>(lines.begin() + 390, lines.end())))
        << split_lines(shown).size() << " lines shown";
    EXPECT_EQ(stop_syslogd(), 1);
}

TEST_F(Ring, CutLineKeepsItsNewline)
{
    start_syslogd({"-C"});
    send(std::string(1000, 'c'));
    send("next");
    ASSERT_TRUE(ring_holds(2));
    std::string full = record(std::string(1000, 'c'));
    // The record would have 1040 characters. The ring keeps the first 1021 and puts the newline
    // after them, so the next record still starts on a line of its own.
    EXPECT_EQ(read_ring().records[0], full.substr(0, 1021) + "\n");
    EXPECT_EQ(box->run("logread").out, full.substr(0, 1021) + "\n" + record("next"));
    EXPECT_EQ(stop_syslogd(), 1);
}

TEST_F(Ring, FollowPrintsOnlyNewLinesUntilInterrupted)
{
    start_syslogd({"-C"});
    send("old one");
    send("old two");
    ASSERT_TRUE(ring_holds(2));
    std::string follow_out = dir.path() + "/follow";
    pid_t reader = box->spawn("logread", {"-f"}, follow_out, dir.path() + "/follow.err");
    // Its first pass has run once it is the last to have touched the
    // readers' semaphore.
    int semid = semget(ring_key, 0, 0);
    // Without this wait the new lines could be stored before the reader's first look and count as
    // old ones.
    ASSERT_TRUE(wait_until([&] { return semctl(semid, 0, GETPID) == reader; }));
    // Attached read-only.
    std::string maps = kxt::read_file("/proc/" + std::to_string(reader) + "/maps");
    size_t at = maps.find("SYSV414e4547");
    ASSERT_NE(at, std::string::npos) << maps;
    // When the entry is on the first line rfind gives npos, and adding 1 turns that into 0, the
    // start of the text.
    size_t line_start = maps.rfind('\n', at) + 1;
    // A maps line is the address range, a space, then four permission characters; "r--s" is a
    // shared mapping without write access.
    EXPECT_EQ(maps.substr(maps.find(' ', line_start) + 1, 4), "r--s");

    send("new one");
    send("new two");
    std::string expected = record("new one") + record("new two");
    EXPECT_EQ(contents_once(follow_out, record("new two")), expected);
    EXPECT_EQ(box->stop(reader, SIGINT), 0);
    EXPECT_EQ(stop_syslogd(), 1);
}

TEST_F(Ring, ReaderSittingOnTheLockDoesNotStopTheDaemon)
{
    UdpListener remote(5514);
    start_syslogd({"-C", "-R", "127.0.0.1:5514"});
    int semid = semget(ring_key, 0, 0);
    // Semaphore 0 counts the readers inside, so the test poses as one by adding 1. SEM_UNDO makes
    // the kernel take the mark back if the process ends early.
    sembuf enter{0, +1, SEM_UNDO}, leave{0, -1, SEM_UNDO};
    ASSERT_EQ(semop(semid, &enter, 1), 0);
    for (int i = 0; i < 5; ++i)
        send("held " + std::to_string(i));
    // Every line still reaches the other outputs, without a wait per line.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(remote.receive(2000), "<13> held " + std::to_string(i));
    EXPECT_TRUE(read_ring().records.empty());
    ASSERT_EQ(semop(semid, &leave, 1), 0);
    send("released");
    EXPECT_EQ(remote.receive(), "<13> released");
    ASSERT_TRUE(wait_until([&] {
        auto records = read_ring().records;
        return !records.empty() && records.back() == record("released");
    }));
    // Lines 0 to 3 were handled while the lock was held; line 4 may have
    // come just after the release.
    auto records = read_ring().records;
    // Only "held 4" and "released" can be there, since records missed during the hold are not
    // stored later.
    EXPECT_LE(records.size(), 2u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(std::count(records.begin(), records.end(), record("held " + std::to_string(i))), 0);
    EXPECT_EQ(stop_syslogd(), 1);
    // The daemon's own output has the line whether or not the ring took it.
    EXPECT_NE(out().find(record("held 4")), std::string::npos);
}

TEST_F(Ring, QuitWhileAReaderHoldsTheLock)
{
    start_syslogd({"-C"});
    int semid = semget(ring_key, 0, 0);
    // The mark is never taken off by the test, so the daemon has to shut down with a reader still
    // counted.
    sembuf enter{0, +1, SEM_UNDO};
    ASSERT_EQ(semop(semid, &enter, 1), 0);
    // The last message cannot go into the ring; the daemon still ends.
    EXPECT_EQ(stop_syslogd(), 1);
    EXPECT_LT(shmget(ring_key, 0, 0), 0);
    EXPECT_NE(out().find(" router syslog.emerg System log daemon exiting.  68\nExiting Syslogd!\n"), std::string::npos)
        << out();
}

TEST_F(Ring, LogreadPrintsAfterLeavingTheLock)
{
    start_syslogd({"-C"});
    // The output is 20 lines of 540 characters, 10800 in all, far more than the pipe set up below
    // can take.
    for (int i = 0; i < 20; ++i)
        send(stamped(i, 500));
    ASSERT_TRUE(ring_holds(20));
    // A reader whose output nobody drains.
    ASSERT_EQ(mkfifo(at("/var/stuck").c_str(), 0600), 0);
    // Opened first and without blocking: a FIFO's writer waits in open until a reader exists, and
    // a blocking open here would wait for a writer.
    int drain = open(at("/var/stuck").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(drain, 0);
    ASSERT_GT(fcntl(drain, F_SETPIPE_SZ, 4096), 0);
    pid_t reader = box->spawn("logread", {}, "/var/stuck", dir.path() + "/stuck.err");
    int semid = semget(ring_key, 0, 0);
    // A full page queued means that the reader has begun printing and is stuck with most of its
    // output unwritten.
    ASSERT_TRUE(wait_until([&] {
        int queued = 0;
        return semctl(semid, 0, GETPID) == reader && ioctl(drain, FIONREAD, &queued) == 0 && queued >= 4096;
    }));
    EXPECT_EQ(semctl(semid, 0, GETVAL), 0) << "no reader is inside the ring while printing";
    send("while stuck");
    EXPECT_TRUE(wait_until([&] { return read_ring().records.back() == record("while stuck"); }));
    std::string got;
    char buf[4096];
    // While the writer is alive an empty pipe gives -1 and the wait goes on; 0 comes only when the
    // reader has closed its end after printing everything.
    ASSERT_TRUE(wait_until([&] {
        ssize_t n;
        while ((n = read(drain, buf, sizeof buf)) > 0)
            got.append(buf, static_cast<size_t>(n));
        return n == 0;
    }));
    close(drain);
    // Signal 0 delivers nothing, so this just collects the exit status.
    EXPECT_EQ(box->stop(reader, 0), 0);
    // The line sent while it was stuck is absent, so the reader printed what it had taken from the
    // ring earlier.
    EXPECT_EQ(split_lines(got).size(), 20u);
    EXPECT_EQ(stop_syslogd(), 1);
}

TEST_F(Ring, RingLeftBehindIsTakenOverWithItsSemaphoresReset)
{
    // What a writer killed inside the ring leaves: its mark on semaphore 1
    // and a header that no longer means anything.
    int shmid = shmget(ring_key, 16384, IPC_CREAT | 0777);
    ASSERT_GE(shmid, 0);
    auto* seg = static_cast<int32_t*>(shmat(shmid, nullptr, 0));
    ASSERT_NE(seg, reinterpret_cast<int32_t*>(-1));
    // Leaves no NUL anywhere in the segment, so old contents offer no terminator to a search; the
    // header then gets an impossible size and positions.
    memset(seg, 'x', 16384);
    seg[0] = 99999;
    seg[1] = -5;
    seg[2] = 123456;
    int semid = semget(ring_key, 2, IPC_CREAT | 0777);
    ASSERT_GE(semid, 0);
    unsigned short marks[2] = {0, 1};
    ASSERT_EQ(semctl(semid, 0, SETALL, marks), 0);

    start_syslogd({"-C"});
    // The set was there before, so the daemon's own start shows in the values.
    EXPECT_TRUE(wait_until([&] { return read_ring().size == 16368 && semctl(semid, 1, GETVAL) == 0; }));
    RingView view = read_ring();
    // The segment was made with 0777 above, so the daemon must have narrowed the mode itself.
    EXPECT_EQ(view.mode, 0644u);
    EXPECT_EQ(view.size, 16368);
    EXPECT_EQ(semctl(semid, 1, GETVAL), 0);
    send("after takeover");
    ASSERT_TRUE(ring_holds(1));
    EXPECT_EQ(box->run("logread").out, record("after takeover"));

    // Header values written behind the daemon's back are not believed.
    seg[0] = 1 << 30;
    seg[1] = 1 << 30;
    seg[2] = -(1 << 30);
    send("after scribble");
    // Here seg still maps the segment the daemon took over. Tail must go on from the daemon's own
    // count, both texts and two NULs, and not from the value just written.
    ASSERT_TRUE(wait_until([&] {
        return seg[2] == static_cast<int32_t>(record("after takeover").size() + record("after scribble").size() + 2);
    })) << seg[2];
    EXPECT_EQ(seg[0], 16368);
    EXPECT_EQ(box->run("logread").out, record("after takeover") + record("after scribble"));
    EXPECT_TRUE(box->alive(daemon_pid));
    // The kernel keeps a removed segment until its last attachment is gone.
    shmdt(seg);
    EXPECT_EQ(stop_syslogd(), 1);
}

TEST_F(Ring, SegmentWithoutSemaphoresOrOfAnotherSize)
{
    // Only the segment exists, so logread gets past its first lookup and fails on the semaphores.
    int shmid = shmget(ring_key, 4096, IPC_CREAT | 0644);
    ASSERT_GE(shmid, 0);
    auto r = box->run("logread");
    EXPECT_EQ(r.err,
              "logread: Can't get access to semaphone(s) for circular buffer from syslogd: "
              "No such file or directory\n");
    EXPECT_EQ(r.status, 1);
    // syslogd does not take over a segment it cannot use whole.
    r = box->run("syslogd", {"-n", "-C"});
    // Asking shmget for more bytes than an existing segment has fails with EINVAL, and this one
    // has 4096 instead of 16384.
    EXPECT_EQ(r.err, "syslogd: shmget: Invalid argument\n");
    EXPECT_EQ(r.status, 1);
}

TEST_F(Ring, LogreadUsage)
{
    // The first entry spells out its type because the loop's list takes its element type from it;
    // bare braces give none. The cases are an unknown option, -f given twice in two ways, and a
    // stray argument.
    for (std::vector<std::string> args : {std::vector<std::string>{"-x"}, {"-f", "-f"}, {"-ff"}, {"f"}}) {
        auto r = box->run("logread", args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_NE(r.err.find("Usage: logread [OPTION]...\n\nShows the messages from syslogd"), std::string::npos)
            << r.err;
    }
}

} // namespace
