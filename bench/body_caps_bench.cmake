add_executable(body_caps_bench ${CMAKE_CURRENT_SOURCE_DIR}/body_caps_bench.cpp)
target_compile_definitions(body_caps_bench PRIVATE VELLUMAR_BIN="$<TARGET_FILE:vellumar>")
target_link_libraries(body_caps_bench PRIVATE Threads::Threads)
add_dependencies(body_caps_bench vellumar)
