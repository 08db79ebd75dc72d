# 32-bit Windows (the product): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake
set(STOWLINE_MINGW_HOST i686-w64-mingw32)
# i686 unwinds with DWARF tables, which the linker keeps whole and which keep alive every
# function they describe; the program throws no exceptions, so it makes none.
set(STOWLINE_MINGW_FLAGS "-fno-asynchronous-unwind-tables")
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
