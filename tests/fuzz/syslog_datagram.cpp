// One datagram through syslogd as it arrives on the log socket: messages
// split, priorities read, lines built, named and stamped, and every ring
// line stored in a ring of the harness and checked against the model.
//
// Input: a byte choosing the ring's size, then the datagram (syslogd reads
// 1024 bytes of it at the most).
#include "../logging/ring_model.h"
#include "fuzz_support.h"
#include "logging.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct HarnessRing {
    explicit HarnessRing(int32_t size)
        : size(size)
        , data(static_cast<size_t>(size) + 4, '\0')
        , model(size)
    {
    }
    int32_t size;
    std::vector<char> data;
    int32_t head = 0, tail = 0;
    logt::RingModel<> model;
};
HarnessRing* ring;

// What syslogd hands the ring: one whole line, newline included, that
// circ_message then stores.
void store_line(const char* line)
{
    size_t length = strlen(line);
    if (length == 0 || length > 1022 || line[length - 1] != '\n')
        abort();
    int32_t l = static_cast<int32_t>(length) + 1;
    if (l > ring->size - 2)
        return;
    if (ring_store(ring->data.data(), ring->size, ring->head, ring->tail, line, l) != ring_store_result::stored)
        abort();
    ring->model.store(line);
    if (ring->head != ring->model.head() || ring->tail != ring->model.tail)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kxfuzz::isolate();
    // Stamps from the seconds since boot go through the local time zone.
    setenv("TZ", "UTC0", 1);
    static char name[] = "syslogd", ring_option[] = "-C";
    char* argv[] = {name, ring_option, nullptr};
    syslogd_settings_from(2, argv);
    syslogd_ring_store = store_line;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    static constexpr int32_t sizes[] = {1025, 1100, 1500, 2048, 3000, 4096, 8192, 16368};
    auto fresh = std::make_unique<HarnessRing>(sizes[data[0] % 8]);
    // A message without a priority keeps the level text of the one before:
    // start every input from the same one.
    static char primer[] = "<13>x";
    syslogd_ring_store = [](const char*) {};
    syslogd_handle_datagram(primer, sizeof primer - 1);
    syslogd_ring_store = store_line;
    ring = fresh.get();
    // As received: at most 1024 bytes, a zero byte after them.
    static char buf[1025];
    int n = static_cast<int>(size - 1 < 1024 ? size - 1 : 1024);
    memset(buf, 0, sizeof buf);
    memcpy(buf, data + 1, static_cast<size_t>(n));
    if (n > 0)
        syslogd_handle_datagram(buf, n);

    std::string out(static_cast<size_t>(ring->size) + 1, '\0');
    int32_t pos = ring->head;
    out.resize(ring_collect(ring->data.data(), ring->size, ring->tail, &pos, out.data()));
    if (out != ring->model.shown())
        abort();
    ring = nullptr;
    return 0;
}
