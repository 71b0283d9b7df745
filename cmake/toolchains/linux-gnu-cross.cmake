# The part every Linux cross toolchain file here shares. The including file
# sets DLK_TARGET_TRIPLE (the GNU triple, also Debian's multiarch directory)
# and DLK_QEMU (the qemu-user program that runs the target's binaries).
#
# Settings (cache variables, or the environment variable of the same name):
#   DLK_SYSROOT       the target's root: its libc and the library's
#                     dependencies (scripts/cross-sysroot makes one from
#                     Debian's packages; a vendor SDK ships its own)
#   DLK_CROSS_PREFIX  prefix of the compiler programs (default TRIPLE-)
#   DLK_EMULATOR      how to run a target program on this machine (a CMake
#                     list; default: DLK_QEMU -L DLK_SYSROOT when installed,
#                     empty to build only)
set(CMAKE_SYSTEM_NAME Linux)

foreach(v DLK_SYSROOT DLK_CROSS_PREFIX DLK_EMULATOR)
  if(NOT DEFINED ${v} AND DEFINED ENV{${v}})
    set(${v} "$ENV{${v}}")
  endif()
endforeach()
# try_compile projects read this file again: hand them the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DLK_SYSROOT DLK_CROSS_PREFIX DLK_EMULATOR)

if(NOT DEFINED DLK_CROSS_PREFIX)
  set(DLK_CROSS_PREFIX "${DLK_TARGET_TRIPLE}-")
endif()
if(NOT CMAKE_C_COMPILER)
  set(CMAKE_C_COMPILER "${DLK_CROSS_PREFIX}gcc")
endif()
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER "${DLK_CROSS_PREFIX}g++")
endif()
set(CMAKE_LIBRARY_ARCHITECTURE ${DLK_TARGET_TRIPLE})

if(DLK_SYSROOT)
  set(CMAKE_SYSROOT "${DLK_SYSROOT}")
  set(CMAKE_FIND_ROOT_PATH "${DLK_SYSROOT}")
  # pkg-config reads only the target's .pc files and prefixes their paths
  # with the sysroot.
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "${DLK_SYSROOT}")
  set(ENV{PKG_CONFIG_LIBDIR}
    "${DLK_SYSROOT}/usr/lib/${DLK_TARGET_TRIPLE}/pkgconfig:${DLK_SYSROOT}/usr/lib/pkgconfig:${DLK_SYSROOT}/usr/share/pkgconfig")
  unset(ENV{PKG_CONFIG_PATH})
endif()
# Programs (python3, pkg-config, dbus-daemon) are the host's; libraries,
# headers and CMake packages only the target's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(NOT DEFINED DLK_EMULATOR)
  find_program(_dlk_qemu ${DLK_QEMU})
  if(_dlk_qemu AND DLK_SYSROOT)
    set(DLK_EMULATOR "${_dlk_qemu};-L;${DLK_SYSROOT}")
  elseif(_dlk_qemu)
    set(DLK_EMULATOR "${_dlk_qemu}")
  endif()
endif()
if(DLK_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${DLK_EMULATOR}")
endif()
