# make uninstall: removes every file the last install listed in its
# manifest, then the toolchain's own folders that are left empty; folders
# shared with other software (bin, share/man/man1) stay.
#   cmake -DMANIFEST=build-dist/install_manifest.txt -P cmake/uninstall.cmake
if(NOT MANIFEST OR NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "Nothing to uninstall: ${MANIFEST} not found (run make install first)")
endif()
file(STRINGS "${MANIFEST}" files)
set(folders)
foreach(file ${files})
  if(EXISTS "${file}" OR IS_SYMLINK "${file}")
    file(REMOVE "${file}")
    message(STATUS "Removed ${file}")
  endif()
  get_filename_component(folder "${file}" DIRECTORY)
  list(APPEND folders "${folder}")
endforeach()
# Deepest first, so share/doc/quarn/examples goes before share/doc/quarn.
list(REMOVE_DUPLICATES folders)
list(SORT folders ORDER DESCENDING)
foreach(folder ${folders})
  while(folder MATCHES "/quarn(/|$)" AND IS_DIRECTORY "${folder}")
    # rmdir removes only an empty folder: anything the user put there stays.
    execute_process(COMMAND rmdir "${folder}" RESULT_VARIABLE failed OUTPUT_QUIET ERROR_QUIET)
    if(failed)
      break()
    endif()
    message(STATUS "Removed ${folder}")
    get_filename_component(folder "${folder}" DIRECTORY)
  endwhile()
endforeach()
file(REMOVE "${MANIFEST}")
