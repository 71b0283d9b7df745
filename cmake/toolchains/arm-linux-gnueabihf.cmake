# 32-bit ARM, hard float (Debian's armhf) with a GNU cross toolchain, e.g.
# Debian's crossbuild-essential-armhf. See linux-gnu-cross.cmake for the
# settings.
#
# time_t and file offsets are 64-bit: a 32-bit time_t ends in January 2038,
# well within a device's life (alarms a year ahead reach past it sooner), and
# glibc gives both only when asked at compile time.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(DLK_TARGET_TRIPLE arm-linux-gnueabihf)
set(DLK_QEMU qemu-arm)
set(CMAKE_C_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
