# Debian package of the shipped launcher, made with `cpack -G DEB` in a release build tree.
# The launcher is linked statically, so dpkg-shlibdeps (package dpkg-dev, which needs file(1))
# finds no dependency for it: the package depends on nothing.

# A launcher built to run the stand-in companions of the build tree is never packaged.
if(NOT OVRA_COMPANION_DIR STREQUAL "/usr/bin")
  return()
endif()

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

include(CPack)
