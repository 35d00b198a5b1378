add_executable(cli_bench ${CMAKE_CURRENT_SOURCE_DIR}/cli_bench.cpp)
target_compile_definitions(cli_bench PRIVATE VELLUMAR_BIN="$<TARGET_FILE:vellumar>")
target_link_libraries(cli_bench PRIVATE vellumar::cli PkgConfig::HTTPLIB Threads::Threads)
add_dependencies(cli_bench vellumar)
