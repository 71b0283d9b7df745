# Warnings for our own targets only; third-party headers come in as system
# headers through their imported targets. DLK_WERROR (off by default; make and CI turn it on) makes
# them errors; turn it off for a compiler this project is not tested with
# (a vendor SDK's), whose new warnings should not stop its build.
function(dlk_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow)
  if(DLK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  # GCC 12's -Wrestrict is wrong about std::string concatenation once
  # libstdc++'s char_traits is inlined at -O3 (GCC bug 105651): it reports
  # overlapping copies of 2^63 bytes. Off for C++ with that compiler only.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
  endif()
endfunction()
