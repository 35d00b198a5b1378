add_executable(asset_media_bench ${CMAKE_CURRENT_SOURCE_DIR}/asset_media_bench.cpp)
target_link_libraries(asset_media_bench PRIVATE vellumar::engine vellumar::store vellumar::base)
