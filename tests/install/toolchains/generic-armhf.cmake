# A plain toolchain file for 32-bit ARM (hard float), as a board support
# package writes one: compilers, the target's root, find modes. Nothing of
# the project's own toolchain files: no time or file-offset flags, no
# multiarch settings, no emulator. The root comes from the environment
# (TARGET_SYSROOT), the compilers' prefix from TARGET_PREFIX (default
# arm-linux-gnueabihf-).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
if(DEFINED ENV{TARGET_PREFIX})
  set(_prefix "$ENV{TARGET_PREFIX}")
else()
  set(_prefix arm-linux-gnueabihf-)
endif()
set(CMAKE_C_COMPILER ${_prefix}gcc)
set(CMAKE_CXX_COMPILER ${_prefix}g++)
set(CMAKE_SYSROOT "$ENV{TARGET_SYSROOT}")
# Roots a caller names (-DCMAKE_FIND_ROOT_PATH=...) come first.
list(APPEND CMAKE_FIND_ROOT_PATH "$ENV{TARGET_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
