# Debian packages with CPack (make package): into the build directory,
#   libdlk1     libdlk.so.1, libdlk-host.so.1
#   libdlk-dev  headers, the unversioned links, dlk.pc, the CMake package
#   dlk-tools   dlkctl and its manual page
# Dependencies on Debian's libraries come from dpkg-shlibdeps; those between
# our own packages are declared here, at exactly this version.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dlk)
set(CPACK_PACKAGE_VENDOR "dlk developers")
set(CPACK_PACKAGE_CONTACT "dlk developers <dlk@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Module library of the device: bus, logging, transfers, alarms")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Runtime Development Tools)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
if(NOT CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # dpkg-shlibdeps finds our own libraries in the build tree; the packages
  # that hold them are named below instead.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${PROJECT_BINARY_DIR} ${PROJECT_BINARY_DIR}/host)
  set(_dlk_deb_runtime_depends "")
else()
  # A cross build (make cross): the target's architecture, and the libraries
  # the runtime links named by hand, since dpkg-shlibdeps reads only the
  # build machine's package database.
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
  endif()
  set(_dlk_deb_runtime_depends
    "libc6, libstdc++6, libuv1, libdbus-1-3, libcurl4, libsqlite3-0, libuuid1, libcjson1, zlib1g, libssl3")
endif()

set(_dlk_deb_version "${PROJECT_VERSION}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libdlk${DLK_SOVERSION})
if(_dlk_deb_runtime_depends)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${_dlk_deb_runtime_depends}")
endif()
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "dlk module library (runtime)\n The shared libraries every module of the device links: the message bus\n over D-Bus driven by libuv, logging, HTTP(S) and SMTP transfers, calendar\n alarms, utilities, and the reference host services.")
# The shlibs file and the ldconfig trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libdlk-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "dlk module library (development files)\n Headers (C11 and the C++17 dlk.hpp), the unversioned links, dlk.pc and the\n CMake package for building modules against libdlk.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
  "libdlk${DLK_SOVERSION} (= ${_dlk_deb_version}), libuv1-dev, libdbus-1-dev, libcjson-dev, pkg-config")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME dlk-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
  "dlk module library (tools)\n dlkctl, the module developer's tool for a running device: modules,\n messages, traffic and logs.")
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libdlk${DLK_SOVERSION} (= ${_dlk_deb_version})")
if(_dlk_deb_runtime_depends)
  string(APPEND CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS ", ${_dlk_deb_runtime_depends}")
endif()

include(CPack)
