# Run by CPack before it builds the package (CPACK_PRE_BUILD_SCRIPTS), or alone with
# cmake -DCPACK_KARVESTA_CHANGELOG=... -DCPACK_PACKAGE_VERSION=... -P check_changelog.cmake:
# a package whose changelog names another version than the project's is refused.
include("${CMAKE_CURRENT_LIST_DIR}/release.cmake")
karvesta_read_changelog("${CPACK_KARVESTA_CHANGELOG}")
if(NOT KARVESTA_CHANGELOG_VERSION STREQUAL CPACK_PACKAGE_VERSION)
  message(FATAL_ERROR "The changelog's top entry is version ${KARVESTA_CHANGELOG_VERSION}, the project's "
    "version (CMakeLists.txt) is ${CPACK_PACKAGE_VERSION}: add an entry for ${CPACK_PACKAGE_VERSION} to "
    "${CPACK_KARVESTA_CHANGELOG}")
endif()
