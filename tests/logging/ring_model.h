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

namespace logt {

struct RingModel {
    struct Record {
        std::string text;
        int32_t start; // data offset of its first byte
        int32_t cost;  // bytes of data it covers, its wrap terminator included
    };

    explicit RingModel(int32_t size)
        : size(size)
    {
    }

    void store(const std::string& text)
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
        live.push_back({text, tail, cost});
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

} // namespace logt
