# The emulator's fetch step fails loudly: an unknown version, a tarball that
# is not the pinned one. Run as cmake -DSOURCE_DIR=... -DWORK=... -P fetch_test.cmake
set(failures 0)
function(expect_failure what pattern)
  execute_process(COMMAND ${CMAKE_COMMAND} ${ARGN} -P ${SOURCE_DIR}/cmake/ruffle_fetch.cmake
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  # CMake wraps its messages: compare the words.
  string(REGEX REPLACE "[ \t\r\n]+" " " text "${out}${err}")
  if(rc EQUAL 0)
    message(SEND_ERROR "${what}: the step succeeded")
  elseif(NOT text MATCHES "${pattern}")
    message(SEND_ERROR "${what}: no clear message:\n${out}${err}")
  endif()
  if(EXISTS ${WORK}/out/ruffle.js)
    message(SEND_ERROR "${what}: files were unpacked")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(common -DNOTICE_FILE=${SOURCE_DIR}/third_party/ruffle/NOTICE -DOUTPUT_DIR=${WORK}/out -DSTAMP=${WORK}/out/stamp)

# A version the registry does not have (or no registry at all): npm fails.
# npm works offline here, from its cache alone, so the case asks no registry.
set(ENV{npm_config_offline} true)
file(WRITE ${WORK}/missing.cmake "set(RUFFLE_PACKAGE \"@ruffle-rs/ruffle\")\nset(RUFFLE_VERSION \"0.0.0-none\")\n"
                                 "set(RUFFLE_INTEGRITY \"sha512-none\")\nset(RUFFLE_SHA512 \"00\")\n")
expect_failure("unknown version" "could not fetch @ruffle-rs/ruffle@0\\.0\\.0-none from the npm registry"
  -DPIN_FILE=${WORK}/missing.cmake -DWORK_DIR=${WORK}/missing ${common})

# A tarball that is not the pinned one is refused before anything is unpacked.
file(MAKE_DIRECTORY ${WORK}/fake/package)
file(WRITE ${WORK}/fake/package/ruffle.js "/* not the emulator */\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E tar czf ${WORK}/fake.tgz package WORKING_DIRECTORY ${WORK}/fake)
expect_failure("wrong digest" "does not match the pinned digest"
  -DPIN_FILE=${SOURCE_DIR}/third_party/ruffle/version.cmake -DWORK_DIR=${WORK}/wrong -DLOCAL_TARBALL=${WORK}/fake.tgz
  ${common})

# A local tarball that is missing.
expect_failure("missing local tarball" "RUFFLE_TARBALL names"
  -DPIN_FILE=${SOURCE_DIR}/third_party/ruffle/version.cmake -DWORK_DIR=${WORK}/none
  -DLOCAL_TARBALL=${WORK}/no-such.tgz ${common})
file(REMOVE_RECURSE ${WORK})
