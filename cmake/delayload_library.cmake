# Makes one delay-import library, lib<NAME>.a in the working folder, from MinGW's import
# library of that DLL (cmake/delayload.cmake runs it as a build step).
# Called as: cmake -DIMPORT_LIBRARY=... -DNAME=... -DDLL=... -DNM=... -DDLLTOOL=...
#   -DOBJCOPY=... -DSTRIP_UNDERSCORE=0|1 -P delayload_library.cmake

# The import library's __imp_ symbols name every function; on i686 they carry the
# stdcall decoration, which --kill-at strips from the names the DLL is asked for.
execute_process(COMMAND ${NM} -g ${IMPORT_LIBRARY} OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "__imp_[_]?[A-Za-z0-9_@?$]+" imports "${symbols}")
set(def "LIBRARY ${DLL}\nEXPORTS\n")
foreach(import IN LISTS imports)
  string(REGEX REPLACE "^__imp_" "" function ${import})
  if(STRIP_UNDERSCORE)
    string(REGEX REPLACE "^_" "" function ${function})
  endif()
  string(APPEND def "${function}\n")
endforeach()
file(WRITE ${NAME}.def "${def}")
# dlltool names the library's symbols after the paths it is given: relative ones keep the
# build folder out of them, and so out of the program's layout.
file(REMOVE lib${NAME}.a)
execute_process(COMMAND ${DLLTOOL} --kill-at --input-def ${NAME}.def --dllname ${DLL}
                        --output-delaylib lib${NAME}.a --temp-prefix ${NAME}
                COMMAND_ERROR_IS_FATAL ANY)
# Each function's member holds, in one code section, the jump through its slot and the
# thunk that the slot points to until the first call loads the DLL. The i686 linker
# drops an import library's code section when nothing names the jump (code declared with
# dllimport only names the slot), and the slot then points to address 0: the first call
# jumps there. Marked as data, the section is kept; it still lands in the program's code
# section, after .text.
execute_process(COMMAND ${OBJCOPY} --enable-deterministic-archives
                        --rename-section .text=.text$delay,contents,alloc,load,readonly,data
                        lib${NAME}.a
                COMMAND_ERROR_IS_FATAL ANY)
