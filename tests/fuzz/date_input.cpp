// date's command line: options and every form of date text it reads, with
// the clock setter replaced so that nothing is ever set.
//
// Input: the words after "date", each ended by a NUL byte.
#include "applets.h"
#include "fuzz_support.h"
#include "kx.h"
#include "utils.h"

#include <cstdlib>
#include <ctime>
#include <getopt.h>

namespace {

int keep_clock(const timespec*) { return 0; }

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kxfuzz::isolate();
    date_clock_setter = keep_clock;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // -u puts TZ=UTC0: every input starts in the same zone, one with
    // daylight saving.
    static char zone[] = "TZ=CET-1CEST,M3.5.0,M10.5.0/3";
    putenv(zone);
    tzset();
    kxfuzz::Words words("date", data, size);
    kx_applet_name = "date";
    optind = 0;
    kxfuzz::catching_exit([&] { date_main(words.argc(), words.argv.data()); });
    return 0;
}
