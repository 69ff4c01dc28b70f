# The Flash emulator's files: fetched from the npm registry at build time,
# checked against the pinned digest, unpacked beside the executable (ruffle/)
# and installed beside the program. The engine module serves them to pages.
include(${CMAKE_SOURCE_DIR}/third_party/ruffle/version.cmake)

set(RUFFLE_TARBALL "" CACHE FILEPATH
    "A local copy of the ${RUFFLE_PACKAGE} ${RUFFLE_VERSION} tarball to use instead of fetching it (still checked)")
set(H264_TARBALL "" CACHE FILEPATH
    "A local copy of the h264decoder tarball to use instead of fetching it (still checked)")
set(RUFFLE_OUTPUT_DIR ${CMAKE_BINARY_DIR}/ruffle)
set(_ruffle_stamp ${RUFFLE_OUTPUT_DIR}/.fetched-${RUFFLE_VERSION})

add_custom_command(
  OUTPUT ${_ruffle_stamp}
  COMMAND ${CMAKE_COMMAND}
    -DPIN_FILE=${CMAKE_SOURCE_DIR}/third_party/ruffle/version.cmake
    -DNOTICE_FILE=${CMAKE_SOURCE_DIR}/third_party/ruffle/NOTICE
    -DWORK_DIR=${CMAKE_BINARY_DIR}/_ruffle
    -DOUTPUT_DIR=${RUFFLE_OUTPUT_DIR}
    -DSTAMP=${_ruffle_stamp}
    -DLOCAL_TARBALL=${RUFFLE_TARBALL}
    -DPATCH_SCRIPT=${CMAKE_SOURCE_DIR}/cmake/ruffle_patch.js
    -DLIBRARY_SCRIPT=${CMAKE_SOURCE_DIR}/cmake/ruffle_library.js
    -DH264_PIN_FILE=${CMAKE_SOURCE_DIR}/third_party/h264decoder/version.cmake
    -DH264_NOTICE=${CMAKE_SOURCE_DIR}/third_party/h264decoder/NOTICE.h264
    -DH264_SCRIPT=${CMAKE_SOURCE_DIR}/cmake/h264_extract.js
    -DH264_TARBALL=${H264_TARBALL}
    -P ${CMAKE_SOURCE_DIR}/cmake/ruffle_fetch.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/third_party/ruffle/version.cmake ${CMAKE_SOURCE_DIR}/third_party/ruffle/NOTICE
          ${CMAKE_SOURCE_DIR}/cmake/ruffle_fetch.cmake ${CMAKE_SOURCE_DIR}/cmake/ruffle_patch.js
          ${CMAKE_SOURCE_DIR}/cmake/ruffle_library.js ${CMAKE_SOURCE_DIR}/cmake/h264_extract.js
          ${CMAKE_SOURCE_DIR}/third_party/h264decoder/version.cmake ${CMAKE_SOURCE_DIR}/third_party/h264decoder/NOTICE.h264
  COMMENT "Flash emulator ${RUFFLE_PACKAGE}@${RUFFLE_VERSION} from the npm registry"
  VERBATIM)
add_custom_target(ruffle ALL DEPENDS ${_ruffle_stamp})
# Whatever runs the engine module runs with the emulator's files in place.
add_dependencies(cef ruffle)

install(DIRECTORY ${RUFFLE_OUTPUT_DIR}/ DESTINATION ruffle PATTERN ".fetched-*" EXCLUDE)
