# Debian packages with CPack (make package, scripts/package): into the build
# directory,
#   libdlk1          libdlk.so.1, libdlk-host.so.1         (Multi-Arch: same)
#   libdlk-dev       headers, the unversioned links, dlk.pc, the CMake package
#   dlk-tools        dlkctl and its manual page
#   dlk-bus-policy   the modules' session-bus policy; creates its group
# and the debug symbols of the first three in -dbgsym packages. Each package
# carries the copyright (MIT) and the changelog under /usr/share/doc. The
# Debian layout (the multiarch library directory, prefix /usr, Debian's
# build flags) comes from the configure of scripts/package.
# Dependencies on Debian's libraries come from dpkg-shlibdeps; those between
# our own packages are declared here, at exactly this version.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dlk)
set(CPACK_PACKAGE_VENDOR "The dlk developers")
set(CPACK_PACKAGE_CONTACT "${DLK_DEB_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Runtime Development Tools BusPolicy)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Stripped binaries; the debug symbols go to the -dbgsym packages, found by
# build id under /usr/lib/debug. The target's own binutils do the splitting.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_BUSPOLICY_DEBUGINFO_PACKAGE OFF)
if(CMAKE_OBJCOPY)
  set(CPACK_OBJCOPY_EXECUTABLE ${CMAKE_OBJCOPY})
endif()
if(CMAKE_READELF)
  set(CPACK_READELF_EXECUTABLE ${CMAKE_READELF})
endif()
if(NOT CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # dpkg-shlibdeps finds our own libraries in the build tree; the packages
  # that hold them are named below instead.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${PROJECT_BINARY_DIR} ${PROJECT_BINARY_DIR}/host)
  set(_dlk_deb_runtime_depends "")
else()
  # A cross build: the target's architecture, and the libraries the runtime
  # links named by hand, since dpkg-shlibdeps reads only the build machine's
  # package database.
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
  endif()
  set(_dlk_deb_runtime_depends
    "libc6, libstdc++6, libgcc-s1, libuv1, libdbus-1-3, libcurl4, libsqlite3-0, libuuid1, libcjson1, zlib1g, libssl3")
endif()

set(_dlk_deb_version "${PROJECT_VERSION}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libdlk${DLK_SOVERSION})
if(_dlk_deb_runtime_depends)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${_dlk_deb_runtime_depends}")
endif()
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS dlk-bus-policy)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "dlk module library (runtime)\nThe shared libraries every module of the device links: the message bus\nover D-Bus driven by libuv, logging, HTTP(S) and SMTP transfers, calendar\nalarms, utilities, and the reference host services.")
# The shlibs file and the ldconfig trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libdlk-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "dlk module library (development files)\nHeaders (C11 and the C++17 dlk.hpp), the unversioned links, dlk.pc and the\nCMake package for building modules against libdlk.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
  "libdlk${DLK_SOVERSION} (= ${_dlk_deb_version}), libuv1-dev, libdbus-1-dev, libcjson-dev, pkg-config")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME dlk-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
  "dlk module library (tools)\ndlkctl, the module developer's tool for a running device: modules,\nmessages, traffic and logs.")
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libdlk${DLK_SOVERSION} (= ${_dlk_deb_version})")
if(_dlk_deb_runtime_depends)
  string(APPEND CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS ", ${_dlk_deb_runtime_depends}")
endif()

# The policy is in force once installed, so it is a package of its own that
# a device's image chooses; libdlk1 alone leaves the bus open.
set(CPACK_DEBIAN_BUSPOLICY_PACKAGE_NAME dlk-bus-policy)
set(CPACK_DEBIAN_BUSPOLICY_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_BUSPOLICY_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_BUSPOLICY_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_BUSPOLICY_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_BUSPOLICY_DESCRIPTION
  "dlk modules' session-bus policy\nOnly processes of the group ${DLK_BUS_GROUP} may own the modules' bus names\n(quorvia.dlk.*), with the daemon limits the modules' protocol needs. The\ngroup is created on installation; add the modules' users to it.")
set(_dlk_deb_scripts ${PROJECT_BINARY_DIR}/packaging/bus-policy)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/bus-policy.postinst
  ${_dlk_deb_scripts}/postinst @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_BUSPOLICY_PACKAGE_CONTROL_EXTRA ${_dlk_deb_scripts}/postinst)

# What the generator cannot set is finished after it (cmake/DebFinish.cmake):
# Multi-Arch, ldconfig by trigger, compressed manual pages, the -dbgsym
# packages' documents and md5sums.
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/DebFinish.cmake)
set(CPACK_DLK_MULTIARCH_SAME "libdlk${DLK_SOVERSION};libdlk${DLK_SOVERSION}-dbgsym")
set(CPACK_DLK_LDCONFIG_TRIGGER "libdlk${DLK_SOVERSION}")

include(CPack)
