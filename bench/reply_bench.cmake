add_executable(reply_bench ${CMAKE_CURRENT_SOURCE_DIR}/reply_bench.cpp)
target_link_libraries(reply_bench PRIVATE vellumar::engine vellumar::store vellumar::net vellumar::base)
