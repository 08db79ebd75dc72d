# Delay-import libraries for the system DLLs that are not KnownDLLs. Windows looks for
# such a DLL in the program's own folder first when it resolves static imports, before
# the program's first line runs; a delay import is loaded on first use instead, after
# the entry point has restricted the search to the system folder. Each library is made
# from MinGW's own import library (cmake/delayload_library.cmake) into the build's
# delayload/ folder, which every link searches ahead of MinGW's.
# COMCTL32, bound side by side by the application manifest, is delay-loaded too: its own
# imports (UxTheme, MSIMG32) would otherwise be looked for beside the program as well.
# The entry point's delay-load hook (platform/windows/startup_windows.cpp) loads each one
# from the system folder only: through the restricted search where Windows has it, by its
# full path where it does not.
# Included by the top-level CMakeLists.txt when building for Windows with MinGW; call
# stowline_link_delayload() once every target is defined.
set(STOWLINE_DELAYLOAD_DLLS version uxtheme crypt32 wintrust bcrypt oleacc winmm winspool comctl32
    iphlpapi secur32 usp10 dwmapi msimg32)
set(delayloadDir ${CMAKE_BINARY_DIR}/delayload)

# MinGW's import libraries, where the compiler finds them.
execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=libkernel32.a
                OUTPUT_VARIABLE kernel32Library OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
file(REAL_PATH ${kernel32Library} kernel32Library)
get_filename_component(mingwLibDir ${kernel32Library} DIRECTORY)
if(NOT CMAKE_DLLTOOL)
  message(FATAL_ERROR "no dlltool beside the compiler: the delay-import libraries need it")
endif()
# i686's C names carry a leading underscore, which the DLL's export names do not.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(stripUnderscore 1)
else()
  set(stripUnderscore 0)
endif()

file(MAKE_DIRECTORY ${delayloadDir})
set(delayloadLibraries "")
set(delayloadNames "")
foreach(name IN LISTS STOWLINE_DELAYLOAD_DLLS)
  set(importLibrary ${mingwLibDir}/lib${name}.a)
  if(NOT EXISTS ${importLibrary})
    continue()
  endif()
  set(dllName ${name}.dll)
  if(name STREQUAL "winspool")
    set(dllName winspool.drv)
  endif()
  add_custom_command(OUTPUT ${delayloadDir}/lib${name}.a
    COMMAND ${CMAKE_COMMAND} -DIMPORT_LIBRARY=${importLibrary} -DNAME=${name} -DDLL=${dllName}
            -DNM=${CMAKE_NM} -DDLLTOOL=${CMAKE_DLLTOOL} -DOBJCOPY=${CMAKE_OBJCOPY}
            -DSTRIP_UNDERSCORE=${stripUnderscore}
            -P ${CMAKE_CURRENT_LIST_DIR}/delayload_library.cmake
    WORKING_DIRECTORY ${delayloadDir}
    DEPENDS ${importLibrary} ${CMAKE_CURRENT_LIST_DIR}/delayload_library.cmake
    COMMENT "Delay-import library for ${dllName}")
  list(APPEND delayloadLibraries ${delayloadDir}/lib${name}.a)
  list(APPEND delayloadNames lib${name}.a)
endforeach()
# A library of a DLL since dropped from the list would still be found ahead of MinGW's.
file(GLOB madeBefore RELATIVE ${delayloadDir} ${delayloadDir}/*.a)
foreach(library IN LISTS madeBefore)
  if(NOT library IN_LIST delayloadNames)
    file(REMOVE ${delayloadDir}/${library})
  endif()
endforeach()
add_custom_target(stowline_delayload DEPENDS ${delayloadLibraries})

# Every executable of the project links with the folder ahead of MinGW's, after the
# libraries are made, and again when one of them changes. The folder is named relative to
# the build folder, where every link runs: the linker orders import tables by their
# library's path, and a build folder's own path must not decide that.
function(stowline_link_delayload)
  set(directories ${CMAKE_SOURCE_DIR})
  while(directories)
    list(POP_FRONT directories directory)
    get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
    list(APPEND directories ${subdirectories})
    get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "EXECUTABLE")
        add_dependencies(${target} stowline_delayload)
        target_link_options(${target} PRIVATE -Ldelayload)
        set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${delayloadLibraries})
      endif()
    endforeach()
  endwhile()
endfunction()
