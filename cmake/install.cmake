# Where the files go.  On Windows, one folder: the .exe beside its README and
# LICENSE.  Elsewhere a prefix: bin/, the man page compressed as man-db reads
# it, and share/doc/matrix-traversal/; a Debian package has there the
# copyright file and the changelog that Debian policy asks for instead of
# LICENSE, and the README compressed, as policy asks of a document over 4 kB.

if(WIN32)
  install(TARGETS matrix-traversal RUNTIME DESTINATION .)
  install(FILES README.md LICENSE DESTINATION .)
  return()
endif()

install(TARGETS matrix-traversal RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# gzip -9n: best compression, and neither the file's name nor its time
# inside, so that the same page always gives the same bytes.
find_program(GZIP_PROGRAM gzip REQUIRED)
function(add_gzipped_file target source name)
  set(copy ${CMAKE_CURRENT_BINARY_DIR}/${name})
  add_custom_command(
    OUTPUT ${copy}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${copy}
    COMMAND ${GZIP_PROGRAM} -9nf ${copy}
    DEPENDS ${source}
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${copy}.gz)
endfunction()

add_gzipped_file(man_page ${PROJECT_SOURCE_DIR}/doc/matrix-traversal.1 matrix-traversal.1)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/matrix-traversal.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

if(MATRIX_TRAVERSAL_DEBIAN_PACKAGE)
  set(debian ${PROJECT_SOURCE_DIR}/packaging/debian)
  add_gzipped_file(debian_changelog ${debian}/changelog changelog.Debian)
  add_gzipped_file(debian_readme ${PROJECT_SOURCE_DIR}/README.md README.md)
  install(FILES ${debian}/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.gz
                ${CMAKE_CURRENT_BINARY_DIR}/README.md.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES ${debian}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
          RENAME ${PROJECT_NAME})
else()
  install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
