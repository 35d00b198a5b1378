add_executable(apps_bench ${CMAKE_CURRENT_SOURCE_DIR}/apps_bench.cpp)
target_link_libraries(apps_bench PRIVATE vellumar::engine vellumar::store vellumar::net vellumar::base)
