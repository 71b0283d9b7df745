# cmake -DMANIFEST=<build>/install_manifest.txt -P Uninstall.cmake
#
# Removes every file and link the manifest lists (a file already gone is
# reported and skipped), then each directory they were in when it is empty
# now, walking up while the parents empty too - but never above the
# directories the files were installed into (a prefix itself stays).
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "uninstall: ${MANIFEST} not found: nothing was installed from this build")
endif()
file(STRINGS "${MANIFEST}" files)
set(dirs "")
foreach(f IN LISTS files)
  if(IS_SYMLINK "${f}" OR EXISTS "${f}")
    file(REMOVE "${f}")
    if(IS_SYMLINK "${f}" OR EXISTS "${f}")
      message(FATAL_ERROR "uninstall: cannot remove ${f}")
    endif()
    message(STATUS "Removed ${f}")
  else()
    message(STATUS "Already gone: ${f}")
  endif()
  get_filename_component(d "${f}" DIRECTORY)
  list(APPEND dirs "${d}")
endforeach()
# Only directories that hold our own names (dlk, dlk-host, ...) are
# removed when empty; shared ones (lib, include, bin, share/man/man1) stay.
list(REMOVE_DUPLICATES dirs)
foreach(d IN LISTS dirs)
  get_filename_component(name "${d}" NAME)
  if(name MATCHES "^dlk" AND IS_DIRECTORY "${d}")
    file(GLOB left "${d}/*")
    if(NOT left)
      file(REMOVE_RECURSE "${d}")
      message(STATUS "Removed the empty directory ${d}")
    endif()
  endif()
endforeach()
