# Debian's hardening flags for the normal build, taken from dpkg-buildflags the way a
# Debian package build gets them: _FORTIFY_SOURCE, the strong stack protector, format
# string checks, and full RELRO (relro and bindnow). PIE is Debian's compiler default, as
# in a package build (Qt's -fPIC for code using it stays as Qt asks).
# The programs read archives, serial replies and network texts from outside.
#
# Only the hardening flags are taken: the build type keeps choosing -O and -g, and the
# file-prefix map (the build folder's absolute path) is left out so that worktrees of the
# same sources share the compiler cache. The sanitizer and fuzzer builds keep their own
# flags (-O1 for the sanitizers, clang for the fuzzers).
option(MORVEX_HARDEN "Build with Debian's hardening flags (dpkg-buildflags)" ON)
if(NOT MORVEX_HARDEN OR MORVEX_SANITIZE OR MORVEX_FUZZ)
  return()
endif()
find_program(MORVEX_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT MORVEX_DPKG_BUILDFLAGS)
  message(WARNING "dpkg-buildflags not found (Debian package dpkg-dev): the binaries are built without hardening flags")
  return()
endif()

function(morvex_buildflags variable out)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env
                          "DEB_BUILD_MAINT_OPTIONS=hardening=+all reproducible=-fixfilepath,-fixdebugpath"
                          ${MORVEX_DPKG_BUILDFLAGS} --get ${variable}
                  OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${variable} failed")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags EXCLUDE REGEX "^-(O.*|g.*|ffile-prefix-map=.*|fdebug-prefix-map=.*)$")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

morvex_buildflags(CPPFLAGS morvex_cppflags)
morvex_buildflags(CXXFLAGS morvex_cxxflags)
morvex_buildflags(LDFLAGS morvex_ldflags)
add_compile_options(${morvex_cppflags} ${morvex_cxxflags})
add_link_options(${morvex_ldflags})
message(STATUS "Hardening flags (dpkg-buildflags): ${morvex_cppflags} ${morvex_cxxflags} ${morvex_ldflags}")
