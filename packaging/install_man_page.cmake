# Run by `cmake --install` (and by CPack): makes the manual page for the prefix being installed into, so
# that the paths it names are the installed ones (/usr for the package, /usr/local or another --prefix for
# an install), and installs it compressed with gzip -9n (no name, no time stamp).
# Set by the install code: KELO_MAN_TEMPLATE, KELO_MAN_WORK, KELO_VERSION, KELO_MANDIR, KELO_DATADIR.
string(RANDOM LENGTH 12 run)
set(work "${KELO_MAN_WORK}/${run}")
file(MAKE_DIRECTORY "${work}")
# The manual page's own spelling of a path: a hyphen is "\-".
foreach(name share doc)
  if(name STREQUAL "share")
    set(path "${CMAKE_INSTALL_PREFIX}/${KELO_DATADIR}/kelo-driftkeep")
  else()
    set(path "${CMAKE_INSTALL_PREFIX}/${KELO_DATADIR}/doc/kelo-driftkeep")
  endif()
  string(REPLACE "-" "\\-" path "${path}")
  string(TOUPPER "KELO_MAN_${name}_DIR" var)
  set(${var} "${path}")
endforeach()
set(PROJECT_VERSION "${KELO_VERSION}")
configure_file("${KELO_MAN_TEMPLATE}" "${work}/kelo-driftkeep.1" @ONLY)
execute_process(COMMAND gzip -9n "${work}/kelo-driftkeep.1" COMMAND_ERROR_IS_FATAL ANY)
file(INSTALL "${work}/kelo-driftkeep.1.gz" DESTINATION "${CMAKE_INSTALL_PREFIX}/${KELO_MANDIR}/man1"
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(REMOVE_RECURSE "${work}")
