# Precompiled headers. Parsing the common headers (the standard library,
# GoogleTest, the records and the engine's server) is half the compile time
# of a test build file, and the engine and its tests are half of the
# build; each target listed below parses them once. The Windows cross-build
# keeps to plain includes.
if(WIN32)
  set(pch_default OFF)
else()
  set(pch_default ON)
endif()
option(VELLUMAR_PCH "Precompile the common headers of the larger targets" ${pch_default})
if(VELLUMAR_PCH AND CCACHE_PROGRAM)
  # ccache hashes the precompiled header (CMake brings it in with -include,
  # which ccache follows) but caches a compile that uses one only when told
  # that __DATE__/__TIME__ and the defines it was made with don't change the
  # output.
  set(launcher ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
  # clang writes the header's time into the precompiled one, which ccache
  # would take for a change on every build.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
  endif()
endif()

# Unity batches. Most of a file's compile time is parsing the headers it
# shares with its neighbours (the standard library, fmt, the records, the
# engine's server, GoogleTest); compiled in batches of a few files, a
# library parses them once per batch instead of once per file. Files that
# cannot share a batch (each defines the same file-local name) are kept
# apart with SKIP_UNITY_BUILD_INCLUSION beside their target.
option(VELLUMAR_UNITY "Compile the libraries and test programs in unity batches" ON)
set(VELLUMAR_UNITY_BATCH 8 CACHE STRING "files in one unity batch")
function(vellumar_unity target)
  if(VELLUMAR_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VELLUMAR_UNITY_BATCH})
  endif()
endfunction()

# vellumar_unity_groups(<target> "<files>" "<files>" ...)
# Batches <target> by hand: each argument lists the files (relative to the
# current folder) of one batch. For test programs whose files keep helpers
# of the same names (each its own `created`, `storedApp`...): files that
# share such a name go to different batches. A file in no batch, a new one
# for instance, is compiled on its own.
function(vellumar_unity_groups target)
  if(NOT VELLUMAR_UNITY OR NOT TARGET ${target})
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD_MODE GROUP)
  set(i 0)
  foreach(group ${ARGN})
    separate_arguments(files UNIX_COMMAND "${group}")
    set_source_files_properties(${files} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${target}_${i})
    math(EXPR i "${i} + 1")
  endforeach()
endfunction()

# Headers nearly every file of a C++ target includes.
set(VELLUMAR_PCH_STD <algorithm> <atomic> <chrono> <cstdint> <functional> <map> <memory> <mutex>
    <optional> <set> <string> <string_view> <thread> <utility> <vector>)
set(VELLUMAR_PCH_GTEST <gtest/gtest.h> <gmock/gmock.h>)

# vellumar_pch(<target> <header>...)
# Precompiles the standard headers above and the given ones for <target>
# (project headers as <dir/name.h>: a quoted name would be taken relative to
# the folder of the CMakeLists.txt).
# Only worth it for a target of several files: the header is parsed once
# more to make it.
function(vellumar_pch target)
  if(VELLUMAR_PCH)
    target_precompile_headers(${target} PRIVATE ${VELLUMAR_PCH_STD} ${ARGN})
  endif()
endfunction()

# vellumar_gtest(<name> <executable> [SHARDS <n>] [TIMEOUT <s>] [COST <s>] [ENVIRONMENT <k=v>...])
# Registers a GoogleTest binary with CTest. With SHARDS above 1 the binary's
# cases are split by GoogleTest's own sharding into the tests <name>_1 ..
# <name>_<n>, each running every n-th case in a process of its own, so a long
# suite spreads over the cores instead of being the last one still running.
# COST is about how many seconds one of them runs on a two-core machine: a
# fresh build tree has no timings of its own yet, and CTest starts the
# costliest tests first, so the long ones don't begin last.
function(vellumar_gtest name exe)
  cmake_parse_arguments(A "" "SHARDS;TIMEOUT;COST" "ENVIRONMENT;LABELS" ${ARGN})
  if(NOT A_SHARDS)
    set(A_SHARDS 1)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 900)
  endif()
  set(env VELLUMAR_TEST_TMP=${CMAKE_BINARY_DIR}/testtmp NO_PROXY=* no_proxy=* ${A_ENVIRONMENT})
  if(A_SHARDS EQUAL 1)
    set(names ${name})
    add_test(NAME ${name} COMMAND ${exe})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}" TIMEOUT ${A_TIMEOUT})
  else()
    set(names)
    foreach(i RANGE 1 ${A_SHARDS})
      math(EXPR index "${i} - 1")
      add_test(NAME ${name}_${i} COMMAND ${exe})
      set_tests_properties(${name}_${i} PROPERTIES
        ENVIRONMENT "${env};GTEST_TOTAL_SHARDS=${A_SHARDS};GTEST_SHARD_INDEX=${index}"
        TIMEOUT ${A_TIMEOUT})
      list(APPEND names ${name}_${i})
    endforeach()
  endif()
  if(A_LABELS)
    set_tests_properties(${names} PROPERTIES LABELS "${A_LABELS}")
  endif()
  if(A_COST)
    set_tests_properties(${names} PROPERTIES COST ${A_COST})
  endif()
endfunction()

# vellumar_library(<name> [RECURSE] [DEPS <public deps>...] [PRIVATE <private deps>...]
#                  [TEST_DEPS <extra test deps>...] [TEST_SHARDS <n>] [TEST_COST <s>]
#                  [PCH <header>...] [TEST_PCH <header>...])
# Builds src/<name>/*.cpp (less *_test.cpp) into the static library
# vellumar_<name> (alias vellumar::<name>), and every *_test.cpp beside it
# into one test binary <name>_test registered with CTest. RECURSE takes the
# sources of the subfolders too: one library whose files are grouped by
# domain. PCH lists the headers to precompile for the library (besides the
# standard ones); the test binary precompiles GoogleTest and TEST_PCH once it
# has a few files.
function(vellumar_library name)
  cmake_parse_arguments(A "RECURSE" "TEST_SHARDS;TEST_COST" "DEPS;PRIVATE;TEST_DEPS;PCH;TEST_PCH" ${ARGN})
  if(A_RECURSE)
    set(glob GLOB_RECURSE)
  else()
    set(glob GLOB)
  endif()
  file(${glob} srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  if(NOT srcs)
    # A folder still being written may have headers only.
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${stub} "")
    set(srcs ${stub})
  endif()
  add_library(vellumar_${name} ${VELLUMAR_LIB_KIND} ${srcs})
  add_library(vellumar::${name} ALIAS vellumar_${name})
  target_include_directories(vellumar_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(vellumar_${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE})
  vellumar_unity(vellumar_${name})
  if(A_PCH)
    vellumar_pch(vellumar_${name} ${A_PCH})
  endif()
  if(VELLUMAR_TESTS)
    file(${glob} tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    foreach(skip ${VELLUMAR_PLATFORM_SKIP_TESTS})
      list(FILTER tests EXCLUDE REGEX "/src/${skip}$")
    endforeach()
    if(tests)
      add_executable(${name}_test ${tests})
      target_link_libraries(${name}_test PRIVATE vellumar_${name} ${A_PRIVATE} ${A_TEST_DEPS}
                            GTest::gtest GTest::gtest_main GTest::gmock)
      target_include_directories(${name}_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
      vellumar_unity(${name}_test)
      list(LENGTH tests test_count)
      if(test_count GREATER_EQUAL 4 OR A_TEST_PCH)
        vellumar_pch(${name}_test ${VELLUMAR_PCH_GTEST} ${A_TEST_PCH})
      endif()
      set(labels)
      if(WIN32 AND name IN_LIST VELLUMAR_WINDOWS_TESTS)
        set(labels windows)
      endif()
      vellumar_gtest(${name} ${name}_test SHARDS "${A_TEST_SHARDS}" COST "${A_TEST_COST}" LABELS ${labels})
    endif()
  endif()
endfunction()
