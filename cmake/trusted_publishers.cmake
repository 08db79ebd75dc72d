# Checks STOWLINE_TRUSTED_PUBLISHERS, the publishers whose signature the installer must
# carry: empty, or "sha256:" and the 64 hex digits of a certificate's SHA-256 per entry,
# entries separated by ';'. Anything else stops the configure step.
# Also runs as a script: cmake -DSTOWLINE_TRUSTED_PUBLISHERS=... -P trusted_publishers.cmake
function(stowline_check_trusted_publishers list)
  foreach(entry IN LISTS list)
    if(NOT entry MATCHES "^sha256:[0-9A-Fa-f]+$")
      message(FATAL_ERROR "STOWLINE_TRUSTED_PUBLISHERS: \"${entry}\" is not sha256:<64 hex digits> "
        "(the SHA-256 of a certificate's DER encoding, as openssl x509 -in CERT -outform DER | sha256sum "
        "prints it; several entries are separated by ';')")
    endif()
    string(LENGTH "${entry}" length)
    if(NOT length EQUAL 71)
      message(FATAL_ERROR "STOWLINE_TRUSTED_PUBLISHERS: \"${entry}\" must have exactly 64 hex digits "
        "after sha256:")
    endif()
  endforeach()
  # An empty entry ("a;;b", a trailing ';') is skipped by foreach but would name nobody.
  if(NOT list STREQUAL "" AND list MATCHES "(^;|;;|;$)")
    message(FATAL_ERROR "STOWLINE_TRUSTED_PUBLISHERS: \"${list}\" has an empty entry")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  stowline_check_trusted_publishers("${STOWLINE_TRUSTED_PUBLISHERS}")
endif()
