add_executable(inspect_bench ${CMAKE_CURRENT_SOURCE_DIR}/inspect_bench.cpp)
target_link_libraries(inspect_bench PRIVATE vellumar::inspect vellumar::zip vellumar::plist PkgConfig::OPENSSL PkgConfig::ZLIB)
