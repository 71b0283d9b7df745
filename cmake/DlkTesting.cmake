# dlk_add_gtest(NAME SOURCES src... [LIBS lib...] [LABELS l...] [TIMEOUT s]
#               [HOST test|reference|none] [ENV VAR=value...])
#
# One GoogleTest executable; every TEST is its own CTest entry and so runs in
# its own process (the library keeps process-wide state). By default the
# executable links the internal static library and the programmable test host.
include(GoogleTest)
find_package(GTest REQUIRED)

# In a cross build the test programs run under CMAKE_CROSSCOMPILING_EMULATOR,
# and they are listed when they run (the emulator is slow at build time and
# may be missing there). The programs a test starts itself (the test module,
# dlkctl, helpers, the examples of the demo) go through the same emulator:
# its command line, one word per line, is in BUILD_DIR/target-emulator, read
# by tests/support/emulator.h and the scripts. Tests that cannot run under
# the emulator carry the label native-only and say why.
set(DLK_TEST_DISCOVERY_MODE POST_BUILD)
if(CMAKE_CROSSCOMPILING)
  set(DLK_TEST_DISCOVERY_MODE PRE_TEST)
endif()
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "\n" _dlk_emu)
  file(WRITE ${PROJECT_BINARY_DIR}/target-emulator "${_dlk_emu}\n")
else()
  file(REMOVE ${PROJECT_BINARY_DIR}/target-emulator)
endif()

function(dlk_add_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT;HOST" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 60)
  endif()
  if(NOT T_HOST)
    set(T_HOST test)
  endif()
  add_executable(${name} ${T_SOURCES})
  dlk_set_warnings(${name})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main ${T_LIBS})
  if(T_HOST STREQUAL "test")
    target_link_libraries(${name} PRIVATE dlk_static dlk_test_host)
  elseif(T_HOST STREQUAL "reference")
    target_link_libraries(${name} PRIVATE dlk_static dlk-host)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    DLK_SOURCE_DIR="${PROJECT_SOURCE_DIR}" DLK_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_ENV)
    list(APPEND props ENVIRONMENT "${T_ENV}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE ${DLK_TEST_DISCOVERY_MODE}
    PROPERTIES ${props})
endfunction()
