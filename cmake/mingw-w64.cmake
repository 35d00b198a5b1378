# Cross-build for Windows x86-64 with Debian's mingw-w64 toolchain. The posix
# thread model is required: the win32 one has no std::thread or
# std::shared_mutex. Libraries come from the static prefix scripts/windows-deps
# builds (VELLUMAR_WIN_PREFIX, as a cache entry or in the environment).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TRIPLE}-windres)
set(CMAKE_AR ${TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${TRIPLE}-ranlib CACHE FILEPATH "")

if(NOT VELLUMAR_WIN_PREFIX AND DEFINED ENV{VELLUMAR_WIN_PREFIX})
  set(VELLUMAR_WIN_PREFIX $ENV{VELLUMAR_WIN_PREFIX})
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELLUMAR_WIN_PREFIX)
set(CMAKE_FIND_ROOT_PATH /usr/${TRIPLE} ${VELLUMAR_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(VELLUMAR_WIN_PREFIX AND EXISTS ${VELLUMAR_WIN_PREFIX}/bin/${TRIPLE}-pkg-config)
  set(PKG_CONFIG_EXECUTABLE ${VELLUMAR_WIN_PREFIX}/bin/${TRIPLE}-pkg-config CACHE FILEPATH "")
endif()

# One self-contained program: no libstdc++, libgcc or winpthread DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
