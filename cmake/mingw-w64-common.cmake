# Cross-compiling for Windows with Debian's MinGW-w64 (POSIX threads variant).
# Included by mingw-w64-<arch>.cmake after it has set STOWLINE_MINGW_HOST (and
# STOWLINE_MINGW_FLAGS, flags of that processor's own).
# STOWLINE_WINDOWS_DEPS names the folder holding the static wxWidgets, libcurl and expat.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${STOWLINE_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${STOWLINE_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${STOWLINE_MINGW_HOST}-windres)
set(CMAKE_AR ${STOWLINE_MINGW_HOST}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${STOWLINE_MINGW_HOST}-ranlib CACHE FILEPATH "")

list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES STOWLINE_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/${STOWLINE_MINGW_HOST} ${STOWLINE_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained .exe: no MinGW runtime DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Small: every function and object in a section of its own, and the link keeps only
# those that are used (the dependencies are built the same way).
set(CMAKE_EXE_LINKER_FLAGS_INIT "${CMAKE_EXE_LINKER_FLAGS_INIT} -Wl,--gc-sections")

# Same bytes from every build: no link time stamp (the PE checksum is then the file's
# own), no source, build or dependency folders in the binary, deterministic archives.
set(CMAKE_EXE_LINKER_FLAGS_INIT "${CMAKE_EXE_LINKER_FLAGS_INIT} -Wl,--no-insert-timestamp")
set(CMAKE_C_FLAGS_INIT "-ffunction-sections -fdata-sections ${STOWLINE_MINGW_FLAGS} -ffile-prefix-map=${CMAKE_SOURCE_DIR}=src -ffile-prefix-map=${CMAKE_BINARY_DIR}=build")
if(STOWLINE_WINDOWS_DEPS)
  string(APPEND CMAKE_C_FLAGS_INIT " -ffile-prefix-map=${STOWLINE_WINDOWS_DEPS}=deps")
endif()
set(CMAKE_CXX_FLAGS_INIT "${CMAKE_C_FLAGS_INIT}")
set(CMAKE_EXE_LINKER_FLAGS_MINSIZEREL_INIT "-s")
set(CMAKE_C_ARCHIVE_CREATE "<CMAKE_AR> qcD <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_CREATE "<CMAKE_AR> qcD <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_C_ARCHIVE_FINISH "<CMAKE_RANLIB> -D <TARGET>")
set(CMAKE_CXX_ARCHIVE_FINISH "<CMAKE_RANLIB> -D <TARGET>")
