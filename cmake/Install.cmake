# The install layout. One build serves any prefix given at install time
# (cmake --install --prefix, make install PREFIX=...); what depends on the
# prefix is decided when installing, and the library finds its data
# directory relative to itself at run time.
#
#   bin/                          the programs
#   <libdir>/                     libfyndle.so.6, libfyndle.so, pkgconfig/fyndle.pc,
#                                 cmake/fyndle/ (the CMake package)
#   include/fyndle.h
#   lib/qdserver/kanjelle.so      the database module (../lib/qdserver from bin/)
#   share/fyndle/vrk/             the library's default search directory
#   share/man/man1/               the manual pages, gzipped
#   share/doc/typesuite/          copyright, changelog.gz
#   <python site directory>/      _plexor, _ventrel, the vexil package
#
# <libdir> is lib/ under any prefix but /usr, and the programs find the
# library there through their RPATH $ORIGIN/../lib. Under /usr (a system
# install, as in the Debian package) it is the system's library directory,
# lib/<multiarch> on Debian as GNUInstallDirs has it, where the dynamic
# linker looks anyway, so the RPATH is removed.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(SUITE_SYSTEM_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE})
else()
  set(SUITE_SYSTEM_LIBDIR lib)
endif()
install(CODE "
  if(CMAKE_INSTALL_PREFIX MATCHES \"^/usr/?$\")
    set(SUITE_SYSTEM_INSTALL TRUE)
    set(SUITE_LIBDIR ${SUITE_SYSTEM_LIBDIR})
  else()
    set(SUITE_SYSTEM_INSTALL FALSE)
    set(SUITE_LIBDIR lib)
  endif()")

# The interpreter's site directory relative to the prefix: Debian's system
# scheme (lib/python3/dist-packages, where /usr/bin/python3 looks under
# /usr), or the interpreter's own prefix scheme elsewhere.
execute_process(
  COMMAND ${SUITE_PYTHON} -c "import sysconfig
scheme = 'deb_system' if 'deb_system' in sysconfig.get_scheme_names() else 'posix_prefix'
print(sysconfig.get_path('platlib', scheme, vars={'base': '', 'platbase': ''}).lstrip('/'), end='')"
  OUTPUT_VARIABLE SUITE_PYTHON_INSTALL_DIR
  COMMAND_ERROR_IS_FATAL ANY)

set(SUITE_MAINTAINER "typesuite maintainers <maintainers@typesuite.example>"
    CACHE STRING "Maintainer named in the package and its changelog")

# The copyright file and a changelog in Debian's format (gzipped, without
# a time stamp, so that the package is reproducible).
set(changelog ${CMAKE_BINARY_DIR}/doc/changelog)
configure_file(${PROJECT_SOURCE_DIR}/cmake/changelog.in ${changelog} @ONLY)
add_custom_command(OUTPUT ${changelog}.gz
  COMMAND gzip -9nkf ${changelog}
  DEPENDS ${changelog} VERBATIM)
add_custom_target(changelog ALL DEPENDS ${changelog}.gz)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/copyright ${changelog}.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
