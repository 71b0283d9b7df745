include(CMakePackageConfigHelpers)

# Install components, one Debian package each (cmake/Package.cmake):
#   Runtime      libdlk.so.1, libdlk-host.so.1 (and what has no component)
#   Development  headers, the unversioned links, dlk.pc, the CMake package
#   Tools        dlkctl and its manual page (tools/)
install(TARGETS dlk EXPORT dlkTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime
  NAMELINK_COMPONENT Development)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/dlk COMPONENT Development
  FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp")
install(FILES ${DLK_GENERATED_INCLUDE_DIR}/dlk_version.h
  ${DLK_GENERATED_INCLUDE_DIR}/dlk_module_names.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/dlk
  COMPONENT Development)

# dlk::deps is an implementation detail; the installed package re-creates the
# one dependency a module needs on its own link line (cJSON, part of our API).
install(EXPORT dlkTargets NAMESPACE dlk:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/dlk
  COMPONENT Development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/dlkConfig.cmake.in
  ${PROJECT_BINARY_DIR}/dlkConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/dlk)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/dlkConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/dlkConfig.cmake ${PROJECT_BINARY_DIR}/dlkConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/dlk COMPONENT Development)

# The prefix is found from the .pc file's own place, so the package works
# wherever it is installed (cmake --install --prefix, DESTDIR, a copied tree).
file(RELATIVE_PATH _dlk_pc_to_prefix "/dlkprefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/dlkprefix")
string(REGEX REPLACE "/$" "" _dlk_pc_to_prefix "${_dlk_pc_to_prefix}")
set(DLK_PC_PREFIX "\${pcfiledir}/${_dlk_pc_to_prefix}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/dlk.pc.in ${PROJECT_BINARY_DIR}/dlk.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/dlk.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT Development)

# The bus policy of the modules (doc/bus-policy.md): who may own the
# quorvia.dlk.* names, and the daemon limits the protocol needs. Once in the
# session bus's policy directory it is in force, and a device without the
# group locks every module out: it is a component of its own (the package
# dlk-bus-policy, which creates the group), left out of a full install
# unless asked for (cmake --install BUILD --component BusPolicy installs it
# alone).
option(DLK_INSTALL_BUS_POLICY "Install the modules' session-bus policy with everything else" OFF)
set(DLK_BUS_GROUP "dlk" CACHE STRING "The group whose processes may own quorvia.dlk.* bus names")
configure_file(${PROJECT_SOURCE_DIR}/doc/dbus/quorvia-dlk.conf.in
  ${PROJECT_BINARY_DIR}/dbus/quorvia-dlk.conf @ONLY)
if(DLK_INSTALL_BUS_POLICY)
  set(_dlk_policy_all "")
else()
  set(_dlk_policy_all EXCLUDE_FROM_ALL)
endif()
install(FILES ${PROJECT_BINARY_DIR}/dbus/quorvia-dlk.conf
  DESTINATION ${CMAKE_INSTALL_DATADIR}/dbus-1/session.d COMPONENT BusPolicy ${_dlk_policy_all})

# Each Debian package's documents (cmake/Package.cmake): the copyright and
# the changelog. Only the packages take them (EXCLUDE_FROM_ALL:
# a full install, a device image's included, leaves them out).
set(DLK_DEB_VERSION ${PROJECT_VERSION})
set(DLK_DEB_MAINTAINER "The dlk developers <dlk-developers@example.org>")
string(TIMESTAMP DLK_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(_dlk_deb_doc ${PROJECT_BINARY_DIR}/packaging/doc)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/copyright.in ${_dlk_deb_doc}/copyright @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${_dlk_deb_doc}/changelog @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/README.bus-policy.in ${_dlk_deb_doc}/README @ONLY)
find_program(DLK_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${_dlk_deb_doc}/changelog.gz
  COMMAND ${DLK_GZIP} -9nc ${_dlk_deb_doc}/changelog > ${_dlk_deb_doc}/changelog.gz
  DEPENDS ${_dlk_deb_doc}/changelog VERBATIM)
add_custom_target(dlk_deb_changelog ALL DEPENDS ${_dlk_deb_doc}/changelog.gz)
foreach(pair "Runtime;libdlk${DLK_SOVERSION}" "Development;libdlk-dev" "Tools;dlk-tools"
             "BusPolicy;dlk-bus-policy")
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES ${_dlk_deb_doc}/copyright ${_dlk_deb_doc}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()
install(FILES ${_dlk_deb_doc}/README DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/dlk-bus-policy
  COMPONENT BusPolicy EXCLUDE_FROM_ALL)

# make uninstall (the uninstall target): removes every file the last
# install recorded in install_manifest.txt, then the directories of ours
# that it left empty.
if(NOT TARGET uninstall)
  add_custom_target(uninstall
    COMMAND ${CMAKE_COMMAND} -DMANIFEST=${PROJECT_BINARY_DIR}/install_manifest.txt
            -P ${PROJECT_SOURCE_DIR}/cmake/Uninstall.cmake
    COMMENT "Removing what the last install put in place"
    VERBATIM)
endif()
