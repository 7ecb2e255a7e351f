// What the TFTP client does with the packets of its server: a run of
// replies, each judged as the transfer stands after the one before.
//
// Input: a mode byte (bit 0: a put, else a get), then packets, each one
// length byte and that many bytes.
#include "diag.h"
#include "fuzz_support.h"
#include "kx.h"
#include "packets.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

int sink = -1;
uint8_t source[3 * TFTP_BLOCK + 100];

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kx_applet_name = "tftp";
    sink = open("/dev/null", O_WRONLY);
    for (size_t i = 0; i < sizeof source; ++i)
        source[i] = static_cast<uint8_t>(i);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    tftp_state t;
    t.put = data[0] & 1;
    t.local = "unused";
    t.remote = "f";
    t.local_fd = t.put ? kxfuzz::file_with(source, sizeof source) : sink;
    size_t at = 1;
    while (at < size) {
        size_t length = data[at++];
        if (length > size - at)
            length = size - at;
        // Only packets of a whole header reach the judge; copy so that
        // nothing past length is there to be read.
        if (length >= TFTP_HEADER) {
            auto* packet = static_cast<uint8_t*>(std::malloc(length));
            std::memcpy(packet, data + at, length);
            tftp_verdict v = tftp_on_reply(t, packet, length);
            std::free(packet);
            if (t.out_len > TFTP_PACKET)
                abort();
            if (v == tftp_verdict::send && get_be16(t.out) != (t.put ? 3 : 4))
                abort();
            if (v == tftp_verdict::done || v == tftp_verdict::fail)
                break;
        }
        at += length;
    }
    if (t.put)
        close(t.local_fd);
    return 0;
}
