# Shared build settings and helpers for the module folders.

set(ZEL_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # QCoro and gcc 12 need coroutines switched on explicitly.
  list(APPEND ZEL_WARNINGS -fcoroutines)
endif()

# zel_module(<target> [SHARED|STATIC] [RECURSE] DEPS <libs...>)
# Builds every .cpp/.h of the calling folder into one library target.
function(zel_module target)
  cmake_parse_arguments(ARG "SHARED;STATIC;RECURSE" "" "DEPS;EXCLUDE" ${ARGN})
  if(ARG_RECURSE)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  endif()
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ex}")
  endforeach()
  if(ARG_SHARED)
    add_library(${target} SHARED ${srcs})
  else()
    add_library(${target} STATIC ${srcs})
  endif()
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(${target} PRIVATE ${ZEL_WARNINGS})
  target_compile_options(${target} PUBLIC $<$<CXX_COMPILER_ID:GNU>:-fcoroutines>)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
endfunction()

# zel_test(<name> DEPS <libs...>)
# One GoogleTest binary per test folder; each test case is its own CTest entry.
function(zel_test name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  add_executable(${name} ${srcs})
  target_compile_options(${name} PRIVATE ${ZEL_WARNINGS})
  target_link_libraries(${name} PRIVATE zel_test_main ${ARG_DEPS})
  # Tests find their data files through this; the environment carries one variable only, since
  # a list there would be split into separate properties.
  target_compile_definitions(${name} PRIVATE ZEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # A hang guard per test; instrumented builds run several times slower.
  set(timeout 300)
  if(ZEL_SANITIZE)
    set(timeout 1200)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
               TIMEOUT ${timeout})
endfunction()
