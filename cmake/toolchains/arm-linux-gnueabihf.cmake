# 32-bit ARM, hard float (Debian's armhf) with a GNU cross toolchain, e.g.
# Debian's crossbuild-essential-armhf. See linux-gnu-cross.cmake for the
# settings.
#
# 64-bit time_t and file offsets come from the project's own build
# (cmake/TimeBits.cmake), whatever the toolchain file.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(DLK_TARGET_TRIPLE arm-linux-gnueabihf)
set(DLK_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
