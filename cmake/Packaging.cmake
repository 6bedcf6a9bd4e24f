# Debian packages of this tree, one per install component (scripts/make-packages.sh builds them):
#   libqencom00          Runtime      the shared library libqencom00.so.N
#   libqencom00-dev      Development  header, the unversioned link, qencom00.pc, the CMake package
#   qencom               Host         the command-line host, its manual page and bash completion
#   python3-qencom00     Python       the ctypes package qencom (with QENCOM_INSTALL_PYTHON)
#   qencomd              Daemon       the daemon, its systemd unit (not enabled), an example
#                                     configuration in /etc/qencomd and its manual page
# Each carries LICENSE as its copyright file and a Debian changelog. The packages' dependencies on
# the libraries they link, libqencom00 among them, come from dpkg-shlibdeps; those that no
# linking shows are written here, to the exact version, as they are all built together from one
# tree.
if(WIN32)
 return()
endif()

option(QENCOM_INSTALL_PYTHON "Install the Python package into the system Python's dist-packages" OFF)
# Debian's python3 looks here for packages that its own package manager installed.
set(QENCOM_PYTHON_DIR lib/python3/dist-packages)

set(QENCOM_PACKAGE_RUNTIME libqencom00)
set(QENCOM_PACKAGE_DEVELOPMENT libqencom00-dev)
set(QENCOM_PACKAGE_HOST qencom)
set(QENCOM_PACKAGE_PYTHON python3-qencom00)
set(QENCOM_PACKAGE_DAEMON qencomd)
set(QENCOM_COMPONENTS Runtime Development Host Daemon)

# The maintainer named in every package: a name and a mail address, as Debian's policy asks.
set(QENCOM_PACKAGE_CONTACT "QENCOM00 developers <qencom00@example.org>" CACHE STRING
  "Maintainer of the Debian packages: NAME <ADDRESS>")

# The Python package's version, as pip knows it.
file(STRINGS python/pyproject.toml QENCOM_PYTHON_VERSION REGEX "^version = ")
string(REGEX REPLACE "^version = \"(.*)\"$" "\\1" QENCOM_PYTHON_VERSION "${QENCOM_PYTHON_VERSION}")

if(QENCOM_INSTALL_PYTHON)
 install(DIRECTORY python/src/qencom DESTINATION ${QENCOM_PYTHON_DIR} COMPONENT Python
   PATTERN __pycache__ EXCLUDE)
 # Its metadata beside it, so that pip and importlib.metadata know the package dpkg installed.
 set(dist_info ${PROJECT_BINARY_DIR}/packaging/qencom-${QENCOM_PYTHON_VERSION}.dist-info)
 file(WRITE ${dist_info}/METADATA "Metadata-Version: 2.1\nName: qencom\n"
   "Version: ${QENCOM_PYTHON_VERSION}\n"
   "Summary: Python host for the QENCOM00 serial block-transfer library\n"
   "Requires-Python: >=3.9\n")
 file(WRITE ${dist_info}/INSTALLER "dpkg\n")
 file(WRITE ${dist_info}/top_level.txt "qencom\n")
 install(DIRECTORY ${dist_info} DESTINATION ${QENCOM_PYTHON_DIR} COMPONENT Python)
 list(APPEND QENCOM_COMPONENTS Python)
endif()

# A Debian changelog of one entry for this version: the changes themselves are in CHANGELOG.md.
# Its date is the build's unless SOURCE_DATE_EPOCH fixes it.
string(TIMESTAMP QENCOM_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${PROJECT_BINARY_DIR}/packaging/changelog.Debian
  "qencom00 (${PROJECT_VERSION}-1) unstable; urgency=medium\n\n"
  "  * Built from the source tree; CHANGELOG.md lists the changes.\n\n"
  " -- ${QENCOM_PACKAGE_CONTACT}  ${QENCOM_CHANGELOG_DATE}\n")
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz
  COMMAND gzip -9 -n -k -f changelog.Debian
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/packaging
  DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.Debian VERBATIM)
add_custom_target(qencom_debian_changelog
  DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz)
add_dependencies(qencom00 qencom_debian_changelog)

foreach(component IN LISTS QENCOM_COMPONENTS)
 string(TOUPPER ${component} upper)
 install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${QENCOM_PACKAGE_${upper}}
   RENAME copyright COMPONENT ${component})
 install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz
   DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${QENCOM_PACKAGE_${upper}} COMPONENT ${component})
 set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${QENCOM_PACKAGE_${upper}})
endforeach()

set(CPACK_PACKAGE_NAME qencom00)
set(CPACK_PACKAGE_VENDOR "the QENCOM00 developers")
set(CPACK_PACKAGE_CONTACT ${QENCOM_PACKAGE_CONTACT})
# Debian installs its programs and libraries without their symbols.
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${QENCOM_COMPONENTS})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The Debian revision of a package built from this version of the tree.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(QENCOM_PACKAGE_VERSION ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})

set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The host's libqencom00.so.N lies in the build tree, not in an installed package: found there, it
# adds no dependency of its own, and the one written below stands.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
# libqencom00's shlibs file: a package built against this version needs this one or a later one.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(QENCOM_NEEDS_RUNTIME "${QENCOM_PACKAGE_RUNTIME} (= ${QENCOM_PACKAGE_VERSION})")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The loader's cache is made again through dpkg's trigger, once for all packages installed.
file(WRITE ${PROJECT_BINARY_DIR}/packaging/runtime/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/packaging/runtime/triggers)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "serial block-transfer library
QENCOM00 exchanges blocks and files with a remote station over serial
lines, direct cables, Hayes modems and network ports (RFC 2217, raw
TCP), with the QENCOM00 half-duplex block procedure and its prefix
exchange.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS ${QENCOM_NEEDS_RUNTIME})
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "serial block-transfer library: development files
The C header qencom00.h, the link libqencom00.so, the pkg-config file
qencom00.pc and the CMake package qencom00 (find_package(qencom00),
target qencom00::qencom00).")

set(CPACK_DEBIAN_HOST_PACKAGE_SECTION comm)
# The host links libqencom00.so.1: dpkg-shlibdeps names libqencom00 from its shlibs file.
set(CPACK_COMPONENT_HOST_DESCRIPTION "files over serial lines with the QENCOM00 block procedure
The command-line host qencom: send, receive and serve files, a pty
cable, a spy that decodes the traffic between two ports, and the list of
the machine's serial ports.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3, ${QENCOM_NEEDS_RUNTIME}")
# Python leaves its byte code beside the modules, where no package holds it: the package's removal
# takes it, so that its folder goes too.
configure_file(cmake/python3-qencom00.prerm.in ${PROJECT_BINARY_DIR}/packaging/prerm @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
  WORLD_EXECUTE)
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/packaging/prerm)
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "Python package for the QENCOM00 serial block-transfer library
The package qencom, pure Python over ctypes: links, blocks and files
over serial lines with the QENCOM00 block procedure.")

set(CPACK_DEBIAN_DAEMON_PACKAGE_SECTION comm)
# The daemon links libqencom00.so.1, as the host does: dpkg-shlibdeps names libqencom00.
# The example configuration is the administrator's once installed: an upgrade keeps their
# edits. Nothing enables or starts the unit.
file(WRITE ${PROJECT_BINARY_DIR}/packaging/daemon/conffiles "/etc/qencomd/qencomd.toml\n")
set(CPACK_DEBIAN_DAEMON_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/packaging/daemon/conffiles)
set(CPACK_COMPONENT_DAEMON_DESCRIPTION "daemon for many lines with the QENCOM00 block procedure
qencomd drives up to 256 serial lines, modems and terminal-server ports
from one TOML configuration: it serves, receives, sends an outbox
watched with inotify, and polls on a schedule; it reopens a failed line
with a backoff, reports to systemd (Type=notify, watchdog) and offers
its status as JSON, Prometheus metrics and a page on the loopback.")

include(CPack)
