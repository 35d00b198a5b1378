# The upload benchmark drives the fake App Store Connect service; benchmark
# builds leave the tests (and so the fakes library) out, so build its sources
# here when needed.
if(NOT TARGET vellumar_fakes)
  add_library(upload_bench_fakes STATIC
    ${PROJECT_SOURCE_DIR}/tests/fakes/fake_asc.cpp
    ${PROJECT_SOURCE_DIR}/tests/fakes/fake_asc_state.cpp
    ${PROJECT_SOURCE_DIR}/tests/fakes/proxies.cpp
    ${PROJECT_SOURCE_DIR}/tests/fakes/keys.cpp)
  target_include_directories(upload_bench_fakes PUBLIC ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(upload_bench_fakes PUBLIC vellumar::json vellumar::base
                        PRIVATE PkgConfig::HTTPLIB PkgConfig::OPENSSL Threads::Threads)
  set(upload_bench_fakes_lib upload_bench_fakes)
else()
  set(upload_bench_fakes_lib vellumar_fakes)
endif()
add_executable(upload_bench ${CMAKE_CURRENT_SOURCE_DIR}/upload_bench.cpp)
target_link_libraries(upload_bench PRIVATE vellumar::apple ${upload_bench_fakes_lib})
add_executable(preview_bench ${CMAKE_CURRENT_SOURCE_DIR}/preview_bench.cpp)
target_link_libraries(preview_bench PRIVATE vellumar::apple ${upload_bench_fakes_lib})
add_executable(screenshot_bench ${CMAKE_CURRENT_SOURCE_DIR}/screenshot_bench.cpp)
target_link_libraries(screenshot_bench PRIVATE vellumar::engine vellumar::store ${upload_bench_fakes_lib})
