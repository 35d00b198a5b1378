# The Windows side of the desktop program: its resources, and the window's
# stand-alone test programs (run under wine with the "windows" label).

set(VELLUMAR_DESKTOP_RESOURCES ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "the desktop program's Windows resources")

# Makes target a GUI program with the desktop program's icon, version block
# and manifest. The manifest every program of the build links is taken off
# it, as a program carries one manifest and this one adds per-monitor DPI
# and common controls 6 to it.
function(vellumar_desktop_windows_program target name)
  set(VELLUMAR_DESKTOP_NAME ${name})
  set(VELLUMAR_DESKTOP_ICON ${PROJECT_SOURCE_DIR}/cmake/windows/vellumar.ico)
  set(VELLUMAR_DESKTOP_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest)
  configure_file(${VELLUMAR_DESKTOP_RESOURCES}/desktop.manifest ${VELLUMAR_DESKTOP_MANIFEST} @ONLY)
  configure_file(${VELLUMAR_DESKTOP_RESOURCES}/desktop.rc.in ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${target}.rc PROPERTIES
                              OBJECT_DEPENDS "${VELLUMAR_DESKTOP_MANIFEST};${VELLUMAR_DESKTOP_ICON}")
  set_target_properties(${target} PROPERTIES WIN32_EXECUTABLE ON)
  get_target_property(opts ${target} LINK_OPTIONS)
  if(opts AND VELLUMAR_MANIFEST_OBJ)
    list(REMOVE_ITEM opts ${VELLUMAR_MANIFEST_OBJ})
    set_target_properties(${target} PROPERTIES LINK_OPTIONS "${opts}")
  endif()
endfunction()

if(NOT VELLUMAR_TESTS)
  return()
endif()

# The part of base the window's code calls, for the programs below that
# run without the engine (and so without the rest of base).
set(base ${PROJECT_SOURCE_DIR}/src/base)
add_library(vellumar_desktop_test_base STATIC ${base}/error.cpp ${base}/strings.cpp ${base}/env.cpp ${base}/file.cpp
            ${base}/file_windows.cpp ${base}/log.cpp ${base}/console_windows.cpp ${base}/time.cpp
            ${base}/posix_windows.cpp)
target_include_directories(vellumar_desktop_test_base PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vellumar_desktop_test_base PUBLIC PkgConfig::FMT Threads::Threads ${VELLUMAR_PLATFORM_LIBS})

# Loader stand-ins: one with the entry point (it answers a code of its own),
# one without.
add_library(webview2_loader_standin SHARED ${VELLUMAR_DESKTOP_RESOURCES}/loader_standin.c)
set_target_properties(webview2_loader_standin PROPERTIES PREFIX "" OUTPUT_NAME webview2_loader_standin)
add_library(webview2_loader_noentry SHARED ${VELLUMAR_DESKTOP_RESOURCES}/loader_standin.c)
target_compile_definitions(webview2_loader_noentry PRIVATE VELLUMAR_STANDIN_NO_ENTRY)
set_target_properties(webview2_loader_noentry PROPERTIES PREFIX "" OUTPUT_NAME webview2_loader_noentry)

add_executable(desktop_win32_test ${here}/webview2_runtime_test.cpp)
target_link_libraries(desktop_win32_test PRIVATE vellumar_desktop_shell vellumar_desktop_test_base GTest::gtest
                      GTest::gtest_main)
target_compile_definitions(desktop_win32_test PRIVATE
  VELLUMAR_STANDIN_DLL="$<TARGET_FILE:webview2_loader_standin>"
  VELLUMAR_NOENTRY_DLL="$<TARGET_FILE:webview2_loader_noentry>"
  VELLUMAR_HOST_EXE="$<TARGET_FILE:desktop_win32_host>" VELLUMAR_VERSION_TEXT="${VELLUMAR_VERSION_TEXT}")
target_link_libraries(desktop_win32_test PRIVATE version)
add_dependencies(desktop_win32_test webview2_loader_standin webview2_loader_noentry desktop_win32_host)
vellumar_gtest(desktop_win32 desktop_win32_test LABELS windows)

# The window on its own: opens on the address given, says when it is up and
# when it has closed, and ends as the program would (3 without a runtime).
add_executable(desktop_win32_host ${VELLUMAR_DESKTOP_RESOURCES}/window_host.cpp)
target_link_libraries(desktop_win32_host PRIVATE vellumar_desktop_shell vellumar_desktop_test_base)
vellumar_desktop_windows_program(desktop_win32_host desktop_win32_host)

# The window on a virtual display, its message box answered as a person
# would; the screenshots stay in the build's screenshots folder. It has a
# wine prefix of its own: a window made while any other wine program (a
# test without a display) runs in the same prefix joins that program's
# session and lands on its desktop, which has no display (CreateWindowExW
# fails with 1400). In its own prefix it runs beside the other tests.
add_test(NAME desktop_win32_window
         COMMAND bash ${VELLUMAR_DESKTOP_RESOURCES}/window_host_test.sh ${CMAKE_BINARY_DIR}/wine-run
                 $<TARGET_FILE:desktop_win32_host> $<TARGET_FILE:webview2_loader_standin>
                 ${CMAKE_BINARY_DIR}/screenshots)
set_tests_properties(desktop_win32_window PROPERTIES LABELS windows TIMEOUT 900 RESOURCE_LOCK wine_display
                     ENVIRONMENT WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix-window)

set(VELLUMAR_WINDOWS_TESTS ${VELLUMAR_WINDOWS_TESTS} desktop_win32 PARENT_SCOPE)
