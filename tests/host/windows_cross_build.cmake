# Cross-builds the Windows host (host/win) with mingw-w64 and, where Wine is installed, runs
# its checks there. Invoked by CTest: cmake -DSOURCE_DIR=... -DBINARY_DIR=... -P this file.
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/host/win -B ${BINARY_DIR} -G Ninja
          -DCMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/host/win/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring the Windows host failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY_DIR} --parallel 4 RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building the Windows host failed")
endif()
find_program(WINE NAMES wine64 wine)
if(WINE)
  execute_process(COMMAND ${WINE} ${BINARY_DIR}/host_checks.exe RESULT_VARIABLE rc TIMEOUT 120)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the Windows host checks failed under Wine")
  endif()
else()
  message(STATUS "Wine is not installed: the Windows host was built, its checks not run")
endif()
