# Debian's hardening flags, as dpkg-buildflags gives them to a package built
# with Debian's own tools (with bindnow): a stack protector, fortified libc
# calls, relocations read-only and bound at start-up. The optimisation and
# debug flags stay the build type's, and paths stay as they are. Not in
# sanitizer builds, whose run-times replace the fortified calls, nor in a
# build without optimisation, which fortification needs.
option(SMD_DEBIAN_BUILDFLAGS "Add dpkg-buildflags' hardening flags (when dpkg-buildflags is there)" ON)
find_program(SMD_DPKG_BUILDFLAGS dpkg-buildflags)
if(SMD_DEBIAN_BUILDFLAGS AND SMD_DPKG_BUILDFLAGS AND NOT SMD_SANITIZE
   AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env
        "DEB_BUILD_MAINT_OPTIONS=hardening=+all reproducible=-fixfilepath,-fixdebugpath"
        "DEB_CXXFLAGS_MAINT_STRIP=-g -O2"
        ${SMD_DPKG_BUILDFLAGS} --get ${kind}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
      COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    if(kind STREQUAL "LDFLAGS")
      add_link_options(${flags})
    else()
      add_compile_options(${flags})
    endif()
  endforeach()
  message(STATUS "Hardening flags from dpkg-buildflags")
endif()
