# Cross-builds the Windows host (host/win) with mingw-w64 and, where Wine is installed, runs its
# checks there. Invoked by CTest: cmake -DSOURCE_DIR=... -DBINARY_DIR=... -DICON_FILE=... -P this file.
#
# Wine runs in a prefix of its own inside the build tree, with the build tree as its home, so
# nothing depends on the machine's display, home folder or an earlier run. It runs under a
# virtual display of its own (xvfb-run). Wine draws its own window frames ("Managed" off): there
# is no window manager on a virtual display, and a managed window's destruction would wait on one.
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/host/win -B ${BINARY_DIR} -G Ninja
          -DCMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/host/win/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release
          -DZEL_ICON_FILE=${ICON_FILE}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring the Windows host failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY_DIR} --parallel 4 RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building the Windows host failed")
endif()

find_program(WINE NAMES wine wine64 PATHS /usr/lib/wine)
if(NOT WINE)
  message(STATUS "Wine is not installed: the Windows host was built, its checks not run")
  return()
endif()

set(home ${BINARY_DIR}/wine-home)
set(prefix ${BINARY_DIR}/wine-prefix)
file(MAKE_DIRECTORY ${home})
set(wine_env ${CMAKE_COMMAND} -E env HOME=${home} WINEPREFIX=${prefix} WINEARCH=win64 WINEDEBUG=-all
             "WINEDLLOVERRIDES=mscoree,mshtml=" XDG_RUNTIME_DIR=${home} XDG_CONFIG_HOME=${home}/.config
             XDG_DATA_HOME=${home}/.local/share XDG_CACHE_HOME=${home}/.cache)
# Always a virtual display of its own, whatever DISPLAY says; its numbers start away from
# those other tests' xvfb-run picks, so two starting at once do not race for one.
find_program(XVFB_RUN xvfb-run REQUIRED)
set(display_wrapper ${XVFB_RUN} -n 171 -a -s "-screen 0 1920x1080x24")

# One shell-free script for the whole Wine session: prefix, settings, the checks, then the
# wine server stopped so nothing outlives the test.
set(session ${BINARY_DIR}/wine-session.sh)
file(WRITE ${session} "set -e
wine reg add 'HKCU\\Software\\Wine\\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null
cd '${BINARY_DIR}'
status=0
wine '${BINARY_DIR}/host_checks.exe' || status=$?
wineserver -k 2>/dev/null || true
exit $status
")
execute_process(COMMAND ${wine_env} PATH=/usr/lib/wine:$ENV{PATH} ${display_wrapper} sh ${session}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 300)
message(STATUS "${out}")
if(NOT rc EQUAL 0)
  message(STATUS "${err}")
  message(FATAL_ERROR "the Windows host checks failed under Wine (${rc})")
endif()
