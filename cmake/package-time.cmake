# Read by cpack before it makes each package.  Every time stamp inside a
# package is the time of the last commit (or SOURCE_DATE_EPOCH where the
# caller sets it, as Debian's tools do), so that two clean builds of one
# commit give the same bytes, whenever and wherever they are made.

if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  if(NOT CPACK_MATRIX_TRAVERSAL_GIT)
    message(FATAL_ERROR "matrix-traversal: git not found, so the time of the last commit is "
                        "unknown; set SOURCE_DATE_EPOCH to the time for the files in the package")
  endif()
  execute_process(
    COMMAND ${CPACK_MATRIX_TRAVERSAL_GIT} log -1 --format=%ct
    WORKING_DIRECTORY ${CPACK_MATRIX_TRAVERSAL_SOURCE_DIR}
    OUTPUT_VARIABLE commit_time
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE git_failed)
  if(git_failed OR NOT commit_time MATCHES "^[0-9]+$")
    message(FATAL_ERROR "matrix-traversal: ${CPACK_MATRIX_TRAVERSAL_SOURCE_DIR} is not a git "
                        "checkout; set SOURCE_DATE_EPOCH to the time for the files in the package")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${commit_time})
endif()

# A zip stores local times: make them those of one time zone everywhere.
set(ENV{TZ} UTC)
