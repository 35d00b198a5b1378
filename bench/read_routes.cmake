add_executable(read_routes_bench ${CMAKE_CURRENT_SOURCE_DIR}/read_routes_bench.cpp)
target_link_libraries(read_routes_bench PRIVATE vellumar::engine vellumar::store vellumar::net vellumar::base)
