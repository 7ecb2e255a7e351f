// The words of a test or [ expression, as its command line gives them.
//
// Input: a byte choosing the name (test or [), then the words, each ended
// by a NUL byte.
#include "applets.h"
#include "fuzz_support.h"
#include "kx.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kxfuzz::isolate();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const char* name = data[0] & 1 ? "[" : "test";
    kxfuzz::Words words(name, data + 1, size - 1);
    kx_applet_name = name;
    kxfuzz::catching_exit([&] { test_main(words.argc(), words.argv.data()); });
    return 0;
}
