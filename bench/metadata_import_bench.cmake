add_executable(metadata_import_bench ${CMAKE_CURRENT_SOURCE_DIR}/metadata_import_bench.cpp)
target_link_libraries(metadata_import_bench PRIVATE vellumar::engine vellumar::store vellumar::base)
