# Debian package of the shipped launcher, made with `cpack -G DEB` in a release build tree.
# The launcher is linked statically, so dpkg-shlibdeps (package dpkg-dev, which needs file(1))
# finds no dependency for it: the package depends on nothing. It installs the systemd unit
# without enabling or starting it. Its maintainer scripts (contrib/debian/postinst, prerm and
# postrm, plain sh) do for the unit what Debian's systemd helpers do for one that is neither
# enabled nor started by default: systemd reloaded after install, upgrade and removal, the
# service stopped on removal, and on purge the links of `systemctl enable` and any mask removed;
# a running fleet is not restarted on upgrade (postinst says why). Each step is skipped where
# systemd is not running or init-system-helpers is missing. lintian passes the package with no
# error and no warning (.ci/package-check.sh).

# A launcher built to run the stand-in companions of the build tree is never packaged.
if(NOT OVRA_COMPANION_DIR STREQUAL "/usr/bin")
  return()
endif()

# What Debian asks of every package: the copyright in its machine-readable form, the changelog
# (a native package's own, compressed) and the overrides for lintian's tags that do not apply.
set(debian_dir ${PROJECT_SOURCE_DIR}/contrib/debian)
file(STRINGS ${debian_dir}/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^ovra-launcher \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "contrib/debian/changelog starts with \"${changelog_top}\", not version ${PROJECT_VERSION}")
endif()
set(changelog ${CMAKE_CURRENT_BINARY_DIR}/changelog)
add_custom_command(OUTPUT ${changelog}.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${debian_dir}/changelog ${changelog}
  COMMAND gzip -9nf ${changelog}
  DEPENDS ${debian_dir}/changelog
  VERBATIM)
add_custom_target(changelog ALL DEPENDS ${changelog}.gz)
install(FILES ${changelog}.gz ${debian_dir}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${debian_dir}/ovra-launcher.lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ovra-launcher)
# The maintainer scripts, 0755 in the package whatever their mode in the checkout, as Debian asks
# (CPack otherwise keeps each file's own mode).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${debian_dir}/postinst;${debian_dir}/prerm;${debian_dir}/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ovra-launcher)
set(CPACK_PACKAGE_CONTACT "ovra-launcher maintainers <maintainers@users.noreply.c-seed-f9ce0d54.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "foreground supervisor for ovra-server and ovra-client fleets")
set(CPACK_PACKAGE_DESCRIPTION
  "ovra-launcher runs the ovra-server and ovra-client instances of one JSON
configuration file, writes each instance's own configuration into a file of
its own, restarts any instance 15 seconds after it ends, and on SIGINT or
SIGTERM stops them all within a bounded time. It stays in the foreground, for
systemd or as a container's entrypoint. The companion programs are expected
in /usr/bin and are not part of this package.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The packages' architecture is the launcher's: the machine's, unless the build is a cross build
# (the arm64 preset's packages are arm64 and aarch64 on any machine). ovra_package_cpu is the
# architecture as the RPM names it, for cmake/PackagingRpm.cmake.
if(CMAKE_CROSSCOMPILING)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(ovra_package_cpu aarch64)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    set(ovra_package_cpu x86_64)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
  else()
    message(FATAL_ERROR "no package architecture known for ${CMAKE_SYSTEM_PROCESSOR}")
  endif()
endif()

include(${CMAKE_CURRENT_LIST_DIR}/PackagingRpm.cmake)
include(CPack)
