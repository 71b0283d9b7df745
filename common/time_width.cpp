// Every time comparison of the library is in 64 bits, and <dlk_timer.h>
// promises 64-bit seconds on every target: a build whose time_t or off_t is
// narrower stops here instead of building a library that refuses alarms
// after January 2038 and files past 2 GiB.
#include <sys/types.h>

#include <ctime>

static_assert(sizeof(time_t) == 8,
              "time_t is not 64-bit: on a 32-bit glibc target build with -D_TIME_BITS=64 "
              "-D_FILE_OFFSET_BITS=64 (glibc 2.34 or later); cmake/TimeBits.cmake sets both");
static_assert(sizeof(off_t) == 8,
              "off_t is not 64-bit: on a 32-bit glibc target build with -D_FILE_OFFSET_BITS=64; "
              "cmake/TimeBits.cmake sets it");
