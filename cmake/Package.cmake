# The Debian package (make package, CPack's DEB generator): an install under
# /usr, that is a system install (cmake/Install.cmake), staged through
# DESTDIR so that the install scripts see the prefix /usr itself.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${SUITE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small tools for a typesetting toolchain")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Command-line programs that serve a typesetting toolchain: a string-pool\n"
  "lister, a dump of compiled translation-process files, font and bitmap\n"
  "reports, index and entity preprocessors, and more. Each reads a file or\n"
  "standard input and writes a report or converted text.\n"
  "\n"
  "Also included: the path-search library libfyndle with its header,\n"
  "pkg-config and CMake package files, a text-conversion module for a\n"
  "database server with its command-line host qdconv, and Python extension\n"
  "modules with a minimal array library.")
set(CPACK_SET_DESTDIR ON)
# Staged through DESTDIR, CPack installs with CPACK_INSTALL_PREFIX as the
# prefix.
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The shlibs file is written here rather than generated, since CPack would
# warn about every Python module for lacking a soname; the triggers file
# has dpkg run ldconfig.
configure_file(${PROJECT_SOURCE_DIR}/cmake/shlibs.in ${CMAKE_BINARY_DIR}/package/shlibs @ONLY)
file(WRITE ${CMAKE_BINARY_DIR}/package/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_BINARY_DIR}/package/shlibs ${CMAKE_BINARY_DIR}/package/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The extension modules are built for this interpreter's version only.
math(EXPR python_next_minor "${Python3_VERSION_MINOR} + 1")
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}), python3 (<< ${Python3_VERSION_MAJOR}.${python_next_minor})")
include(CPack)
