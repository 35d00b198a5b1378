add_executable(upload_form_bench ${CMAKE_CURRENT_SOURCE_DIR}/upload_form_bench.cpp)
target_link_libraries(upload_form_bench PRIVATE vellumar::engine vellumar::store vellumar::base)
