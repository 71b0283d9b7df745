# 64-bit time_t and file offsets on every target. A 32-bit time_t ends in
# January 2038, well within a device's life (an alarm a year ahead reaches
# past it sooner), and a 32-bit off_t ends at 2 GiB. 64-bit targets have both
# already; 32-bit glibc gives them only when asked at compile time, so the
# project asks for every 32-bit glibc target, whatever toolchain file the
# build comes with (a board support package's own as much as ours). No
# exported header carries time_t or off_t: modules are not forced, though
# doc/integration.md recommends the same for them.
#
# common/time_width.cpp stops the build with a clear error where the C
# library does not give 64 bits (a glibc older than 2.34).
include(CheckCSourceCompiles)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  check_c_source_compiles("
#include <features.h>
#ifndef __GLIBC__
#error not glibc
#endif
int main(void) { return 0; }" DLK_TARGET_IS_GLIBC)
  if(DLK_TARGET_IS_GLIBC)
    add_compile_definitions(_TIME_BITS=64 _FILE_OFFSET_BITS=64)
  endif()
endif()
