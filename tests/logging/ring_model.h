// A reference for the log ring: which records a reader must see after each
// store, worked out from the bytes each record covers rather than from the
// terminators the writer searches for. A record survives while no byte of it
// has been overwritten. A full ring cannot be told from an empty one, so a
// store that would leave no free byte drops the oldest survivor too, unless
// the record wraps far enough to end its first piece in the zero word after
// the data instead of in the data's last byte.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace logt {

// Text is what the model keeps of each record: an owned string, or a view
// of text that outlives the model.
template <class Text = std::string> struct RingModel {
    struct Record {
        Text text;
        int32_t start; // data offset of its first byte
        int32_t cost;  // bytes of data it covers, its wrap terminator included
    };

    explicit RingModel(int32_t size)
        : size(size)
    {
    }

    void store(Text text)
    {
        int32_t l = static_cast<int32_t>(text.size()) + 1;
        bool wraps = tail + l >= size;
        int32_t k = tail + l - size;
        int32_t cost = wraps ? l + 1 : l;
        while (!live.empty() && overlaps(live.front(), tail, cost))
            live.pop_front();
        int32_t next = (tail + cost) % size;
        if (!live.empty() && live.front().start == next) {
            if (wraps && k > 0) {
                cost = l;
                next = k;
            } else {
                live.pop_front();
            }
        }
        live.push_back({std::move(text), tail, cost});
        tail = next;
    }

    // What a reader prints: the survivors' texts, oldest first.
    std::string shown() const
    {
        std::string all;
        for (const auto& r : live)
            all += r.text;
        return all;
    }
    int32_t head() const { return live.empty() ? tail : live.front().start; }

    int32_t size;
    int32_t tail = 0;
    std::deque<Record> live;

private:
    // Whether r shares a byte with the cost bytes from start, around the ring.
    bool overlaps(const Record& r, int32_t start, int32_t cost) const
    {
        auto ahead = [&](int32_t from, int32_t to) { return ((to - from) % size + size) % size; };
        return ahead(start, r.start) < cost || ahead(r.start, start) < r.cost;
    }
};

// Record n's text of the given length: a stretch of letters of its own (where
// it starts in a long pattern, capitals or not), so that a stale piece of
// another record never passes for it. Lengths up to 16384.
inline std::string_view ring_text(int n, int32_t length)
{
    static const std::string pattern = [] {
        std::string p(2 * 32768, ' ');
        for (size_t j = 0; j < 32768; ++j) {
            p[j] = static_cast<char>('A' + (j * j / 7 + j / 3) % 26);
            p[j + 32768] = static_cast<char>(p[j] | 0x20);
        }
        return p;
    }();
    size_t from = static_cast<size_t>(n) * 7919 % 16384 + (n % 2 ? 32768 : 0);
    return std::string_view(pattern).substr(from, static_cast<size_t>(length));
}

} // namespace logt
