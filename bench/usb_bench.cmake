# The USB link's file upload over the fake multiplexer, and push sends
# through one cached sender beside a plain Node http2 client, also against a
# server that caps streams, refuses some and sends GOAWAYs. Benchmark
# builds leave the fakes library out, so its few sources are built here.
if(NOT TARGET vellumar_fakes)
  add_library(usb_bench_fakes STATIC
    ${PROJECT_SOURCE_DIR}/tests/fakes/fake_muxd.cpp
    ${PROJECT_SOURCE_DIR}/tests/fakes/fake_push_gauge.cpp
    ${PROJECT_SOURCE_DIR}/tests/fakes/fake_push_limits.cpp
    ${PROJECT_SOURCE_DIR}/tests/fakes/fake_asc.cpp
    ${PROJECT_SOURCE_DIR}/tests/fakes/tls_servers.cpp
    ${PROJECT_SOURCE_DIR}/tests/fakes/test_ca.cpp
    ${PROJECT_SOURCE_DIR}/tests/fakes/proxies.cpp
    ${PROJECT_SOURCE_DIR}/tests/fakes/keys.cpp)
  target_include_directories(usb_bench_fakes PUBLIC ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(usb_bench_fakes PUBLIC vellumar::json vellumar::plist vellumar::base
                        PRIVATE PkgConfig::HTTPLIB PkgConfig::OPENSSL Threads::Threads)
  set(usb_bench_fakes_lib usb_bench_fakes)
else()
  set(usb_bench_fakes_lib vellumar_fakes)
endif()
add_executable(usb_bench ${CMAKE_CURRENT_SOURCE_DIR}/usb_bench.cpp)
target_link_libraries(usb_bench PRIVATE vellumar::usb vellumar::apple vellumar::net vellumar::base ${usb_bench_fakes_lib})
