# What `make install` puts beside the programs (the CUPS filter's configuration file, the
# manual pages, the package's documents), the record that `make uninstall` reads, and the
# tests of both and of the Debian package. Included at the end of the top-level list, after
# every other install rule: the record's last step must run after everything is installed.
include(GNUInstallDirs)

# The configuration file, where the CUPS filter reads it: an absolute setting as it is,
# a relative one in the server root.
if(IS_ABSOLUTE "${XPSFILTER_CUPS_CONFIG}")
  set(xps_config_destination "${XPSFILTER_CUPS_CONFIG}")
else()
  set(xps_config_destination "${XPSFILTER_CUPS_SERVERROOT}/${XPSFILTER_CUPS_CONFIG}")
endif()
install(CODE "xps_install_configuration(\"${CMAKE_SOURCE_DIR}/packaging/xpsfilter.conf\" \"${xps_config_destination}\")")

# Manual pages and the changelog are installed compressed, as Debian keeps them (gzip -n: the
# same bytes from every build).
set(xps_man_pages xpsfilter.1 xpsfilter-cups.8)
set(xps_compressed "")
foreach(page IN LISTS xps_man_pages)
  set(out "${CMAKE_BINARY_DIR}/man/${page}.gz")
  add_custom_command(OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/man"
    COMMAND sh -c "gzip -9nc \"$0\" > \"$1\"" "${CMAKE_SOURCE_DIR}/packaging/man/${page}" "${out}"
    DEPENDS "${CMAKE_SOURCE_DIR}/packaging/man/${page}" VERBATIM)
  string(REGEX REPLACE ".*\\." "" section "${page}")
  install(FILES "${out}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man${section}")
  list(APPEND xps_compressed "${out}")
endforeach()
set(xps_changelog "${CMAKE_BINARY_DIR}/packaging/changelog.gz")
add_custom_command(OUTPUT "${xps_changelog}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/packaging"
  COMMAND sh -c "gzip -9nc \"$0\" > \"$1\"" "${CMAKE_SOURCE_DIR}/packaging/changelog" "${xps_changelog}"
  DEPENDS "${CMAKE_SOURCE_DIR}/packaging/changelog" VERBATIM)
add_custom_target(xps_installed_documents ALL DEPENDS ${xps_compressed} "${xps_changelog}")
install(FILES packaging/copyright "${xps_changelog}" DESTINATION "${CMAKE_INSTALL_DOCDIR}")

# The changelog's newest entry is the project's version, which the package takes.
file(STRINGS "${CMAKE_SOURCE_DIR}/packaging/changelog" xps_changelog_top LIMIT_COUNT 1)
if(NOT xps_changelog_top MATCHES "^xpsfilter \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog's newest entry (${xps_changelog_top}) is not version ${PROJECT_VERSION}")
endif()

# Every folder a file goes into, for the record: those not there before the install are the
# ones it made.
set(xps_install_folders
  "${XPSFILTER_INSTALL_LIBDIR}" "${XPSFILTER_CUPS_SERVERBIN}/filter" "${XPSFILTER_CUPS_DATADIR}/mime"
  "${CMAKE_INSTALL_BINDIR}" "${CMAKE_INSTALL_MANDIR}/man1" "${CMAKE_INSTALL_MANDIR}/man8"
  "${CMAKE_INSTALL_DOCDIR}")
cmake_path(GET xps_config_destination PARENT_PATH xps_config_folder)
list(APPEND xps_install_folders "${xps_config_folder}")
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/InstallSettings.cmake" CONTENT
  "set(XPS_INSTALL_FOLDERS [==[${xps_install_folders}]==])\nset(XPS_INSTALL_RECORD_DIR [==[${CMAKE_BINARY_DIR}/install-records]==])\n")
install(CODE "xps_install_record_end()")

# The settings the Debian package is made with (packaging/build-deb.sh reads them).
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/packaging/settings.sh" CONTENT
  "version='${PROJECT_VERSION}'\nconffile='${xps_config_destination}'\n")

# The manual pages against the command's help, in every build that makes the command (the
# ThreadSanitizer build makes only the programs it runs).
if(TARGET xpsfilter_command AND NOT XPS_TSAN)
  add_test(NAME manual_pages
    COMMAND bash "${CMAKE_SOURCE_DIR}/packaging/tests/manual-pages.sh" "${CMAKE_SOURCE_DIR}"
      "$<TARGET_FILE:xpsfilter_command>")
endif()
# Install and uninstall through temporary DESTDIRs, and the Debian package, in the Release
# build the package is made from. Each runs an install from this build folder, which relinks
# its programs and writes its install_manifest.txt, so nothing else runs beside them.
if(TARGET xpsfilter_command AND NOT (XPS_SANITIZE OR XPS_FUZZ OR XPS_TSAN))
  add_test(NAME install_uninstall
    COMMAND bash "${CMAKE_SOURCE_DIR}/packaging/tests/install-uninstall.sh" "${CMAKE_BINARY_DIR}" "${CMAKE_COMMAND}")
  add_test(NAME debian_package
    COMMAND bash "${CMAKE_SOURCE_DIR}/packaging/tests/debian-package.sh" "${CMAKE_BINARY_DIR}" "${CMAKE_COMMAND}"
      "$<TARGET_FILE:xps-make-sample>")
  set_tests_properties(install_uninstall debian_package PROPERTIES RUN_SERIAL TRUE TIMEOUT 300)
endif()
