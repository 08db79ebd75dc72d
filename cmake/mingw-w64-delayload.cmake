# Delay-import libraries for the system DLLs that are not KnownDLLs. Windows looks for
# such a DLL in the program's own folder first when it resolves static imports, before
# the program's first line runs; a delay import is loaded on first use instead, after
# the entry point has restricted the search to the system folder. Each library is made
# from MinGW's own import library with dlltool and found ahead of it through -L.
# COMCTL32, bound side by side by the application manifest, is delay-loaded too: its own
# imports (UxTheme, MSIMG32) would otherwise be looked for beside the program as well.
# The entry point's delay-load hook (platform/windows/startup_windows.cpp) loads each one
# from the system folder only: through the restricted search where Windows has it, by its
# full path where it does not.
# Included by mingw-w64-common.cmake once STOWLINE_MINGW_HOST is set.
set(STOWLINE_DELAYLOAD_DLLS version uxtheme crypt32 wintrust bcrypt oleacc winmm winspool comctl32
    iphlpapi secur32 usp10 dwmapi msimg32)
set(STOWLINE_DELAYLOAD_DIR ${CMAKE_BINARY_DIR}/delayload)

# A check's scratch project (try_compile) links nothing that ships: it goes without.
# CMAKE_IN_TRY_COMPILE is not set yet when the toolchain file is read there; making the
# libraries anew for every check took most of a configure step's time.
get_property(inTryCompile GLOBAL PROPERTY IN_TRY_COMPILE)
if(inTryCompile)
  return()
endif()

# The stamp is named after the recipe: this file, the host, its dlltool and MinGW's
# import libraries it reads. A build folder made by another recipe makes them anew, in an
# emptied folder, so that no library of a DLL since dropped from the list stays ahead of
# MinGW's.
file(SHA256 ${CMAKE_CURRENT_LIST_FILE} recipeHash)
execute_process(COMMAND ${STOWLINE_MINGW_HOST}-dlltool --version
                OUTPUT_VARIABLE dlltoolVersion COMMAND_ERROR_IS_FATAL ANY)
string(REGEX REPLACE "\n.*" "" dlltoolVersion "${dlltoolVersion}")
set(delayloadRecipe "${STOWLINE_MINGW_HOST}\n${dlltoolVersion}\n${recipeHash}\n")
foreach(name IN LISTS STOWLINE_DELAYLOAD_DLLS)
  set(importLibrary /usr/${STOWLINE_MINGW_HOST}/lib/lib${name}.a)
  if(EXISTS ${importLibrary})
    file(SHA256 ${importLibrary} libraryHash)
    string(APPEND delayloadRecipe "${name} ${libraryHash}\n")
    # A MinGW update configures the build anew, and so makes the libraries again.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${importLibrary})
  endif()
endforeach()
string(SHA256 recipeHash "${delayloadRecipe}")
string(SUBSTRING ${recipeHash} 0 16 recipeHash)
set(delayloadStamp ${STOWLINE_DELAYLOAD_DIR}/.complete-${recipeHash})

if(NOT EXISTS ${delayloadStamp})
  file(REMOVE_RECURSE ${STOWLINE_DELAYLOAD_DIR})
  file(MAKE_DIRECTORY ${STOWLINE_DELAYLOAD_DIR})
  foreach(name IN LISTS STOWLINE_DELAYLOAD_DLLS)
    set(importLibrary /usr/${STOWLINE_MINGW_HOST}/lib/lib${name}.a)
    if(NOT EXISTS ${importLibrary})
      continue()
    endif()
    # The import library's __imp_ symbols name every function; on i686 they carry the
    # stdcall decoration, which --kill-at strips from the names the DLL is asked for.
    execute_process(COMMAND ${STOWLINE_MINGW_HOST}-nm -g ${importLibrary}
                    OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX MATCHALL "__imp_[_]?[A-Za-z0-9_@?$]+" imports "${symbols}")
    set(dllName ${name}.dll)
    if(name STREQUAL "winspool")
      set(dllName winspool.drv)
    endif()
    set(def "LIBRARY ${dllName}\nEXPORTS\n")
    foreach(import IN LISTS imports)
      string(REGEX REPLACE "^__imp_" "" function ${import})
      if(STOWLINE_MINGW_HOST MATCHES "^i686")
        string(REGEX REPLACE "^_" "" function ${function})
      endif()
      string(APPEND def "${function}\n")
    endforeach()
    file(WRITE ${STOWLINE_DELAYLOAD_DIR}/${name}.def "${def}")
    # dlltool names the library's symbols after the paths it is given: relative ones
    # keep the build folder out of them, and so out of the program's layout.
    execute_process(COMMAND ${STOWLINE_MINGW_HOST}-dlltool --kill-at
                            --input-def ${name}.def --dllname ${dllName}
                            --output-delaylib lib${name}.a --temp-prefix ${name}
                    WORKING_DIRECTORY ${STOWLINE_DELAYLOAD_DIR}
                    COMMAND_ERROR_IS_FATAL ANY)
    # Each function's member holds, in one code section, the jump through its slot and
    # the thunk that the slot points to until the first call loads the DLL. The i686
    # linker drops an import library's code section when nothing names the jump (code
    # declared with dllimport only names the slot), and the slot then points to address
    # 0: the first call jumps there. Marked as data, the section is kept; it still lands
    # in the program's code section, after .text.
    execute_process(COMMAND ${STOWLINE_MINGW_HOST}-objcopy --enable-deterministic-archives
                            --rename-section .text=.text$delay,contents,alloc,load,readonly,data
                            lib${name}.a
                    WORKING_DIRECTORY ${STOWLINE_DELAYLOAD_DIR}
                    COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  file(TOUCH ${delayloadStamp})
endif()
