# quarn_folders(FOLDER... [ELSEWHERE FOLDER...]): adds the listed subfolders
# of the current folder, and stops the configuration when a subfolder holding
# a CMakeLists.txt is named in neither list (ELSEWHERE: added on a condition
# of its own), so a misspelt or forgotten folder is an error, never a part
# silently left out of the build.
function(quarn_folders)
  cmake_parse_arguments(F "" "" "ELSEWHERE" ${ARGN})
  file(GLOB present RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(file ${present})
    get_filename_component(folder ${file} DIRECTORY)
    if(NOT folder IN_LIST F_UNPARSED_ARGUMENTS AND NOT folder IN_LIST F_ELSEWHERE)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${folder} has a CMakeLists.txt that "
                          "${CMAKE_CURRENT_LIST_FILE} does not name")
    endif()
  endforeach()
  foreach(folder ${F_UNPARSED_ARGUMENTS})
    add_subdirectory(${folder})
  endforeach()
endfunction()
