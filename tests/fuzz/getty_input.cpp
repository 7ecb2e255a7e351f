// What getty reads from its line: the bytes typed at the login prompt, taken
// one by one as it reads the name (erase, kill, parity, case, CR or LF, a
// break, control-d), the session modes learned from them, and the modem's
// status text of auto-baud; and the issue file it shows before the prompt,
// with its escapes.
//
// Input: a byte of settings (bit 0: several speeds, so a zero byte is a
// break; bit 1: hardware flow control), then the bytes, which serve as the
// typed name, the modem's text and the issue file alike.
#include "fuzz_support.h"
#include "kx.h"
#include "logins.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

int echo_fd = -1;
getty_name name;

bool printable(char c) { return c >= 0x20 && c < 0x7f; }

// What reading the name learned stays within what can be learned.
void check_learned(const getty_chardata& cd)
{
    if (cd.erase_char != 0x08 && cd.erase_char != 0x7f && cd.erase_char != '#')
        abort();
    if (cd.kill_char != 0x15 && cd.kill_char != '@')
        abort();
    if (cd.parity_seen < 0 || cd.parity_seen > 3)
        abort();
}

// Reads names from the bytes as getty's prompt loop does, an empty line
// asking again; the end of the bytes ends it like a hang-up.
void read_names(const uint8_t* p, const uint8_t* end, bool several_speeds)
{
    name.cd = init_chardata;
    name.length = 0;
    while (name.length == 0) {
        name.cd.end_char = 0;
        for (bool ended = false; !ended;) {
            if (p == end)
                return;
            switch (getty_take_byte(name, *p++, echo_fd, several_speeds)) {
            case name_step::more:
                if (name.length > GETTY_NAME_MAX)
                    abort();
                break;
            case name_step::done:
                ended = true;
                break;
            case name_step::line_break:
                // The next speed: the name starts again.
                name.cd = init_chardata;
                name.length = 0;
                ended = true;
                break;
            case name_step::quit:
            case name_step::overrun:
                return;
            }
            check_learned(name.cd);
        }
    }
    if (name.cd.end_char != '\r' && name.cd.end_char != '\n')
        abort();
    getty_fold_case(name);
    if (name.text[name.length] != '\0' || strlen(name.text) != name.length)
        abort();
    bool small = false;
    for (size_t i = 0; i < name.length; ++i) {
        if (!printable(name.text[i]))
            abort();
        small = small || (name.text[i] >= 'a' && name.text[i] <= 'z');
        if (name.cd.upper_only && name.text[i] >= 'A' && name.text[i] <= 'Z')
            abort();
    }
    if (name.cd.upper_only && !small)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    echo_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    return echo_fd < 0 ? 1 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const int settings = data[0];
    const uint8_t* bytes = data + 1;
    const size_t length = size - 1;

    read_names(bytes, bytes + length, settings & 1);
    struct termios tio { };
    tio.c_cflag = CS8 | CREAD | HUPCL;
    getty_final_mode(tio, name.cd, (settings & 2) ? GETTY_HARD_FLOW : 0);
    if (tio.c_cc[VERASE] != name.cd.erase_char || tio.c_cc[VKILL] != name.cd.kill_char)
        abort();
    if (name.cd.parity_seen && (tio.c_cflag & CSIZE) != CS7)
        abort();

    // auto-baud reads at most 4095 bytes of the modem's text.
    size_t modem = length < 4095 ? length : 4095;
    int code = getty_modem_speed(reinterpret_cast<const char*>(bytes), modem);
    if (code < 0 || (code && (code & ~static_cast<int>(CBAUD | CBAUDEX))))
        abort();

    int fd = kxfuzz::file_with(bytes, length);
    print_login_issue(kxfuzz::file_path(fd).c_str(), "ttyS0");
    close(fd);
    return 0;
}
