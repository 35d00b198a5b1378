# The console's first-load benchmark runs in node and headless chromium; this
# wrapper lets bench/run_all.sh start it like the other benchmarks.
find_program(NODE_PROGRAM node)
if(NODE_PROGRAM)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/console_bench
    CONTENT "#!/bin/sh\nexec env VELLUMAR_BIN=\"$<TARGET_FILE:vellumar>\" \"${NODE_PROGRAM}\" \"${CMAKE_CURRENT_SOURCE_DIR}/console_bench.mjs\" \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()
