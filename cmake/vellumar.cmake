# vellumar_gtest(<name> <executable> [SHARDS <n>] [TIMEOUT <s>] [ENVIRONMENT <k=v>...])
# Registers a GoogleTest binary with CTest. With SHARDS above 1 the binary's
# cases are split by GoogleTest's own sharding into the tests <name>_1 ..
# <name>_<n>, each running every n-th case in a process of its own, so a long
# suite spreads over the cores instead of being the last one still running.
function(vellumar_gtest name exe)
  cmake_parse_arguments(A "" "SHARDS;TIMEOUT" "ENVIRONMENT;LABELS" ${ARGN})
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
endfunction()

# vellumar_library(<name> [RECURSE] [DEPS <public deps>...] [PRIVATE <private deps>...]
#                  [TEST_DEPS <extra test deps>...] [TEST_SHARDS <n>])
# Builds src/<name>/*.cpp (less *_test.cpp) into the static library
# vellumar_<name> (alias vellumar::<name>), and every *_test.cpp beside it
# into one test binary <name>_test registered with CTest. RECURSE takes the
# sources of the subfolders too: one library whose files are grouped by
# domain.
function(vellumar_library name)
  cmake_parse_arguments(A "RECURSE" "TEST_SHARDS" "DEPS;PRIVATE;TEST_DEPS" ${ARGN})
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
      set(labels)
      if(WIN32 AND name IN_LIST VELLUMAR_WINDOWS_TESTS)
        set(labels windows)
      endif()
      vellumar_gtest(${name} ${name}_test SHARDS "${A_TEST_SHARDS}" LABELS ${labels})
    endif()
  endif()
endfunction()
