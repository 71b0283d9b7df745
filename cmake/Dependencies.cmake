find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(DBUS REQUIRED IMPORTED_TARGET dbus-1)
pkg_check_modules(LIBUV REQUIRED IMPORTED_TARGET libuv)
pkg_check_modules(LIBCURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(CJSON REQUIRED IMPORTED_TARGET libcjson)

# Everything the library links, as one interface target.
add_library(dlk_deps INTERFACE)
add_library(dlk::deps ALIAS dlk_deps)
target_link_libraries(dlk_deps INTERFACE
  PkgConfig::DBUS PkgConfig::LIBUV PkgConfig::LIBCURL PkgConfig::SQLITE3
  PkgConfig::UUID PkgConfig::CJSON Threads::Threads)
