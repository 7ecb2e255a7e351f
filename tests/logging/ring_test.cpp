// The ring's record store and the reader's walk, on a small byte array.
#include "logging.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A 32-byte data area with the zero word after it, as in the segment.
struct SmallRing {
    static constexpr int32_t size = 32;
    char data[size + 4] = {};
    int32_t head = 0, tail = 0;

    ring_store_result put(const std::string& text)
    {
        return ring_store(data, size, head, tail, text.c_str(), static_cast<int32_t>(text.size()) + 1);
    }
    std::string read_all()
    {
        char out[size + 1];
        int32_t pos = head;
        size_t n = ring_collect(data, size, tail, &pos, out);
        EXPECT_EQ(pos, tail);
        return std::string(out, n);
    }
};

TEST(RingStore, RecordsFillInOrderAndReadBackOldestFirst)
{
    SmallRing r;
    EXPECT_EQ(r.read_all(), "");
    r.put("AAAAAAAA");
    r.put("BBBBBBBB");
    r.put("CCCCCCCC");
    EXPECT_EQ(r.head, 0);
    EXPECT_EQ(r.tail, 27);
    EXPECT_EQ(std::string(r.data, 27), std::string("AAAAAAAA\0BBBBBBBB\0CCCCCCCC\0", 27));
    EXPECT_EQ(r.read_all(), "AAAAAAAABBBBBBBBCCCCCCCC");
}

TEST(RingStore, WrappingRecordIsSplitAndDropsTheOldest)
{
    SmallRing r;
    r.put("AAAAAAAA");
    r.put("BBBBBBBB");
    r.put("CCCCCCCC");
    EXPECT_EQ(r.put("DDDDDDDDDD"), ring_store_result::stored);
    EXPECT_EQ(r.head, 9);
    EXPECT_EQ(r.tail, 7);
    EXPECT_EQ(std::string(r.data + 27, 5), std::string("DDDD\0", 5));
    EXPECT_EQ(std::string(r.data, 7), std::string("DDDDDD\0", 7));
    EXPECT_EQ(r.read_all(), "BBBBBBBBCCCCCCCCDDDDDDDDDD");
    // Later records in the fitting path push head past what they cover.
    r.put("EEEEE");
    EXPECT_EQ(r.head, 18);
    EXPECT_EQ(r.read_all(), "CCCCCCCCDDDDDDDDDDEEEEE");
}

TEST(RingStore, RecordEndingOnTheLastByteTakesTheWrapPath)
{
    SmallRing r;
    r.put("AAAAAAAAAAAAAAAAAAAAA"); // 22 bytes: tail 22
    r.put("BBBBBBBBB");             // 22 + 10 == size
    EXPECT_EQ(r.tail, 1);
    EXPECT_EQ(r.data[31], '\0');
    EXPECT_EQ(r.data[0], '\0');
    EXPECT_EQ(r.read_all(), "BBBBBBBBB");
}

TEST(RingStore, WrapLandingOnAnOldTerminatorKeepsRecordsVisible)
{
    SmallRing r;
    r.put("AAAAAAAA");
    r.put("BBBBBBBB");
    r.put("CCCCCCCC");
    // k = 27 + 13 - 32 = 8, the very NUL that ends A: head must not become
    // the new tail, or the whole ring would read as empty.
    r.put("DDDDDDDDDDDD");
    EXPECT_NE(r.head, r.tail);
    EXPECT_EQ(r.read_all(), "CCCCCCCCDDDDDDDDDDDD");
    r.put("EE");
    EXPECT_EQ(r.read_all(), "CCCCCCCCDDDDDDDDDDDDEE");
}

TEST(RingStore, HeadAtTheEndReadsTheZeroWordAsAnEmptyRecord)
{
    SmallRing r;
    r.put("AAAAAAAA");
    r.put("BBBBBBBB");
    r.put("CCCCCCCC");
    r.put("DDDDDDDDDD"); // head 9, tail 7, D's first piece ends on the last byte
    // Covers B and C: the first terminator after it is the data's last byte.
    r.put(std::string(20, 'x'));
    EXPECT_EQ(r.head, 32);
    EXPECT_EQ(r.tail, 28);
    EXPECT_EQ(r.read_all(), "DDDDDD" + std::string(20, 'x'));
}

TEST(RingStore, NoTerminatorLeftResetsTheRing)
{
    SmallRing r;
    r.head = 5;
    r.tail = 30;
    memset(r.data, 'x', SmallRing::size);
    EXPECT_EQ(r.put("hello"), ring_store_result::reset_ring);
    EXPECT_EQ(r.head, 0);
    EXPECT_EQ(r.tail, 0);

    SmallRing f;
    memset(f.data, 'x', SmallRing::size);
    f.head = 4;
    f.tail = 2;
    EXPECT_EQ(f.put("hi"), ring_store_result::lost_head);
    EXPECT_EQ(f.head, 0);
    EXPECT_EQ(f.tail, 5);
}

TEST(RingCollect, StaysInsideWhateverTheHeaderSays)
{
    SmallRing r;
    memset(r.data, 'x', sizeof r.data); // no terminator anywhere, spare included
    char out[SmallRing::size + 1];
    struct Case {
        int32_t pos, tail;
    };
    for (Case c : {Case{0, 5}, Case{-7, 3}, Case{1000, 3}, Case{3, 1000}, Case{31, -1}, Case{32, 3}}) {
        int32_t pos = c.pos;
        size_t n = ring_collect(r.data, SmallRing::size, c.tail, &pos, out);
        EXPECT_LE(n, static_cast<size_t>(SmallRing::size) + 1) << c.pos << " " << c.tail;
    }
    // A tail that is no record boundary ends after one lap.
    SmallRing s;
    s.put("AAAA");
    s.put("BBBB");
    int32_t pos = 0;
    size_t n = ring_collect(s.data, SmallRing::size, 7, &pos, out);
    EXPECT_LE(n, static_cast<size_t>(SmallRing::size) + 1);
    EXPECT_EQ(pos, 7);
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
