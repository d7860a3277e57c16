# The packages users install, made by CPack: a Debian package (generator DEB,
# preset deb), a tarball laid out as a prefix (TGZ, preset tarball) and a zip
# of the Windows program (ZIP, preset windows-zip).  Each is the same bytes
# from every clean build of the same commit: see package-time.cmake.

set(CPACK_PACKAGE_VENDOR "The matrix-traversal authors")
set(CPACK_PACKAGE_CONTACT "The matrix-traversal authors <maintainers@matrix-traversal.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "print a matrix read by rows beside it read by columns")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "matrix-traversal asks, one row at a time, for a matrix of 4 rows and 5\n"
    "columns of 32-bit integers, then prints a table of 20 lines that sets the\n"
    "matrix read row by row beside the same matrix read column by column, and\n"
    "waits for one key at the terminal.")

# Packages hold what the install rules put in place, stripped.
set(CPACK_STRIP_FILES ON)

# Archives: one folder named as the file, e.g.
# matrix-traversal-1.0.0-linux-x86_64/ in matrix-traversal-1.0.0-linux-x86_64.tar.gz.
string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" package_platform)
# (include(CPack) leaves CPACK_PACKAGE_FILE_NAME set to the source package's
# name, so the tests read the name from archive_name.)
set(archive_name ${PROJECT_NAME}-${PROJECT_VERSION}-${package_platform})
set(CPACK_PACKAGE_FILE_NAME ${archive_name})

# Debian: matrix-traversal_1.0.0-1_amd64.deb (or _arm64.deb), with the dependencies that
# dpkg-shlibdeps finds in the binary.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# A cross build names its target's architecture; a native one leaves it to
# dpkg.  (dpkg-shlibdeps finds the target's libraries by DEB_HOST_ARCH, which
# the cross presets set.)
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()

# Read by cpack for each package it makes: the time stamps inside.
find_package(Git QUIET)
set(CPACK_MATRIX_TRAVERSAL_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_MATRIX_TRAVERSAL_GIT ${GIT_EXECUTABLE})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/package-time.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/package-modes.cmake)

include(CPack)
