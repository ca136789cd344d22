# Cross-build for 64-bit Windows with mingw-w64 (Debian's g++-mingw-w64-x86-64-posix).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MORVALEN_MINGW_PREFIX x86_64-w64-mingw32)
# The posix thread model: std::thread and std::mutex work, through winpthread.
set(CMAKE_C_COMPILER ${MORVALEN_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MORVALEN_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${MORVALEN_MINGW_PREFIX}-windres)
set(CMAKE_OBJDUMP ${MORVALEN_MINGW_PREFIX}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${MORVALEN_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Executables carry their C, C++ and thread runtime, so they run from any
# folder (and under Wine) without the compiler's DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Tests run under Wine, in a prefix of the build's own.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
