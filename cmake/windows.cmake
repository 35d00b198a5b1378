# What the Windows x86-64 build adds (cmake/mingw-w64.cmake is its
# toolchain file; `make windows` and `make test-windows` drive it).

# The libraries come from the prefix scripts/windows-deps finished, and from
# nowhere else: without one the tree stops here rather than letting the
# host's pkg-config answer for it.
if(NOT VELLUMAR_WIN_PREFIX OR NOT EXISTS "${VELLUMAR_WIN_PREFIX}/.complete")
  message(FATAL_ERROR "VELLUMAR_WIN_PREFIX (\"${VELLUMAR_WIN_PREFIX}\") is not a finished Windows library prefix: "
                      "configure with the prefix scripts/windows-deps prints (make windows and make test-windows do)")
endif()
set(VELLUMAR_WIN_PKG_CONFIG ${VELLUMAR_WIN_PREFIX}/bin/${TRIPLE}-pkg-config)
if(NOT PKG_CONFIG_EXECUTABLE STREQUAL VELLUMAR_WIN_PKG_CONFIG)
  # Whatever another pkg-config answered (the host's, cached by a configure
  # that ran without the prefix) is asked again of the prefix's own.
  get_cmake_property(cached CACHE_VARIABLES)
  foreach(v ${cached})
    if(v MATCHES "^__pkg_config_(checked|arguments)_")
      unset(${v} CACHE)
    endif()
  endforeach()
  set(PKG_CONFIG_EXECUTABLE ${VELLUMAR_WIN_PKG_CONFIG} CACHE FILEPATH "the Windows prefix's pkg-config" FORCE)
endif()

# The version block carries the version the programs report (a date,
# 20261202), in the four numbers Windows shows as 2026.12.2.0.
file(STRINGS ${PROJECT_SOURCE_DIR}/src/engine/core/context.h version_line REGEX "Version = \"[0-9]+\"")
string(REGEX MATCH "([0-9][0-9][0-9][0-9])([0-9][0-9])([0-9][0-9])" VELLUMAR_VERSION_TEXT "${version_line}")
if(NOT VELLUMAR_VERSION_TEXT)
  message(FATAL_ERROR "no Version = \"YYYYMMDD\" in src/engine/core/server.h")
endif()
math(EXPR month "${CMAKE_MATCH_2}")
math(EXPR day "${CMAKE_MATCH_3}")
set(VELLUMAR_FILEVERSION "${CMAKE_MATCH_1},${month},${day},0")

# 64-bit file offsets everywhere (mingw's off_t is 32 bits by default: files
# over 2 GiB would break), Windows 10 APIs, the C runtime's *_r functions.
add_compile_definitions(_FILE_OFFSET_BITS=64 WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00 WINVER=0x0A00
                        _POSIX_THREAD_SAFE_FUNCTIONS=200112L)
# POSIX spellings the sources use, and the shim headers beside them.
add_compile_options(-include ${PROJECT_SOURCE_DIR}/src/base/win/posix.h)
include_directories(SYSTEM ${PROJECT_SOURCE_DIR}/src/base/win)
# Static libraries only (zlib comes with an import library too): the
# programs carry everything but Windows' own DLLs.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
# The prefix's libraries without a pkg-config file (stb).
link_directories(${VELLUMAR_WIN_PREFIX}/lib)
# Windows' own libraries the platform seams in base call.
set(VELLUMAR_PLATFORM_LIBS ws2_32 bcrypt iphlpapi shell32 crypt32)

# Every program carries the manifest (UTF-8 code page, long paths).
set(VELLUMAR_MANIFEST_OBJ ${CMAKE_BINARY_DIR}/vellumar-manifest.o)
execute_process(
  COMMAND ${CMAKE_RC_COMPILER} -I ${PROJECT_SOURCE_DIR}/cmake/windows
          ${PROJECT_SOURCE_DIR}/cmake/windows/manifest.rc -O coff -o ${VELLUMAR_MANIFEST_OBJ}
  COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/cmake/windows/manifest.rc ${PROJECT_SOURCE_DIR}/cmake/windows/manifest.xml)
# GCC 12's libstdc++.a defines std::type_info::operator== again, which
# C++23 code already has inline.
add_link_options(${VELLUMAR_MANIFEST_OBJ} -Wl,--allow-multiple-definition)

# binutils' archiver and linker read every object through their PE back
# end: about 80 s to archive the engine library and over a minute to link
# each large program. LLVM's archiver and LLD take under a second for each.
find_program(VELLUMAR_LLVM_AR NAMES llvm-ar-14 llvm-ar)
find_program(VELLUMAR_LLVM_RANLIB NAMES llvm-ranlib-14 llvm-ranlib)
if(VELLUMAR_LLVM_AR AND VELLUMAR_LLVM_RANLIB)
  set(CMAKE_AR ${VELLUMAR_LLVM_AR})
  set(CMAKE_RANLIB ${VELLUMAR_LLVM_RANLIB})
endif()
find_program(VELLUMAR_LLD NAMES ld.lld-14 ld.lld)
find_program(VELLUMAR_PYTHON3 python3 HINTS /usr/bin)
if(VELLUMAR_LLD AND VELLUMAR_PYTHON3)
  set(CMAKE_C_LINKER_LAUNCHER ${VELLUMAR_PYTHON3} ${PROJECT_SOURCE_DIR}/cmake/windows/lld-link ${VELLUMAR_LLD})
  set(CMAKE_CXX_LINKER_LAUNCHER ${CMAKE_C_LINKER_LAUNCHER})
endif()

# Tests run under wine64 in the build's own prefix.
set(VELLUMAR_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/wine-run.in ${CMAKE_BINARY_DIR}/wine-run @ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)

# Test files that cannot run on Windows, each with why.
set(VELLUMAR_PLATFORM_SKIP_TESTS
  store/crash_test.cpp   # kills a saving child process mid-write with SIGKILL
  # packages made by python3 and openssl, hostile tools as shell scripts, /proc,
  # and a multiplexer fake on a Unix socket
  engine/delivery/install_usb_test.cpp
  # The live-write fault sweeps: every route against every fault class at
  # each remote call, engine logic the Linux run covers whole; under wine
  # they take longer than a shard may run (the client's own reset, lost and
  # stalled replies are the net_client tests')
  engine/.+_sweep_test[.]cpp
)

# The test programs that run under wine (`make test-windows`): labelled
# "windows" and built by the windows-tests target. The others need fork,
# FIFOs, symlinks, rlimits or POSIX tools and stay Linux-only.
set(VELLUMAR_WINDOWS_TESTS base json model plist crypto certutil profile zip store inspect usb install net_client
    apple net engine cli)
function(vellumar_windows_tests)
  add_custom_target(windows-tests)
  foreach(t ${VELLUMAR_WINDOWS_TESTS})
    if(TARGET ${t}_test)
      add_dependencies(windows-tests ${t}_test)
    endif()
  endforeach()
  # The programs themselves, for the end-to-end and desktop program tests.
  foreach(t vellumar vellumar-desktop)
    if(TARGET ${t})
      add_dependencies(windows-tests ${t})
    endif()
  endforeach()
endfunction()

# A console program's icon and version block (the manifest is linked into
# every program already).
function(vellumar_windows_resources target)
  set(VELLUMAR_ICON ${PROJECT_SOURCE_DIR}/cmake/windows/vellumar.ico)
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/vellumar.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
