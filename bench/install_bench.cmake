add_executable(install_bench ${CMAKE_CURRENT_SOURCE_DIR}/install_bench.cpp)
target_link_libraries(install_bench PRIVATE vellumar::engine vellumar::install vellumar::store vellumar::base)
