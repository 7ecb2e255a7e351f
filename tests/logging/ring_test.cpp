// The ring's record store and the reader's walk, on a small byte array.
#include "logging.h"

#include <gtest/gtest.h>

#include "ring_model.h"

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

// A data area with the zero word after it, as in the segment.
struct TestRing {
    explicit TestRing(int32_t size = 32)
        : size(size)
        , bytes(static_cast<size_t>(size) + 4, '\0')
    {
    }
    int32_t size;
    std::vector<char> bytes;
    int32_t head = 0, tail = 0;

    char* data() { return bytes.data(); }
    ring_store_result put(const std::string& text)
    {
        return ring_store(data(), size, head, tail, text.c_str(), static_cast<int32_t>(text.size()) + 1);
    }
    std::string read_all()
    {
        std::string out(static_cast<size_t>(size) + 1, '\0');
        int32_t pos = head;
        size_t n = ring_collect(data(), size, tail, &pos, out.data());
        EXPECT_EQ(pos, tail);
        out.resize(n);
        return out;
    }
};

std::string text_of(int n, int32_t length) { return std::string(logt::ring_text(n, length)); }

TEST(RingStore, RecordsFillInOrderAndReadBackOldestFirst)
{
    TestRing r;
    EXPECT_EQ(r.read_all(), "");
    r.put("AAAAAAAA");
    r.put("BBBBBBBB");
    r.put("CCCCCCCC");
    EXPECT_EQ(r.head, 0);
    EXPECT_EQ(r.tail, 27);
    EXPECT_EQ(std::string(r.data(), 27), std::string("AAAAAAAA\0BBBBBBBB\0CCCCCCCC\0", 27));
    EXPECT_EQ(r.read_all(), "AAAAAAAABBBBBBBBCCCCCCCC");
}

TEST(RingStore, WrappingRecordIsSplitAndDropsTheOldest)
{
    TestRing r;
    r.put("AAAAAAAA");
    r.put("BBBBBBBB");
    r.put("CCCCCCCC");
    EXPECT_EQ(r.put("DDDDDDDDDD"), ring_store_result::stored);
    EXPECT_EQ(r.head, 9);
    EXPECT_EQ(r.tail, 7);
    EXPECT_EQ(std::string(r.data() + 27, 5), std::string("DDDD\0", 5));
    EXPECT_EQ(std::string(r.data(), 7), std::string("DDDDDD\0", 7));
    EXPECT_EQ(r.read_all(), "BBBBBBBBCCCCCCCCDDDDDDDDDD");
    // Later records in the fitting path push head past what they cover.
    r.put("EEEEE");
    EXPECT_EQ(r.head, 18);
    EXPECT_EQ(r.read_all(), "CCCCCCCCDDDDDDDDDDEEEEE");
}

TEST(RingStore, RecordEndingOnTheLastByteTakesTheWrapPath)
{
    TestRing r;
    r.put("AAAAAAAAAAAAAAAAAAAAA"); // 22 bytes: tail 22
    r.put("BBBBBBBBB");             // 22 + 10 == size
    EXPECT_EQ(r.tail, 1);
    EXPECT_EQ(r.data()[31], '\0');
    EXPECT_EQ(r.data()[0], '\0');
    EXPECT_EQ(r.read_all(), "BBBBBBBBB");
}

TEST(RingStore, WrapEndingOnAnOldTerminatorKeepsTheRecordsAfterIt)
{
    TestRing r;
    r.put("AAAAAAAA");
    r.put("BBBBBBBB");
    r.put("CCCCCCCC");
    // k = 27 + 13 - 32 = 8, the very NUL that ends A: only A is overwritten.
    // The first piece ends in the zero word after the data, so the new tail
    // stays one byte short of B and the ring does not read as empty.
    r.put("DDDDDDDDDDDD");
    EXPECT_EQ(r.head, 9);
    EXPECT_EQ(r.tail, 8);
    EXPECT_EQ(std::string(r.data() + 27, 6), std::string("DDDDD\0", 6));
    EXPECT_EQ(r.read_all(), "BBBBBBBBCCCCCCCCDDDDDDDDDDDD");
    r.put("EE");
    EXPECT_EQ(r.read_all(), "CCCCCCCCDDDDDDDDDDDDEE");
    // Overwriting that first piece takes its second piece along.
    r.put(std::string(16, 'f'));
    EXPECT_EQ(r.head, 8);
    EXPECT_EQ(r.read_all(), "EE" + std::string(16, 'f'));
}

TEST(RingStore, OverwrittenFirstPieceTakesItsSecondPieceAlong)
{
    TestRing r;
    r.put("AAAAAAAA");
    r.put("BBBBBBBB");
    r.put("CCCCCCCC");
    r.put("DDDDDDDDDD"); // head 9, tail 7, D's first piece ends on the last byte
    // Covers B, C and the start of D: D is gone whole, its piece at 0 too.
    r.put(std::string(20, 'x'));
    EXPECT_EQ(r.head, 7);
    EXPECT_EQ(r.tail, 28);
    EXPECT_EQ(r.read_all(), std::string(20, 'x'));
}

TEST(RingStore, NoTerminatorLeftResetsTheRing)
{
    TestRing r;
    r.head = 5;
    r.tail = 30;
    memset(r.data(), 'x', 32);
    EXPECT_EQ(r.put("hello"), ring_store_result::reset_ring);
    EXPECT_EQ(r.head, 0);
    EXPECT_EQ(r.tail, 0);

    TestRing f;
    memset(f.data(), 'x', 32);
    f.head = 4;
    f.tail = 2;
    EXPECT_EQ(f.put("hi"), ring_store_result::lost_head);
    EXPECT_EQ(f.head, 0);
    EXPECT_EQ(f.tail, 5);
}

TEST(RingCollect, StaysInsideWhateverTheHeaderSays)
{
    TestRing r;
    std::fill(r.bytes.begin(), r.bytes.end(), 'x'); // no terminator anywhere, spare included
    char out[32 + 1];
    struct Case {
        int32_t pos, tail;
    };
    for (Case c : {Case{0, 5}, Case{-7, 3}, Case{1000, 3}, Case{3, 1000}, Case{31, -1}, Case{32, 3}}) {
        int32_t pos = c.pos;
        size_t n = ring_collect(r.data(), r.size, c.tail, &pos, out);
        EXPECT_LE(n, sizeof out) << c.pos << " " << c.tail;
    }
    // A tail that is no record boundary ends after one lap.
    TestRing s;
    s.put("AAAA");
    s.put("BBBB");
    int32_t pos = 0;
    size_t n = ring_collect(s.data(), s.size, 7, &pos, out);
    EXPECT_LE(n, sizeof out);
    EXPECT_EQ(pos, 7);
}

// Stores the records that lengths gives (text lengths, without the NUL) and
// after each one compares what a reader sees with the model.
void check_against_model(int32_t size, int count, const std::function<int32_t(int)>& lengths, const std::string& what)
{
    TestRing ring(size);
    logt::RingModel<> model(size);
    for (int n = 0; n < count; ++n) {
        std::string text = text_of(n, lengths(n));
        ASSERT_EQ(ring.put(text), ring_store_result::stored) << what << ", record " << n;
        model.store(text);
        ASSERT_EQ(ring.head, model.head()) << what << ", record " << n;
        ASSERT_EQ(ring.tail, model.tail) << what << ", record " << n;
        ASSERT_EQ(ring.read_all(), model.shown()) << what << ", record " << n;
    }
}

TEST(RingStore, EveryRecordNotOverwrittenStaysReadable)
{
    // Small rings, every pair of lengths: a run of one length and then a
    // run of another lands each wrap on every offset, old terminators and
    // the data's last byte among them.
    for (int32_t size : {16, 17, 32, 45}) {
        int32_t longest = size - 3;
        for (int32_t a = 0; a <= longest; ++a)
            for (int32_t b = 0; b <= longest; ++b) {
                int switch_at = 3 * size / (a + 1);
                check_against_model(
                    size, 2 * switch_at + 4 * size / (b + 1) + 3, [&](int n) { return n < switch_at ? a : b; },
                    "size " + std::to_string(size) + ", lengths " + std::to_string(a) + " then " + std::to_string(b));
                if (HasFatalFailure())
                    return;
            }
    }
    // Random lengths in rings from tiny to the daemon's own.
    for (int32_t size : {16, 33, 64, 100, 257, 1024, 16368}) {
        for (unsigned seed = 1; seed <= 40; ++seed) {
            std::mt19937 random(seed * 7919u + static_cast<unsigned>(size));
            int32_t longest = std::min<int32_t>(size - 3, seed % 2 ? 1021 : size / 4);
            std::uniform_int_distribution<int32_t> length(0, longest);
            int count = static_cast<int>(6 * size / (longest / 2 + 1)) + 20;
            check_against_model(
                size, count, [&](int) { return length(random); },
                "size " + std::to_string(size) + ", seed " + std::to_string(seed));
            if (HasFatalFailure())
                return;
        }
    }
}

TEST(RingStore, FullRingWhoseWrapEndsOnATerminator)
{
    // 40 records of 400 bytes and one of 767 in the daemon's 16368 bytes:
    // the new record's second piece covers record 1 exactly.
    TestRing r(16368);
    std::string expected;
    for (int n = 1; n <= 40; ++n) {
        r.put(text_of(n, 399));
        if (n > 1)
            expected += text_of(n, 399);
    }
    r.put(text_of(41, 766));
    expected += text_of(41, 766);
    EXPECT_EQ(r.head, 400);
    EXPECT_EQ(r.read_all(), expected);
}

TEST(RingStore, FirstPieceOverwrittenAfterOneLap)
{
    // 779 records of 42 bytes: record 390 wraps, record 779 covers the start
    // of its first piece, and the reader begins with record 391.
    TestRing r(16368);
    for (int n = 1; n <= 779; ++n)
        r.put(text_of(n, 41));
    std::string expected;
    for (int n = 391; n <= 779; ++n)
        expected += text_of(n, 41);
    EXPECT_EQ(r.read_all(), expected);
}

TEST(SyslogNames, LookupByNameAndByValue)
{
    struct Case {
        const char* name;
        const syslog_code_entry* table;
        int value;
    };
    for (Case c : {Case{"local3", facilitynames, 0x98}, Case{"LOCAL3", facilitynames, 0x98},
                   Case{"security", facilitynames, 0x20}, Case{"16", facilitynames, 16}, Case{"foo", facilitynames, -1},
                   Case{"warn", prioritynames, 4}, Case{"WARNING", prioritynames, 4}, Case{"none", prioritynames, 0x10},
                   Case{"30", prioritynames, 30}, Case{"", prioritynames, -1}})
        EXPECT_EQ(syslog_code_lookup(c.name, c.table), c.value) << c.name;
    EXPECT_STREQ(syslog_code_name(0x20, facilitynames), "auth");
    EXPECT_STREQ(syslog_code_name(4, prioritynames), "warn");
    EXPECT_STREQ(syslog_code_name(3, prioritynames), "err");
    EXPECT_STREQ(syslog_code_name(0, prioritynames), "emerg");
    EXPECT_EQ(syslog_code_name(0x60, facilitynames), nullptr);
}

} // namespace
