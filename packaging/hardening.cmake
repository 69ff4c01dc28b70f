# The distribution's build flags with all hardening on (fortify, stack protector, full
# RELRO, bind-now), as a Debian package build would get them. Not for sanitizer or
# debug builds: they change what those builds are for.
option(KARVESTA_HARDENING "Build with dpkg-buildflags' hardening flags" ON)
find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(KARVESTA_HARDENING AND DPKG_BUILDFLAGS AND NOT KARVESTA_SANITIZE AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  foreach(_kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all ${DPKG_BUILDFLAGS} --get ${_kind}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      OUTPUT_VARIABLE _flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "dpkg-buildflags --get ${_kind} failed")
    endif()
    # The build type chooses the optimisation and debug information.
    string(REGEX REPLACE " -(O[0-9s]?|g)( |$)" " " _flags " ${_flags} ")
    string(REGEX REPLACE " -(O[0-9s]?|g)( |$)" " " _flags "${_flags} ")
    separate_arguments(_flags UNIX_COMMAND "${_flags}")
    if(_kind STREQUAL "LDFLAGS")
      add_link_options(${_flags})
    else()
      add_compile_options(${_flags})
    endif()
  endforeach()
endif()
