# The USB link's file upload over the fake multiplexer, and push sends
# through one cached sender beside a plain Node http2 client, also against a
# server that caps streams, refuses some and sends GOAWAYs.
add_executable(usb_bench ${CMAKE_CURRENT_SOURCE_DIR}/usb_bench.cpp)
target_link_libraries(usb_bench PRIVATE vellumar::usb vellumar::apple vellumar::net vellumar::base vellumar_fakes)
