# Build step (cmake -P): puts the pinned Flash emulator into OUTPUT_DIR.
# Any failure stops the build with a message that says what to do.
include(${PIN_FILE})
set(_what "${RUFFLE_PACKAGE}@${RUFFLE_VERSION}")
set(_tarball ${WORK_DIR}/ruffle-rs-ruffle-${RUFFLE_VERSION}.tgz)
file(MAKE_DIRECTORY ${WORK_DIR})

function(_digest_ok file result)
  set(${result} FALSE PARENT_SCOPE)
  if(EXISTS ${file})
    file(SHA512 ${file} _sum)
    if(_sum STREQUAL RUFFLE_SHA512)
      set(${result} TRUE PARENT_SCOPE)
    endif()
  endif()
endfunction()

if(LOCAL_TARBALL)
  if(NOT EXISTS ${LOCAL_TARBALL})
    message(FATAL_ERROR "Flash emulator: RUFFLE_TARBALL names ${LOCAL_TARBALL}, which does not exist.")
  endif()
  file(COPY_FILE ${LOCAL_TARBALL} ${_tarball})
else()
  _digest_ok(${_tarball} _have)
  if(NOT _have)
    file(REMOVE ${_tarball})
    find_program(NPM npm)
    if(NOT NPM)
      message(FATAL_ERROR "Flash emulator: npm is not installed, so ${_what} cannot be fetched. "
                          "Install Node.js with npm (scripts/setup.sh does), or give a copy of the tarball "
                          "with -DRUFFLE_TARBALL=<file>.")
    endif()
    execute_process(COMMAND ${NPM} pack ${_what} --loglevel=error
      WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
    if(NOT _rc EQUAL 0 OR NOT EXISTS ${_tarball})
      message(FATAL_ERROR "Flash emulator: could not fetch ${_what} from the npm registry (npm pack: ${_rc}).\n"
                          "${_err}${_out}\n"
                          "The build fetches it once into its build folder and needs the registry for that; or give a copy of the tarball "
                          "with -DRUFFLE_TARBALL=<file>.")
    endif()
  endif()
endif()

_digest_ok(${_tarball} _ok)
if(NOT _ok)
  file(SHA512 ${_tarball} _got)
  file(REMOVE ${_tarball})
  message(FATAL_ERROR "Flash emulator: the tarball of ${_what} does not match the pinned digest "
                      "(${RUFFLE_INTEGRITY}); got SHA-512 ${_got}. Nothing was unpacked.")
endif()

# Unpack aside, then replace the output at once; the source maps and the
# package's read-me are not shipped.
set(_unpacked ${WORK_DIR}/unpacked)
file(REMOVE_RECURSE ${_unpacked})
file(ARCHIVE_EXTRACT INPUT ${_tarball} DESTINATION ${_unpacked})
if(NOT EXISTS ${_unpacked}/package/ruffle.js)
  message(FATAL_ERROR "Flash emulator: ${_what} holds no ruffle.js.")
endif()
file(REMOVE_RECURSE ${OUTPUT_DIR})
file(MAKE_DIRECTORY ${OUTPUT_DIR})
file(GLOB _files ${_unpacked}/package/*)
foreach(_f ${_files})
  if(NOT _f MATCHES "\\.map$" AND NOT _f MATCHES "/README\\.md$")
    file(COPY ${_f} DESTINATION ${OUTPUT_DIR})
  endif()
endforeach()
file(COPY ${NOTICE_FILE} DESTINATION ${OUTPUT_DIR})
file(REMOVE_RECURSE ${_unpacked})
# Movies' sockets asked of the page when opened, not listed beforehand;
# without Node the emulator keeps its list (every port of the page's hosts).
if(PATCH_SCRIPT)
  find_program(NODE node)
  if(NODE)
    execute_process(COMMAND ${NODE} ${PATCH_SCRIPT} ${OUTPUT_DIR} RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
    if(NOT _rc EQUAL 0)
      message(WARNING "Flash emulator: its socket connect was left as it came (${_rc}): ${_err}")
      file(REMOVE ${OUTPUT_DIR}/karvesta-sockets.json)
    endif()
  else()
    message(WARNING "Flash emulator: Node.js not found; movies' sockets need a proxy entry for every port")
  endif()
endif()
# FileReference.upload() sends the file; without Node it stays the emulator's
# stand-in, which sends nothing.
if(UPLOAD_SCRIPT)
  find_program(NODE node)
  if(NODE)
    execute_process(COMMAND ${NODE} ${UPLOAD_SCRIPT} ${OUTPUT_DIR} RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
    if(NOT _rc EQUAL 0)
      message(WARNING "Flash emulator: FileReference.upload() was left as it came (${_rc}): ${_err}")
    endif()
  else()
    message(WARNING "Flash emulator: Node.js not found; movies cannot upload files")
  endif()
endif()
file(WRITE ${STAMP} "${RUFFLE_INTEGRITY}\n")
