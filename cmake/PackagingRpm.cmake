# RPM package of the shipped launcher, for RPM distributions (RHEL, Fedora), made with
# `cpack -G RPM` in the same release build tree as the .deb: ovra-launcher-VERSION-RELEASE.ARCH.rpm.
# It holds the .deb's launcher, manual page, unit and examples, with the unit in
# /usr/lib/systemd/system and the license in /usr/share/licenses/ovra-launcher; Debian's own files
# (the copyright in Debian's format, the Debian changelog, lintian's overrides) are left out, the
# changelog being in the package's header instead. Its scriptlets (contrib/rpm/) reload systemd
# after an install and a removal and disable and stop the service on an erase; they enable and
# start nothing. rpmlint passes it with no error but no-signature (.ci/rpm-check.sh). Read by
# Packaging.cmake, in builds whose companions are in /usr/bin only.

set(rpm_dir ${PROJECT_SOURCE_DIR}/contrib/rpm)

set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
# The changelog's first entry is this version and release: "* DATE NAME <MAIL> - VERSION-RELEASE".
file(STRINGS ${rpm_dir}/changelog rpm_changelog_top LIMIT_COUNT 1)
string(REPLACE "." "\\." rpm_version_pattern "${PROJECT_VERSION}-${CPACK_RPM_PACKAGE_RELEASE}")
if(NOT rpm_changelog_top MATCHES "^\\* .* - ${rpm_version_pattern}$")
  message(FATAL_ERROR "contrib/rpm/changelog starts with \"${rpm_changelog_top}\", not version "
    "${PROJECT_VERSION}-${CPACK_RPM_PACKAGE_RELEASE}")
endif()
set(CPACK_RPM_CHANGELOG_FILE ${rpm_dir}/changelog)

# The header. The summary is the .deb's, capitalised as RPM distributions write it; the packager
# is the .deb's maintainer.
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_URL "https://c-seed-f9ce0d54.example/ovra-launcher")
set(CPACK_RPM_PACKAGE_VENDOR "The ovra-launcher developers")
set(CPACK_RPM_PACKAGE_GROUP "System Environment/Daemons")
string(SUBSTRING "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}" 0 1 rpm_summary_first)
string(SUBSTRING "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}" 1 -1 rpm_summary_rest)
string(TOUPPER "${rpm_summary_first}" rpm_summary_first)
set(CPACK_RPM_PACKAGE_SUMMARY "${rpm_summary_first}${rpm_summary_rest}")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
# Every path is fixed: the unit runs /usr/bin/ovra-launcher, which runs /usr/bin/ovra-server and
# /usr/bin/ovra-client.
set(CPACK_RPM_PACKAGE_RELOCATABLE OFF)
set(CPACK_PACKAGE_RELOCATABLE OFF)
# xz, which every rpm since RHEL 7's reads (zstd needs a newer one).
set(CPACK_RPM_COMPRESSION_TYPE xz)

# The launcher is static, so rpm finds no library dependency; the scriptlets need /bin/sh, which
# rpm adds itself. No .build-id links (there is no debuginfo package for them to point into): the
# files are the .deb's. The manual page is compressed by the build already, so rpmbuild's own
# compression step (a bash script, which Debian's rpm runs with its /bin/sh) is left out.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define packager ${CPACK_PACKAGE_CONTACT}
%define _build_id_links none
%undefine __brp_compress")
# A cross build's architecture, as cmake/Packaging.cmake found it; rpmbuild then strips and
# reads the launcher with the cross build's tools, not the machine's.
if(CMAKE_CROSSCOMPILING)
  set(CPACK_RPM_PACKAGE_ARCHITECTURE ${ovra_package_cpu})
  string(APPEND CPACK_RPM_SPEC_MORE_DEFINE "
%define __strip ${CMAKE_STRIP}
%define __objdump ${CMAKE_OBJDUMP}")
endif()

# Scriptlets written after what systemd's RPM macros do for a unit that is not enabled by
# default, each doing nothing where systemd is not running; no restart on an upgrade.
set(CPACK_RPM_POST_INSTALL_SCRIPT_FILE ${rpm_dir}/post)
set(CPACK_RPM_PRE_UNINSTALL_SCRIPT_FILE ${rpm_dir}/preun)
set(CPACK_RPM_POST_UNINSTALL_SCRIPT_FILE ${rpm_dir}/postun)

# The package owns its own directories, not those that every system has (the filesystem package's
# /usr/share/licenses and /usr/share/man/man1, besides CPack's list of /usr, /usr/bin, ...). It
# shares systemd's /usr/lib/systemd/system and its parent with systemd: the package does not
# depend on systemd (containers run the launcher without it), and where systemd is not installed
# the erase removes them again.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
  /usr/share/licenses /usr/share/man /usr/share/man/man1)
set(rpm_license_dir /usr/share/licenses/${CPACK_PACKAGE_NAME})
set(CPACK_RPM_USER_FILELIST "%license ${rpm_license_dir}/LICENSE")

# The installed tree is the .deb's; before rpmbuild packs it, this script turns it into the RPM's:
# the unit moved to /usr/lib/systemd/system (Debian's systemd names /lib/systemd/system), the
# license added, Debian's own files removed. CPack runs it for every generator; it changes only
# the RPM's tree.
set(rpm_stage_script ${CMAKE_CURRENT_BINARY_DIR}/rpm-stage.cmake)
file(CONFIGURE OUTPUT ${rpm_stage_script} @ONLY CONTENT [=[
if(NOT CPACK_GENERATOR STREQUAL "RPM")
  return()
endif()
set(root "${CPACK_TEMPORARY_DIRECTORY}")
set(prefix "${root}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(unit_dir "@OVRA_SYSTEMD_UNIT_DIR@")
if(unit_dir AND NOT unit_dir STREQUAL "/usr/lib/systemd/system"
    AND EXISTS "${root}${unit_dir}/ovra-launcher.service")
  file(MAKE_DIRECTORY "${root}/usr/lib/systemd/system")
  file(RENAME "${root}${unit_dir}/ovra-launcher.service"
    "${root}/usr/lib/systemd/system/ovra-launcher.service")
endif()
file(COPY "@PROJECT_SOURCE_DIR@/LICENSE" DESTINATION "${root}@rpm_license_dir@"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(REMOVE "${prefix}/@CMAKE_INSTALL_DOCDIR@/copyright"
  "${prefix}/@CMAKE_INSTALL_DOCDIR@/changelog.gz"
  "${prefix}/@CMAKE_INSTALL_DATADIR@/lintian/overrides/ovra-launcher")
# The directories left empty, up to the first that is not.
function(remove_empty_dirs dir)
  while(IS_DIRECTORY "${dir}" AND NOT dir STREQUAL root)
    file(GLOB left "${dir}/*")
    if(left)
      break()
    endif()
    file(REMOVE_RECURSE "${dir}")
    get_filename_component(dir "${dir}" DIRECTORY)
  endwhile()
endfunction()
remove_empty_dirs("${prefix}/@CMAKE_INSTALL_DATADIR@/lintian/overrides")
if(unit_dir)
  remove_empty_dirs("${root}${unit_dir}")
endif()
]=])
list(APPEND CPACK_PRE_BUILD_SCRIPTS ${rpm_stage_script})
