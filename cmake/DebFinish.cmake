# CPack post-build step (cmake/Package.cmake): brings each package CPack's
# DEB generator made to what Debian expects where the generator has no
# setting for it. Each package is unpacked, changed, its md5sums written
# anew, and built again with root as the owner of every file:
#  - "Multi-Arch: same" for the packages in CPACK_DLK_MULTIARCH_SAME;
#  - the library package (CPACK_DLK_LDCONFIG_TRIGGER) runs ldconfig through
#    Debian's trigger instead of the generator's postinst and postrm;
#  - manual pages compressed;
#  - a -dbgsym package's documents are those of the package it belongs to
#    (a link, as Debian's own -dbgsym packages have), and its md5sums list
#    its files by their place in the package (the generator writes paths
#    of its staging directory there).
cmake_policy(SET CMP0057 NEW)
find_program(_dpkg_deb dpkg-deb REQUIRED)
find_program(_gzip gzip REQUIRED)
find_program(_sh sh REQUIRED)
foreach(pkg IN LISTS CPACK_PACKAGE_FILES)
  execute_process(COMMAND ${_dpkg_deb} -f ${pkg} Package
    OUTPUT_VARIABLE name OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb cannot read ${pkg}")
  endif()
  set(work ${pkg}.finish)
  file(REMOVE_RECURSE ${work})
  execute_process(COMMAND ${_dpkg_deb} -R ${pkg} ${work} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb cannot unpack ${pkg}")
  endif()
  file(READ ${work}/DEBIAN/control control)

  if(name IN_LIST CPACK_DLK_MULTIARCH_SAME AND NOT control MATCHES "(^|\n)Multi-Arch:")
    string(REGEX REPLACE "(^|\n)(Architecture: [^\n]*)" "\\1\\2\nMulti-Arch: same" control
      "${control}")
    file(WRITE ${work}/DEBIAN/control "${control}")
  endif()

  if(name IN_LIST CPACK_DLK_LDCONFIG_TRIGGER)
    file(REMOVE ${work}/DEBIAN/postinst ${work}/DEBIAN/postrm)
    file(WRITE ${work}/DEBIAN/triggers "activate-noawait ldconfig\n")
  endif()

  file(GLOB_RECURSE pages ${work}/usr/share/man/*)
  foreach(page IN LISTS pages)
    if(NOT page MATCHES "\\.gz$")
      execute_process(COMMAND ${_gzip} -9n ${page} RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "gzip cannot compress ${page}")
      endif()
    endif()
  endforeach()

  if(name MATCHES "-dbgsym$" AND control MATCHES "\nDepends: ([^ ,\n]+) \\(=")
    set(owner ${CMAKE_MATCH_1})
    file(MAKE_DIRECTORY ${work}/usr/share/doc)
    file(CREATE_LINK ${owner} ${work}/usr/share/doc/${name} SYMBOLIC)
  endif()

  execute_process(
    COMMAND ${_sh} -c "find . -type f ! -path './DEBIAN/*' -printf '%P\\0' | LC_ALL=C sort -z | xargs -0 -r md5sum > DEBIAN/md5sums"
    WORKING_DIRECTORY ${work} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot list the files of ${pkg}")
  endif()
  execute_process(COMMAND ${_dpkg_deb} --root-owner-group -b ${work} ${pkg}
    OUTPUT_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb cannot build ${pkg} again")
  endif()
  file(REMOVE_RECURSE ${work})
endforeach()
