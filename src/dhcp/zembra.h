// The device maker's message-log library: one printf-style entry. The
// level is 5 for events (3 for the server's OFFER failures); the second
// argument is always 2. The result is never used.
#pragma once

extern "C" int zembrad(int level, int kind, const char* format, ...) __attribute__((format(printf, 3, 4)));
