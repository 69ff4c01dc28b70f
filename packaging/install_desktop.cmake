# Install-time part of the install rules: the desktop entry, the AppStream metadata, the
# icons, the manual, the copyright and changelog and, for a folder under /opt, the command
# in /usr/games. Runs with the prefix of this install.
# file(INSTALL) adds DESTDIR by itself; the other file commands need it spelt out.
set(_prefix "${CMAKE_INSTALL_PREFIX}")
if(_prefix MATCHES "^/opt/")
  # A folder under /opt is not searched by desktops: integrate with the system's share folder.
  set(_share /usr/share)
  set(_bin /usr/games)
else()
  set(_share "${_prefix}/share")
  set(_bin "")
endif()

set(_launcher "${_prefix}/karvesta-launch")
if(_launcher MATCHES "[\"`$\\\\]")
  message(FATAL_ERROR "The install folder ${_prefix} has a character that a desktop entry cannot carry")
endif()
if(_launcher MATCHES "^[A-Za-z0-9/._+,=-]+$")
  set(KARVESTA_LAUNCHER "${_launcher}")
else()
  set(KARVESTA_LAUNCHER "\"${_launcher}\"")
endif()
# One staging folder per destination: installs into two prefixes may run at once.
string(MD5 _stage "$ENV{DESTDIR}${_prefix}")
set(_stage "${KARVESTA_STAGE_DIR}/${_stage}")
set(_id com.karvesta.Karvesta)
configure_file("${KARVESTA_SOURCE_DIR}/packaging/${_id}.desktop.in" "${_stage}/${_id}.desktop" @ONLY)

file(INSTALL DESTINATION "${_share}/applications" TYPE FILE FILES "${_stage}/${_id}.desktop")
file(INSTALL DESTINATION "${_share}/metainfo" TYPE FILE FILES "${KARVESTA_STAGE_DIR}/${_id}.metainfo.xml")
file(INSTALL DESTINATION "${_share}/man/man6" TYPE FILE FILES "${KARVESTA_STAGE_DIR}/karvesta.6.gz")
file(INSTALL DESTINATION "${_share}/doc/karvesta" TYPE FILE FILES "${KARVESTA_STAGE_DIR}/changelog.gz")
file(INSTALL DESTINATION "${_share}/doc/karvesta" TYPE FILE FILES "${KARVESTA_SOURCE_DIR}/packaging/debian/copyright")
foreach(_size 16 22 24 32 48 64 128 256)
  file(INSTALL DESTINATION "${_share}/icons/hicolor/${_size}x${_size}/apps" TYPE FILE
    RENAME karvesta.png FILES "${KARVESTA_SOURCE_DIR}/resources/icons/karvesta-${_size}.png")
endforeach()
file(INSTALL DESTINATION "${_share}/icons/hicolor/scalable/apps" TYPE FILE
  FILES "${KARVESTA_SOURCE_DIR}/resources/karvesta.svg")

if(_bin)
  file(MAKE_DIRECTORY "$ENV{DESTDIR}${_bin}")
  message(STATUS "Installing: $ENV{DESTDIR}${_bin}/karvesta -> ${_launcher}")
  file(CREATE_LINK "${_launcher}" "$ENV{DESTDIR}${_bin}/karvesta" SYMBOLIC)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_bin}/karvesta")
endif()

# A direct install refreshes the desktop's caches; a package leaves that to dpkg's triggers.
if(NOT DEFINED ENV{DESTDIR} OR "$ENV{DESTDIR}" STREQUAL "")
  find_program(_icon_cache gtk-update-icon-cache)
  if(_icon_cache AND EXISTS "${_share}/icons/hicolor/index.theme")
    execute_process(COMMAND "${_icon_cache}" -q -t -f "${_share}/icons/hicolor")
  endif()
  find_program(_desktop_db update-desktop-database)
  if(_desktop_db)
    execute_process(COMMAND "${_desktop_db}" -q "${_share}/applications")
  endif()
endif()
