# <dlk_module_names.h>: DLK_BUS_NAME_X, DLK_OBJ_PATH_X and DLK_SHORT_NAME_X for
# every row of DLK_MODULE_LIST in <dlk_modules.h>. The list is the one place
# the 24 modules are written; the preprocessor cannot define a macro per row,
# so these are written from it here, at configure time.
set(_dlk_modules_header ${PROJECT_SOURCE_DIR}/include/dlk_modules.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_dlk_modules_header})
file(READ ${_dlk_modules_header} _dlk_header)
# Each row without its line's continuation backslash (which would join the
# rows of a CMake list).
string(REGEX MATCHALL "X\\([A-Z_]+, MODULE_[A-Z_]+, \"[^\"]+\", \"[^\"]+\", \"[^\"]+\"\\)"
  _dlk_rows "${_dlk_header}")
set(_dlk_text "/* Written by the build from DLK_MODULE_LIST in dlk_modules.h; do not edit. */\n")
string(APPEND _dlk_text "#ifndef DLK_MODULE_NAMES_H\n#define DLK_MODULE_NAMES_H\n")
set(_dlk_count 0)
foreach(row IN LISTS _dlk_rows)
  string(REGEX MATCH "X\\(([A-Z_]+), MODULE_[A-Z_]+, (\"[^\"]+\"), (\"[^\"]+\"), (\"[^\"]+\")\\)" _ "${row}")
  string(APPEND _dlk_text "#define DLK_BUS_NAME_${CMAKE_MATCH_1} ${CMAKE_MATCH_3}\n")
  string(APPEND _dlk_text "#define DLK_OBJ_PATH_${CMAKE_MATCH_1} ${CMAKE_MATCH_4}\n")
  string(APPEND _dlk_text "#define DLK_SHORT_NAME_${CMAKE_MATCH_1} ${CMAKE_MATCH_2}\n")
  math(EXPR _dlk_count "${_dlk_count} + 1")
endforeach()
if(NOT _dlk_count EQUAL 24)
  message(FATAL_ERROR "dlk_modules.h: DLK_MODULE_LIST has ${_dlk_count} rows in the form "
    "X(SUFFIX, MODULE_SUFFIX, \"short\", \"bus name\", \"path\"), 24 expected")
endif()
string(APPEND _dlk_text "#endif /* DLK_MODULE_NAMES_H */\n")
file(CONFIGURE OUTPUT ${DLK_GENERATED_INCLUDE_DIR}/dlk_module_names.h CONTENT "${_dlk_text}" @ONLY)
