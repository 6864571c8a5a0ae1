# The install layout, from the standard directories given at configure time
# (GNUInstallDirs: CMAKE_INSTALL_PREFIX, CMAKE_INSTALL_LIBDIR, ...):
#
#   <bindir>/                     the programs and qdconv
#   <libdir>/                     libfyndle.so.6, libfyndle.so, pkgconfig/fyndle.pc,
#                                 cmake/fyndle/ (the CMake package)
#   <includedir>/fyndle.h
#   lib/qdserver/kanjelle.so      the database module (../lib/qdserver from bin/)
#   <datadir>/fyndle/vrk/         the library's default search directory
#   <mandir>/man1/                the manual pages, gzipped
#   <docdir>/LICENSE
#   <python site directory>/      _plexor, _ventrel, the vexil package
#
# What is found at run time is found relative to the file that looks, so that
# an installed tree still works when it is moved (or installed with another
# --prefix): the programs find the library through their RPATH, qdconv its
# module beside itself, the library its data directory (lib/fyndle).

# The programs' way to the library: none when the library directory is one
# that the linker and the loader search anyway (lib/<multiarch> under /usr on
# Debian), else from the programs' directory to the library's.
if(CMAKE_INSTALL_FULL_LIBDIR IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES OR
   CMAKE_INSTALL_FULL_LIBDIR IN_LIST CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES)
  set(SUITE_INSTALL_RPATH "")
else()
  file(RELATIVE_PATH bindir_to_libdir ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set(SUITE_INSTALL_RPATH "\$ORIGIN/${bindir_to_libdir}")
endif()
# Every file is linked as it is installed, but for a program that links the
# library when its installed RPATH is not the build tree's $ORIGIN/../lib:
# that one is linked again when installing (see suite_link_fyndle).
set(CMAKE_BUILD_WITH_INSTALL_RPATH ON)
set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)
set(CMAKE_NO_BUILTIN_CHRPATH ON)

# The interpreter's site directory relative to the prefix: Debian's system
# scheme (lib/python3/dist-packages, where /usr/bin/python3 looks under
# /usr), or the interpreter's own prefix scheme elsewhere.
execute_process(
  COMMAND ${SUITE_PYTHON} -c "import sysconfig
scheme = 'deb_system' if 'deb_system' in sysconfig.get_scheme_names() else 'posix_prefix'
print(sysconfig.get_path('platlib', scheme, vars={'base': '', 'platbase': ''}).lstrip('/'), end='')"
  OUTPUT_VARIABLE python_site_dir
  COMMAND_ERROR_IS_FATAL ANY)
set(SUITE_PYTHON_INSTALL_DIR ${python_site_dir} CACHE PATH
    "Where the Python modules are installed, relative to the prefix")

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
