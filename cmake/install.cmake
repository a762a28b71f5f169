# Installation and the Debian package. Programs go to PREFIX/bin and the
# files they look for beside themselves (os2.inc, os2.lib, os2dos.lib) to
# PREFIX/lib/quarn, which is ../lib/quarn from the programs' folder, just as
# in the build tree; so an installed tree runs from any folder.

# Every program of the toolchain and its manual page. Each must have both:
# a program or page missing stops the configuration rather than leaving the
# package without it.
set(QUARN_PROGRAMS quarn quarnlex quarnsyn quarnrun quarngen tasm tlink dosrun)
# The language server serves editors, never the page.
if(NOT EMSCRIPTEN)
  list(APPEND QUARN_PROGRAMS quarnls)
endif()

# The executable target that builds PROGRAM, or "" when there is none: named
# like the program, or PROGRAM-bin where the library of the folder already
# has the program's name (dosrun).
function(quarn_program_target program out)
  foreach(candidate ${program} ${program}-bin)
    if(TARGET ${candidate})
      get_target_property(type ${candidate} TYPE)
      if(type STREQUAL "EXECUTABLE")
        set(${out} ${candidate} PARENT_SCOPE)
        return()
      endif()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

# Debian ships manual pages compressed; gzip -n keeps the bytes the same
# from one build to the next.
set(QUARN_MAN_DIR ${PROJECT_BINARY_DIR}/man)
set(quarn_manpages)
foreach(program ${QUARN_PROGRAMS})
  quarn_program_target(${program} target)
  if(NOT target)
    message(FATAL_ERROR "install: no program target builds ${program}")
  endif()
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/man/${program}.1)
    message(FATAL_ERROR "install: ${program} has no manual page man/${program}.1")
  endif()
  set(page ${QUARN_MAN_DIR}/${program}.1.gz)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/man/${program}.1 ${QUARN_MAN_DIR}/${program}.1
    COMMAND gzip -9 -n -f ${QUARN_MAN_DIR}/${program}.1
    DEPENDS ${PROJECT_SOURCE_DIR}/man/${program}.1
    COMMENT "Compressing manual page ${program}.1"
    VERBATIM)
  list(APPEND quarn_manpages ${page})
endforeach()
# The language's own page, section 7.
set(quarn_languagepage ${QUARN_MAN_DIR}/pl0.7.gz)
add_custom_command(OUTPUT ${quarn_languagepage}
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/man/pl0.7 ${QUARN_MAN_DIR}/pl0.7
  COMMAND gzip -9 -n -f ${QUARN_MAN_DIR}/pl0.7
  DEPENDS ${PROJECT_SOURCE_DIR}/man/pl0.7
  COMMENT "Compressing manual page pl0.7"
  VERBATIM)
add_custom_target(manpages ALL DEPENDS ${quarn_manpages} ${quarn_languagepage})

foreach(program ${QUARN_PROGRAMS})
  quarn_program_target(${program} target)
  install(TARGETS ${target} RUNTIME DESTINATION bin)
endforeach()
install(FILES ${quarn_manpages} DESTINATION share/man/man1)
install(FILES ${quarn_languagepage} DESTINATION share/man/man7)

# What the build put beside the programs: the assembler's include file and
# the linker's library, produced by their folders' build steps.
install(DIRECTORY ${QUARN_LIB_DIR}/ DESTINATION lib/quarn OPTIONAL)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION share/doc/quarn/examples)

# Debian's documentation folder holds the copyright and the changelog of
# every package; an installed tree keeps them too.
set(quarn_changelog ${PROJECT_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${quarn_changelog}
  COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/cmake/debian/changelog > ${quarn_changelog}
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog
  COMMENT "Compressing the changelog")
add_custom_target(changelog ALL DEPENDS ${quarn_changelog})
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${quarn_changelog} DESTINATION share/doc/quarn)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/quarn)

# Editor and shell support, where Debian's bash-completion and vim look.
# bash-completion loads a command's completion from the file of its name, so
# the one script goes in under the name of every program.
foreach(program ${QUARN_PROGRAMS})
  install(FILES ${PROJECT_SOURCE_DIR}/contrib/quarn.bash-completion
    DESTINATION share/bash-completion/completions RENAME ${program})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/contrib/vim/syntax/pl0.vim
  DESTINATION share/vim/vimfiles/syntax)
install(FILES ${PROJECT_SOURCE_DIR}/contrib/vim/ftdetect/pl0.vim
  DESTINATION share/vim/vimfiles/ftdetect)

# Installing and packaging never build: `make install` and `make deb` build
# first, and a test that packages the tree must not start a second build.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

# ---- Debian package (make deb) ----
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quarn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "PL/0 compiler toolchain with P-code interpreter and DOS back end")
set(CPACK_PACKAGE_DESCRIPTION
  "Compiles PL/0 programs through a scanner, a parser emitting P-code, and either
an interpreter or a translator to 16-bit 80x86 assembler with its own
assembler, linker and DOS runner.")
set(CPACK_PACKAGE_CONTACT "PL/0 toolchain maintainers <maintainers@quarn.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps derives the dependencies from the programs themselves: the
# C and C++ runtime only (the runner loads Unicorn when --cpu=unicorn asks).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
