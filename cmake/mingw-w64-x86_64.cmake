# 64-bit Windows (the build that runs under 64-bit Wine in the tests).
set(STOWLINE_MINGW_HOST x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
