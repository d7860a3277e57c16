# The quality gates, as CTest tests of the native build that exports its
# compile commands: clang-tidy (.clang-tidy) and cppcheck on the program's
# own sources, the POSIX and the Windows ones; clang-format (.clang-format)
# on every C++ file; shellcheck on the shell scripts and pyflakes on the
# Python ones.  A gate whose tool is missing shows as skipped, never as
# passed.
#
# The Windows key wait is checked against the MinGW-w64 headers that the
# cross build compiles it with.  clang given only --target=x86_64-w64-mingw32
# would search the host's /usr/include, and /usr/include/c++ rather than
# MinGW's C++ library, and cppcheck without the Windows headers takes
# FlushConsoleInputBuffer for a function that never returns: so both are
# given the folders that the MinGW-w64 compiler itself searches.

# The folders that the MinGW-w64 compiler COMPILER searches for <...>: its
# C++ library's in CXX_DIRS, the Windows headers' in C_DIR.  Its own
# built-in headers are left out, for clang brings its own.
function(mingw_include_dirs compiler cxx_dirs c_dir)
  execute_process(COMMAND ${compiler} -std=c++20 -x c++ -E -v -
                  INPUT_FILE /dev/null OUTPUT_QUIET ERROR_VARIABLE search COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCH "search starts here:\n(.*)End of search list" search "${search}")
  string(REPLACE "\n" ";" search "${CMAKE_MATCH_1}")
  set(cxx)
  foreach(line IN LISTS search)
    string(STRIP "${line}" dir)
    if(dir STREQUAL "" OR dir MATCHES "search starts here")
      continue()
    endif()
    file(REAL_PATH ${dir} dir)
    if(dir MATCHES "/include/c\\+\\+")
      list(APPEND cxx ${dir})
    elseif(dir MATCHES "x86_64-w64-mingw32/include$")
      set(${c_dir} ${dir} PARENT_SCOPE)
    endif()
  endforeach()
  set(${cxx_dirs} ${cxx} PARENT_SCOPE)
endfunction()

if(NOT CMAKE_CROSSCOMPILING AND CMAKE_EXPORT_COMPILE_COMMANDS)
  # The program's own sources, as its targets list them.
  set(program_sources)
  foreach(target IN ITEMS matrix-traversal matrix_traversal_core matrix_traversal_key_form)
    get_target_property(sources ${target} SOURCES)
    list(TRANSFORM sources PREPEND ${PROJECT_SOURCE_DIR}/)
    list(APPEND program_sources ${sources})
  endforeach()
  file(GLOB cxx_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.[ch]pp
       ${PROJECT_SOURCE_DIR}/tests/*.[ch]pp ${PROJECT_SOURCE_DIR}/tests/harness/*.[ch]pp
       ${PROJECT_SOURCE_DIR}/tests/fuzz/*.cpp)
  # clang-tidy and clang-format of clang's own version, as its major
  # version names them (Debian's clang-tidy-14), else by their plain names.
  find_program(CLANG_PROGRAM NAMES clang++ clang)
  set(clang_major)
  if(CLANG_PROGRAM)
    execute_process(COMMAND ${CLANG_PROGRAM} -dumpversion OUTPUT_VARIABLE clang_version
                    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX MATCH "^[0-9]+" clang_major ${clang_version})
  endif()
  set(tidy_names clang-tidy)
  set(format_names clang-format)
  if(clang_major)
    list(PREPEND tidy_names clang-tidy-${clang_major})
    list(PREPEND format_names clang-format-${clang_major})
  endif()
  find_program(CLANG_TIDY_PROGRAM NAMES ${tidy_names})
  find_program(CLANG_FORMAT_PROGRAM NAMES ${format_names})
  find_program(CPPCHECK_PROGRAM NAMES cppcheck)
  foreach(gate IN ITEMS CLANG_TIDY CLANG_FORMAT CPPCHECK)
    if(NOT ${gate}_PROGRAM)
      string(TOLOWER ${gate} gate_name)
      add_skipped_test(${gate_name} "${gate_name} not found")
    endif()
  endforeach()
  if(CLANG_TIDY_PROGRAM)
    add_test(NAME clang_tidy COMMAND ${CLANG_TIDY_PROGRAM} -p ${PROJECT_BINARY_DIR} --quiet
                                     ${program_sources})
  endif()
  if(CLANG_FORMAT_PROGRAM)
    add_test(NAME clang_format COMMAND ${CLANG_FORMAT_PROGRAM} --dry-run --Werror ${cxx_files})
  endif()
  # That the tools found are clang's own version: another one reads clang's
  # headers and options by other rules.
  if(clang_major)
    foreach(tool IN ITEMS CLANG_TIDY CLANG_FORMAT)
      if(${tool}_PROGRAM)
        string(TOLOWER ${tool} tool_name)
        add_test(NAME ${tool_name}_version COMMAND ${${tool}_PROGRAM} --version)
        set_tests_properties(${tool_name}_version
                             PROPERTIES PASS_REGULAR_EXPRESSION "version ${clang_major}[.]")
      endif()
    endforeach()
  endif()
  set(cppcheck_options --std=c++20 --language=c++ --enable=warning,style,performance,portability
                       --inline-suppr --error-exitcode=1 --quiet -I ${PROJECT_SOURCE_DIR}/src)
  if(CPPCHECK_PROGRAM)
    add_test(NAME cppcheck COMMAND ${CPPCHECK_PROGRAM} ${cppcheck_options} ${program_sources})
  endif()

  # The Windows console, held to the same rules, against the MinGW-w64
  # headers that the cross build compiles it with.
  set(windows_source ${PROJECT_SOURCE_DIR}/src/console_windows.cpp)
  find_program(MINGW_CXX_PROGRAM x86_64-w64-mingw32-g++-posix)
  if(MINGW_CXX_PROGRAM)
    mingw_include_dirs(${MINGW_CXX_PROGRAM} mingw_cxx_includes mingw_c_include)
    execute_process(COMMAND ${MINGW_CXX_PROGRAM} -dumpversion OUTPUT_VARIABLE mingw_version
                    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX MATCH "^[0-9]+" mingw_major ${mingw_version})
    list(TRANSFORM mingw_cxx_includes PREPEND -isystem)
    if(CLANG_TIDY_PROGRAM)
      add_test(NAME clang_tidy_windows
               COMMAND ${CLANG_TIDY_PROGRAM} --quiet ${windows_source} -- --target=x86_64-w64-mingw32
                       -nostdlibinc ${mingw_cxx_includes} -isystem ${mingw_c_include} -std=c++20
                       -I ${PROJECT_SOURCE_DIR}/src)
    endif()
    if(CPPCHECK_PROGRAM)
      # What g++ would define; findings inside the system's headers are theirs.
      add_test(NAME cppcheck_windows
               COMMAND ${CPPCHECK_PROGRAM} ${cppcheck_options} --platform=win64 -I ${mingw_c_include}
                       -D_WIN32 -D_WIN64 -D__MINGW32__ -D__MINGW64__ -D__x86_64__
                       -D__GNUC__=${mingw_major} -D__extension__= --suppress=*:${mingw_c_include}/*
                       ${windows_source})
    endif()
  else()
    set(missing "x86_64-w64-mingw32-g++-posix not found (Debian package g++-mingw-w64-x86-64-posix)")
    foreach(gate IN ITEMS clang_tidy_windows cppcheck_windows)
      add_skipped_test(${gate} "${missing}")
    endforeach()
  endif()

  # The scripts, told apart by their first line.
  file(GLOB scripts CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/* ${PROJECT_SOURCE_DIR}/.ci/run
       ${PROJECT_SOURCE_DIR}/bench/run ${PROJECT_SOURCE_DIR}/tests/*.sh
       ${PROJECT_SOURCE_DIR}/tests/*.py ${PROJECT_SOURCE_DIR}/tests/harness/*.sh
       ${PROJECT_SOURCE_DIR}/tests/harness/*.py)
  set(shell_scripts)
  set(python_scripts)
  foreach(script IN LISTS scripts)
    file(STRINGS ${script} first_line LIMIT_COUNT 1)
    if(script MATCHES "[.]py$" OR first_line MATCHES "python")
      list(APPEND python_scripts ${script})
    elseif(script MATCHES "[.]sh$" OR first_line MATCHES "^#!.*(/|env )(ba)?sh$")
      list(APPEND shell_scripts ${script})
    endif()
  endforeach()
  find_program(SHELLCHECK_PROGRAM shellcheck)
  if(SHELLCHECK_PROGRAM)
    add_test(NAME shellcheck COMMAND ${SHELLCHECK_PROGRAM} ${shell_scripts})
  else()
    add_skipped_test(shellcheck "shellcheck not found (Debian package shellcheck)")
  endif()
  find_program(PYFLAKES_PROGRAM NAMES pyflakes3 pyflakes)
  if(PYFLAKES_PROGRAM)
    add_test(NAME pyflakes COMMAND ${PYFLAKES_PROGRAM} ${python_scripts})
  else()
    add_skipped_test(pyflakes "pyflakes3 not found (Debian package pyflakes3)")
  endif()
endif()
