# 64-bit ARM (Debian's arm64) with a GNU cross toolchain, e.g. Debian's
# crossbuild-essential-arm64. See linux-gnu-cross.cmake for the settings.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(DLK_TARGET_TRIPLE aarch64-linux-gnu)
set(DLK_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
