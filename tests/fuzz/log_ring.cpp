// The log ring's record store against the model of which records survive,
// and the reader's walk over a segment whose header and data anyone may
// have written.
//
// Input: a mode byte, two bytes for the ring size, then either the lengths
// of the records to store (one byte each, or 0xf0 | high nibble and a low
// byte) or, for the reader, head, tail and the data bytes.
#include "../logging/ring_model.h"
#include "logging.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Input {
    const uint8_t* p;
    const uint8_t* end;
    bool empty() const { return p >= end; }
    unsigned byte() { return p < end ? *p++ : 0; }
    unsigned word() { return byte() << 8 | byte(); }
};

std::string read_all(std::vector<char>& data, int32_t size, int32_t head, int32_t tail)
{
    std::string out(static_cast<size_t>(size) + 1, '\0');
    int32_t pos = head;
    size_t n = ring_collect(data.data(), size, tail, &pos, out.data());
    if (pos != tail)
        abort();
    out.resize(n);
    return out;
}

void store_records(Input in, int32_t size)
{
    std::vector<char> data(static_cast<size_t>(size) + 4, '\0');
    int32_t head = 0, tail = 0;
    logt::RingModel<std::string_view> model(size);
    static char text[4096];
    for (int n = 0; !in.empty() && n < 20000; ++n) {
        unsigned b = in.byte();
        int32_t length = static_cast<int32_t>(b < 0xf0 ? b : (b & 0x0f) << 8 | in.byte());
        // What circ_message takes at the most: l = length + 1 <= size - 2.
        if (length > size - 3)
            length = size - 3;
        std::string_view piece = logt::ring_text(n, length);
        memcpy(text, piece.data(), piece.size());
        text[piece.size()] = '\0';
        if (ring_store(data.data(), size, head, tail, text, length + 1) != ring_store_result::stored)
            abort();
        model.store(piece);
        if (head != model.head() || tail != model.tail)
            abort();
        if (n % 256 == 0 && read_all(data, size, head, tail) != model.shown())
            abort();
    }
    if (read_all(data, size, head, tail) != model.shown())
        abort();
}

void read_hostile(Input in, int32_t size)
{
    int32_t pos = static_cast<int32_t>(in.word() << 16 | in.word());
    int32_t tail = static_cast<int32_t>(in.word() << 16 | in.word());
    // Exactly the segment's bytes, so a read past them is seen.
    std::vector<char> data(static_cast<size_t>(size) + 4);
    for (char& c : data)
        c = static_cast<char>(in.byte());
    std::vector<char> out(static_cast<size_t>(size) + 1);
    size_t n = ring_collect(data.data(), size, tail, &pos, out.data());
    if (n > out.size())
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input in{data, data + size};
    unsigned mode = in.byte();
    // From the smallest ring a record fits in to the daemon's own.
    int32_t ring_size = 4 + static_cast<int32_t>(in.word() % 16365);
    if (mode & 1)
        read_hostile(in, ring_size);
    else
        store_records(in, ring_size);
    return 0;
}
