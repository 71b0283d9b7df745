# Plain C programs built the way a module developer builds one: C11 against
# the public headers, linking the library and the reference host.

# The libraries are C++. In clang sanitizer builds a C program linking them
# needs the sanitizers' C++ runtime and the C++ library, which clang's C
# driver leaves out (gcc's shared sanitizer runtimes carry them already).
function(dlk_link_sanitized_c target)
  if(DLK_SANITIZE AND CMAKE_C_COMPILER_ID MATCHES "Clang")
    target_link_options(${target} PRIVATE -fsanitize-link-c++-runtime)
    target_link_libraries(${target} PRIVATE stdc++)
  endif()
endfunction()

# dlk_add_c_module(TARGET SOURCES src... [LIBS lib...])
function(dlk_add_c_module target)
  cmake_parse_arguments(M "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${M_SOURCES})
  set_target_properties(${target} PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
  target_compile_definitions(${target} PRIVATE _POSIX_C_SOURCE=200809L)
  target_link_libraries(${target} PRIVATE dlk dlk-host ${M_LIBS})
  dlk_set_warnings(${target})
  dlk_link_sanitized_c(${target})
endfunction()
