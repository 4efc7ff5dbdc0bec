# Cross-builds the Windows tree with Debian's mingw-w64 (posix threads) and runs what it builds
# under Wine, in a private prefix under the build folder.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VARKELO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VARKELO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VARKELO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VARKELO_MINGW_TRIPLE}-windres)

# One runtime inside the program: it imports only system DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# libcrypto and libssl for mingw, where tools/mingw-openssl.sh installs them.
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/../mingw-openssl.conf" VARKELO_MINGW_OPENSSL_LINES
     REGEX "^VARKELO_MINGW_OPENSSL_[A-Z]+=")
foreach(line IN LISTS VARKELO_MINGW_OPENSSL_LINES)
  string(REGEX MATCH "^([A-Z_]+)=(.*)$" _ "${line}")
  set(${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
endforeach()
set(OPENSSL_ROOT_DIR ${VARKELO_MINGW_OPENSSL_PREFIX})
set(OPENSSL_USE_STATIC_LIBS TRUE)

set(CMAKE_FIND_ROOT_PATH /usr/${VARKELO_MINGW_TRIPLE} ${VARKELO_MINGW_OPENSSL_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every program CMake or CTest runs goes through Wine with the build's own prefix, as a test program
# (tools/wine/run.sh).
set(VARKELO_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../wine/run.sh --test-program ${VARKELO_WINE_PREFIX})
