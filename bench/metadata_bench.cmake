add_executable(metadata_bench ${CMAKE_CURRENT_SOURCE_DIR}/metadata_bench.cpp)
target_link_libraries(metadata_bench PRIVATE vellumar::engine vellumar::store vellumar::base)
