# Install rules and the Debian package. Included from the top CMakeLists.txt after the
# targets, so it can install programs defined anywhere in the tree.
#
#   cmake --install build/default --prefix ~/.local/opt/veltora   a user's own install
#   scripts/package                    veltora-headless_<version>_<arch>.deb, veltora_...deb
#
# Two install components, one Debian package each:
#   headless  veltora-headless: the monitor without a window, its systemd unit, the udev
#             rule example, veltora-sim, veltora-replay and veltora-history; no desktop
#             library
#   window    veltora: the window, its menu entry, icons and AppStream data; depends on
#             veltora-headless, whose program runs veltora --headless

include(GNUInstallDirs)

set(VELTORA_APP_ID io.github.veltora.Veltora)
set(VELTORA_PACKAGE_MAINTAINER "The Veltora developers <maintainer@example.org>" CACHE STRING
    "The Maintainer field of the Debian package and its changelog: Name <address>")
set(VELTORA_HOMEPAGE "${PROJECT_HOMEPAGE_URL}" CACHE STRING
    "The project's home page: the package's Homepage field and the AppStream URLs")

set(_veltora_pkg_out "${PROJECT_BINARY_DIR}/packaging")
set(_veltora_pkg_in "${PROJECT_SOURCE_DIR}/cmake/packaging")
file(MAKE_DIRECTORY "${_veltora_pkg_out}")

# --- Programs ------------------------------------------------------------------------------
set(_veltora_programs)
foreach(program veltora veltora-headless veltora-sim veltora-replay veltora-history)
  if(TARGET ${program})
    list(APPEND _veltora_programs ${program})
    if(program STREQUAL "veltora")
      set(_veltora_component_${program} window)
    else()
      set(_veltora_component_${program} headless)
    endif()
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
      COMPONENT ${_veltora_component_${program}})
  endif()
endforeach()
# Each package's own documentation folder (Debian wants one per package).
set(_veltora_doc_headless "${CMAKE_INSTALL_DATADIR}/doc/veltora-headless")
set(_veltora_doc_window "${CMAKE_INSTALL_DATADIR}/doc/veltora")

# --- The release day, as the changelog and the manual pages want it ---------------------
# Days since 1970-01-01 by the civil-from-days inverse (proleptic Gregorian calendar).
if(NOT VELTORA_RELEASE_DATE MATCHES "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
  message(FATAL_ERROR "VELTORA_RELEASE_DATE is not YYYY-MM-DD: '${VELTORA_RELEASE_DATE}'")
endif()
set(_year "${CMAKE_MATCH_1}")
set(_day_text "${CMAKE_MATCH_3}")  # two digits, as date -R writes it
math(EXPR _month "${CMAKE_MATCH_2}")  # reads "08" as 8, without the zero
math(EXPR _day "${CMAKE_MATCH_3}")
if(_month LESS_EQUAL 2)
  math(EXPR _y "${_year} - 1")
  math(EXPR _mp "${_month} + 9")
else()
  set(_y "${_year}")
  math(EXPR _mp "${_month} - 3")
endif()
math(EXPR _era "${_y} / 400")
math(EXPR _yoe "${_y} - ${_era} * 400")
math(EXPR _doy "(153 * ${_mp} + 2) / 5 + ${_day} - 1")
math(EXPR _doe "${_yoe} * 365 + ${_yoe} / 4 - ${_yoe} / 100 + ${_doy}")
math(EXPR _days "${_era} * 146097 + ${_doe} - 719468")
# Noon UTC that day: help2man dates the pages by it (SOURCE_DATE_EPOCH), so a rebuild
# makes the same pages.
math(EXPR VELTORA_RELEASE_EPOCH "${_days} * 86400 + 43200")
set(_weekdays Thu Fri Sat Sun Mon Tue Wed)  # 1970-01-01 was a Thursday
set(_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
math(EXPR _weekday "${_days} % 7")
math(EXPR _month_index "${_month} - 1")
list(GET _weekdays ${_weekday} _weekday_name)
list(GET _months ${_month_index} _month_name)
set(VELTORA_RELEASE_DATE_RFC2822
    "${_weekday_name}, ${_day_text} ${_month_name} ${_year} 12:00:00 +0000")

# --- Manual pages, made from each program's --help ---------------------------------------
find_program(VELTORA_HELP2MAN help2man)
# Not by default in a sanitizer build: nobody installs one, and the leak checker may end
# a run of --help with a failure status.
if(VELTORA_HELP2MAN AND NOT VELTORA_SANITIZE)
  set(_veltora_man_default ON)
else()
  set(_veltora_man_default OFF)
endif()
option(VELTORA_BUILD_MAN "Make the manual pages from --help with help2man" ${_veltora_man_default})
if(NOT VELTORA_BUILD_MAN)
  message(STATUS "Manual pages: not made (VELTORA_BUILD_MAN is off; it needs help2man)")
else()
  if(NOT VELTORA_HELP2MAN)
    message(FATAL_ERROR "VELTORA_BUILD_MAN needs help2man (apt-get install help2man)")
  endif()
  find_program(VELTORA_GZIP gzip REQUIRED)
  set(_veltora_man_pages)
  foreach(program ${_veltora_programs})
    set(include "${PROJECT_SOURCE_DIR}/docs/man/${program}.h2m")
    set(page "${_veltora_pkg_out}/${program}.1")
    # help2man runs the program; the version comes from here rather than from --version,
    # which the tools do not all have. gzip -n leaves the name and time out of its header.
    add_custom_command(OUTPUT "${page}" "${page}.gz"
      COMMAND "${CMAKE_COMMAND}" -E env "SOURCE_DATE_EPOCH=${VELTORA_RELEASE_EPOCH}"
              "${VELTORA_HELP2MAN}" --no-info --no-discard-stderr --section=1
              "--version-string=${PROJECT_VERSION}" "--include=${include}"
              "--output=${page}" "$<TARGET_FILE:${program}>"
      COMMAND "${VELTORA_GZIP}" -9 -n -k -f "${page}"
      DEPENDS ${program} "${include}"
      COMMENT "Manual page ${program}.1"
      VERBATIM)
    list(APPEND _veltora_man_pages "${page}.gz")
    install(FILES "${page}.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
      COMPONENT ${_veltora_component_${program}})
  endforeach()
  add_custom_target(veltora_man_pages ALL DEPENDS ${_veltora_man_pages})
endif()

# --- The paths the menu entry and the systemd unit are made with -------------------------
# Made when installing, from the prefix installed to (cmake --install --prefix DIR changes
# it after configuring).
foreach(dir BINDIR DATADIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(_veltora_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(_veltora_${dir} "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(_veltora_install_dirs "
    set(bindir \"${_veltora_BINDIR}\")
    set(datadir \"${_veltora_DATADIR}\")
    string(REGEX REPLACE \"/+$\" \"\" bindir \"\${bindir}\")
    string(REGEX REPLACE \"/+$\" \"\" datadir \"\${datadir}\")")

# --- systemd unit ---------------------------------------------------------------------------
if(TARGET veltora-headless)
  install(CODE "${_veltora_install_dirs}
    # The service names the program by full path wherever it is installed.
    set(VELTORA_BINDIR \"\${bindir}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/app/veltora@.service.in\"
                   \"${_veltora_pkg_out}/veltora@.service\" @ONLY)"
    COMPONENT headless)
  # The headless monitor as a systemd service, one instance per reader (veltora@ttyUSB0).
  install(FILES "${_veltora_pkg_out}/veltora@.service" DESTINATION lib/systemd/system
    COMPONENT headless)
  # The system user the service runs as.
  install(FILES "${PROJECT_SOURCE_DIR}/app/veltora.sysusers" DESTINATION lib/sysusers.d
    RENAME veltora.conf COMPONENT headless)
endif()

# --- Menu entry, icons, AppStream data ------------------------------------------------------
if(TARGET veltora)
  # Installed under /usr the desktop finds the program on PATH and the icon in the theme,
  # so the entry names them plainly. A user's own install goes to a prefix no desktop
  # searches, so there the entry names both by full path.
  install(CODE "${_veltora_install_dirs}
    set(VELTORA_APP_ID \"${VELTORA_APP_ID}\")
    if(bindir STREQUAL \"/usr/bin\")
      set(VELTORA_DESKTOP_EXEC veltora)
    else()
      set(VELTORA_DESKTOP_EXEC \"\${bindir}/veltora\")
      # A path with a space is one argument only when quoted.
      if(VELTORA_DESKTOP_EXEC MATCHES \" \")
        set(VELTORA_DESKTOP_EXEC \"\\\"\${VELTORA_DESKTOP_EXEC}\\\"\")
      endif()
    endif()
    if(datadir STREQUAL \"/usr/share\")
      set(VELTORA_DESKTOP_ICON \"\${VELTORA_APP_ID}\")
    else()
      set(VELTORA_DESKTOP_ICON \"\${datadir}/icons/hicolor/scalable/apps/\${VELTORA_APP_ID}.svg\")
    endif()
    configure_file(\"${PROJECT_SOURCE_DIR}/window/${VELTORA_APP_ID}.desktop.in\"
                   \"${_veltora_pkg_out}/${VELTORA_APP_ID}.desktop\" @ONLY)"
    COMPONENT window)
  install(FILES "${_veltora_pkg_out}/${VELTORA_APP_ID}.desktop"
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT window)

  install(FILES "${PROJECT_SOURCE_DIR}/window/veltora.svg"
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
    RENAME ${VELTORA_APP_ID}.svg COMPONENT window)
  # Rendered from the SVG by scripts/icons and committed.
  foreach(size 16 24 32 48 64 128 256)
    install(FILES "${PROJECT_SOURCE_DIR}/window/icons/veltora-${size}.png"
      DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
      RENAME ${VELTORA_APP_ID}.png COMPONENT window)
  endforeach()

  configure_file("${PROJECT_SOURCE_DIR}/window/${VELTORA_APP_ID}.metainfo.xml.in"
                 "${_veltora_pkg_out}/${VELTORA_APP_ID}.metainfo.xml" @ONLY)
  install(FILES "${_veltora_pkg_out}/${VELTORA_APP_ID}.metainfo.xml"
    DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT window)
endif()

# --- Documentation: the README, udev rule example, copyright, changelog ---------------------
# The README in each package, where a user of either looks first.
# The history file's schema beside it, for those who read the file without the program.
foreach(component headless window)
  install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/docs/history.md"
    DESTINATION ${_veltora_doc_${component}} COMPONENT ${component})
endforeach()
install(FILES "${PROJECT_SOURCE_DIR}/docs/70-veltora-reader.rules"
  DESTINATION ${_veltora_doc_headless} COMPONENT headless)

# The licence in the layout Debian's copyright file uses: each line indented by one space,
# an empty line as " .".
file(READ "${PROJECT_SOURCE_DIR}/LICENSE" _veltora_license)
string(REGEX REPLACE "\n+$" "" _veltora_license "${_veltora_license}")
string(REGEX REPLACE "\n\n" "\n.\n" _veltora_license "${_veltora_license}")
string(REPLACE "\n" "\n " _veltora_license "${_veltora_license}")
set(VELTORA_LICENSE_PARAGRAPHS " ${_veltora_license}")
configure_file("${_veltora_pkg_in}/copyright.in" "${_veltora_pkg_out}/copyright" @ONLY)
foreach(component headless window)
  install(FILES "${_veltora_pkg_out}/copyright" DESTINATION ${_veltora_doc_${component}}
    COMPONENT ${component})
endforeach()

configure_file("${_veltora_pkg_in}/changelog.in" "${_veltora_pkg_out}/changelog" @ONLY)
find_program(VELTORA_GZIP gzip)
if(VELTORA_GZIP)
  add_custom_command(OUTPUT "${_veltora_pkg_out}/changelog.gz"
    COMMAND "${VELTORA_GZIP}" -9 -n -k -f "${_veltora_pkg_out}/changelog"
    DEPENDS "${_veltora_pkg_out}/changelog"
    VERBATIM)
  add_custom_target(veltora_changelog ALL DEPENDS "${_veltora_pkg_out}/changelog.gz")
  foreach(component headless window)
    install(FILES "${_veltora_pkg_out}/changelog.gz" DESTINATION ${_veltora_doc_${component}}
      COMPONENT ${component})
  endforeach()
endif()

# --- The Debian packages (cpack -G DEB, run by scripts/package) ----------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_PACKAGE_NAME veltora)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "The Veltora developers")
set(CPACK_PACKAGE_CONTACT "${VELTORA_PACKAGE_MAINTAINER}")
# The package is laid out for /usr; DESTDIR keeps CMAKE_INSTALL_PREFIX at /usr while
# installing, so the menu entry is made for /usr too.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)

# One package per component, named as below.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL headless window)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # <package>_<version>_<arch>.deb
set(CPACK_DEBIAN_HEADLESS_PACKAGE_NAME veltora-headless)
set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME veltora)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VELTORA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${VELTORA_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Up to 1.1.0 one package veltora held everything; veltora-headless takes over the files
# that left it (veltora-sim, veltora-replay, their pages, the unit, the udev rule).
set(CPACK_DEBIAN_HEADLESS_PACKAGE_BREAKS "veltora (<< 1.2.0)")
set(CPACK_DEBIAN_HEADLESS_PACKAGE_REPLACES "veltora (<< 1.2.0)")
# The package's postinst makes that user at once (systemd-sysusers), so the service can start
# before the next boot.
file(COPY "${_veltora_pkg_in}/postinst" DESTINATION "${_veltora_pkg_out}/headless"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                   WORLD_EXECUTE)
set(CPACK_DEBIAN_HEADLESS_PACKAGE_CONTROL_EXTRA "${_veltora_pkg_out}/headless/postinst")
# veltora --headless runs the veltora-headless of the same build.
set(CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS "veltora-headless (= ${PROJECT_VERSION})")
# The X11 platform plugin comes with libqt6gui6; Wayland's is a package of its own.
set(CPACK_DEBIAN_WINDOW_PACKAGE_RECOMMENDS "qt6-wayland")

set(_veltora_description_common
"Veltora reads the reports a radio tag reader prints on a serial port, one
line per tag transmission, and shows how many arrived and how many were
damaged, and the tags heard in the last three seconds with their current
and average signal strength. It can append every accepted report to a log
file, finds the reader again after it is unplugged, and can publish what it
hears to an MQTT broker.")
# The first line is the synopsis, the rest the text under it. With a summary of its own
# CPack would put the project's description above both as the synopsis instead.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_DEBIAN_HEADLESS_DESCRIPTION
"monitor for a radio tag reader on a serial port, without a window
${_veltora_description_common}
.
This package has the monitor without a window, veltora-headless, which
needs no desktop libraries and runs as a systemd service for each reader
(veltora@.service), an example udev rule, veltora-sim, a simulated reader
on a pseudo-terminal, veltora-replay, which runs scripted input against
the receive path, and veltora-history, which answers questions from the
history file: who was there, when, and how strongly.")
set(CPACK_DEBIAN_WINDOW_DESCRIPTION
"monitor for a radio tag reader on a serial port, in a window
${_veltora_description_common}
.
This package has the window, with its menu entry, icons and AppStream data.")

include(CPack)
