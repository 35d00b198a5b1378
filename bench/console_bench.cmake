# The console's benchmarks run in node and headless chromium; these
# wrappers let bench/run_all.sh start them like the other benchmarks.
find_program(NODE_PROGRAM node)
if(NODE_PROGRAM)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/console_bench
    CONTENT "#!/bin/sh\nexec env VELLUMAR_BIN=\"$<TARGET_FILE:vellumar>\" \"${NODE_PROGRAM}\" \"${CMAKE_CURRENT_SOURCE_DIR}/console_bench.mjs\" \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/console_panels_bench
    CONTENT "#!/bin/sh\nexec env VELLUMAR_BIN=\"$<TARGET_FILE:vellumar>\" \"${NODE_PROGRAM}\" \"${CMAKE_CURRENT_SOURCE_DIR}/console_panels.mjs\" \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()
