# The exported interface is the union of the per-family lists in
# cmake/exports/*.txt (one name per line, '#' comments). The linker version
# script is generated from them, and tests/abi compares the built library's
# dynamic symbol table with the same lists.
file(GLOB DLK_EXPORT_LISTS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/exports/*.txt)
list(SORT DLK_EXPORT_LISTS)
set(_names "")
foreach(list_file ${DLK_EXPORT_LISTS})
  file(STRINGS ${list_file} _lines)
  foreach(line ${_lines})
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    string(APPEND _names "    ${line};\n")
  endforeach()
endforeach()
set(DLK_VERSION_SCRIPT ${PROJECT_BINARY_DIR}/dlk.map)
file(CONFIGURE OUTPUT ${DLK_VERSION_SCRIPT} CONTENT "{\n  global:\n${_names}  local:\n    *;\n};\n")
