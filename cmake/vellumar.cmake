# vellumar_library(<name> [RECURSE] [DEPS <public deps>...] [PRIVATE <private deps>...]
#                  [TEST_DEPS <extra test deps>...])
# Builds src/<name>/*.cpp (less *_test.cpp) into the static library
# vellumar_<name> (alias vellumar::<name>), and every *_test.cpp beside it
# into one test binary <name>_test registered with CTest. RECURSE takes the
# sources of the subfolders too: one library whose files are grouped by
# domain.
function(vellumar_library name)
  cmake_parse_arguments(A "RECURSE" "" "DEPS;PRIVATE;TEST_DEPS" ${ARGN})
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
  add_library(vellumar_${name} STATIC ${srcs})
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
      add_test(NAME ${name} COMMAND ${name}_test)
      set_tests_properties(${name} PROPERTIES
        ENVIRONMENT "VELLUMAR_TEST_TMP=${CMAKE_BINARY_DIR}/testtmp;NO_PROXY=*;no_proxy=*"
        TIMEOUT 900)
      if(WIN32 AND name IN_LIST VELLUMAR_WINDOWS_TESTS)
        set_tests_properties(${name} PROPERTIES LABELS windows)
      endif()
    endif()
  endif()
endfunction()
