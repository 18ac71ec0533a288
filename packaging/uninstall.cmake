# Removes what `cmake --install` wrote from this build folder, as its install_manifest.txt lists it (the
# paths under the prefix; a DESTDIR the install was staged with is put in front again), then the program's own folders (share/kelo-driftkeep,
# share/doc/kelo-driftkeep) once nothing else is in them. Folders shared with other programs (bin/,
# share/applications/, the icon theme's) stay. Run through the build's target:
#   cmake --build build/release --target uninstall
if(NOT KELO_MANIFEST)
  message(FATAL_ERROR "uninstall.cmake: KELO_MANIFEST names no install_manifest.txt")
endif()
if(NOT EXISTS "${KELO_MANIFEST}")
  message(FATAL_ERROR "${KELO_MANIFEST} is missing: nothing was installed from this build folder "
    "(cmake --install writes it)")
endif()

file(STRINGS "${KELO_MANIFEST}" installed)
set(own_folders)
foreach(listed IN LISTS installed)
  set(file "$ENV{DESTDIR}${listed}")
  if(IS_SYMLINK "${file}" OR EXISTS "${file}")
    message(STATUS "Removing ${file}")
    file(REMOVE "${file}")
    if(IS_SYMLINK "${file}" OR EXISTS "${file}")
      message(FATAL_ERROR "Cannot remove ${file}")
    endif()
  else()
    message(STATUS "Gone already: ${file}")
  endif()
  get_filename_component(folder "${file}" DIRECTORY)
  get_filename_component(name "${folder}" NAME)
  if(name STREQUAL "kelo-driftkeep")
    list(APPEND own_folders "${folder}")
  endif()
endforeach()

list(REMOVE_DUPLICATES own_folders)
foreach(folder IN LISTS own_folders)
  file(GLOB left LIST_DIRECTORIES true "${folder}/*" "${folder}/.*")
  if(IS_DIRECTORY "${folder}" AND NOT left)
    message(STATUS "Removing ${folder}/")
    file(REMOVE_RECURSE "${folder}")
  elseif(left)
    message(STATUS "Keeping ${folder}/: it holds files that were not installed from here")
  endif()
endforeach()
