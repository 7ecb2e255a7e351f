// What login reads besides the password: the lines typed at its prompt until
// one gives a user name, "/etc/securetty" searched for the terminal,
// "/etc/nologin" copied to the terminal, and the texts it writes to the log
// with their control characters escaped.
//
// Input: securetty, nologin and the terminal name, each ended by a NUL
// byte, then the typed bytes to the end.
#include "fuzz_support.h"
#include "logins.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// A stream over the bytes, read through the C library as login reads.
FILE* stream_of(const std::string& bytes)
{
    FILE* fp = fdopen(kxfuzz::file_with(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), "r");
    if (!fp)
        abort();
    return fp;
}

// The escaped text fits, has no control character, and is the whole text
// when there was room for it.
void check_escaped(const std::string& text, size_t size)
{
    char out[512];
    login_caret_escape(text.c_str(), out, size);
    size_t n = strlen(out);
    if (n >= size)
        abort();
    size_t controls = 0, length = strlen(text.c_str());
    for (size_t i = 0; i < n; ++i)
        if (static_cast<unsigned char>(out[i]) < 0x20 || out[i] == 0x7f)
            abort();
    for (size_t i = 0; i < length; ++i)
        controls += static_cast<unsigned char>(text[i]) < 0x20 || text[i] == 0x7f;
    if (length + controls < size && n != length + controls)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* p = reinterpret_cast<const char*>(data);
    const char* end = p + size;
    const std::string securetty = kxfuzz::next_part(p, end);
    const std::string nologin = kxfuzz::next_part(p, end);
    const std::string tty = kxfuzz::next_part(p, end);
    std::string typed(p, static_cast<size_t>(end - p));

    FILE* input = stream_of(typed);
    char name[LOGIN_NAME_SIZE];
    memset(name, 'Z', sizeof name);
    if (login_ask_name(input, name)) {
        size_t n = strnlen(name, sizeof name);
        if (n == 0 || n >= sizeof name)
            abort();
        for (size_t i = 0; i < n; ++i)
            if (!isgraph(static_cast<unsigned char>(name[i])))
                abort();
        check_escaped(name, LOGIN_NAME_SIZE * 2);
    }
    fclose(input);

    FILE* list = stream_of(securetty);
    login_tty_listed(list, tty.c_str());
    fclose(list);

    FILE* lock = stream_of(nologin);
    login_show_lock_text(lock);
    fclose(lock);
    fflush(stdout);

    // The terminal and host texts of the log lines, in their buffers.
    check_escaped(tty, 101);
    check_escaped(typed.substr(0, 400), 201);
    check_escaped(securetty.substr(0, 400), 1 + securetty.size() % 64);
    return 0;
}
