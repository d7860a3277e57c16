# The compiler and linker flags that Debian builds its own packages with:
# dpkg-buildflags' hardening (fortified functions, stack protector, format
# checks, read-only relocations), its optimisation, and a map of the source
# folder to "." so that no build path ends up in the binary.
#
# dpkg_buildflags(<target>) puts them on the INTERFACE library <target>.
function(dpkg_buildflags target)
  find_program(DPKG_BUILDFLAGS_PROGRAM dpkg-buildflags REQUIRED)
  foreach(kind IN ITEMS CPPFLAGS CXXFLAGS LDFLAGS)
    # dpkg-buildflags maps the folder it runs in: the source folder, which
    # holds the build folders of the presets.
    execute_process(
      COMMAND ${DPKG_BUILDFLAGS_PROGRAM} --get ${kind}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE flags
      OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(${kind} UNIX_COMMAND "${flags}")
  endforeach()
  target_compile_options(${target} INTERFACE ${CPPFLAGS} ${CXXFLAGS}
                                             -ffile-prefix-map=${PROJECT_BINARY_DIR}=.)
  target_link_options(${target} INTERFACE ${LDFLAGS})
endfunction()
