# Helpers shared by every directory of the suite.

set(SUITE_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all
    -fno-omit-frame-pointer)

# Source-based line coverage for the coverage build (clang only).
if(SUITE_COVERAGE)
  add_compile_options(-fprofile-instr-generate -fcoverage-mapping)
  add_link_options(-fprofile-instr-generate)
endif()

# Builds `target` with AddressSanitizer and UBSan in the sanitizer build.
function(suite_sanitize target)
  if(SUITE_SANITIZE)
    target_compile_options(${target} PRIVATE ${SUITE_SANITIZE_FLAGS})
    target_link_options(${target} PRIVATE ${SUITE_SANITIZE_FLAGS})
  endif()
endfunction()

# Loading the shared C++ runtime takes longer than a whole run on a small
# input.  The programs throw no exceptions and start no threads, so they
# need no runtime support for either; their code, libraries included, is
# compiled without it.
set(SUITE_PROGRAM_FLAGS -fno-exceptions -fno-threadsafe-statics)

# A static library of the programs' own code, compiled as they are and
# sanitized with them.
function(suite_program_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${SUITE_PROGRAM_FLAGS})
  suite_sanitize(${name})
endfunction()

# A program that only the tests run, in build/tests; not installed.
function(suite_test_program name)
  add_executable(${name} ${ARGN})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${SUITE_GENERATED_DIR})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  suite_sanitize(${name})
endfunction()

# A command-line program in build/bin, installed with the manual page that
# lives beside its source (gzipped in the build, as installed).  It finds
# libfyndle.so.6 through $ORIGIN/../lib in the build and install trees,
# except in a system install, where the library is in the system's library
# directory and the RPATH is removed (see cmake/Install.cmake).  It needs no
# shared C++ runtime, and writes and ends through lib/util.
function(suite_program name)
  add_executable(${name} ${ARGN})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${SUITE_GENERATED_DIR})
  target_link_libraries(${name} PRIVATE suiteutil)
  # Only a program that links libfyndle.so.6 gets a search path, and only
  # that one: the loader looks in it for every library, the C library
  # included, and the one the build would make ends in an empty entry, which
  # is the current directory.
  set_target_properties(${name} PROPERTIES
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "$<$<IN_LIST:fyndle,$<TARGET_PROPERTY:${name},LINK_LIBRARIES>>:\$ORIGIN/../lib>")
  suite_sanitize(${name})
  # What of the C++ runtime a program uses is linked in, and only the
  # libraries it calls are named.  (The sanitizer runtime wants the shared
  # one.)
  target_compile_options(${name} PRIVATE ${SUITE_PROGRAM_FLAGS})
  target_link_options(${name} PRIVATE -Wl,--as-needed)
  if(NOT SUITE_SANITIZE)
    target_link_options(${name} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
  set(page ${CMAKE_CURRENT_SOURCE_DIR}/${name}.1)
  if(NOT EXISTS ${page})
    message(FATAL_ERROR "${name} has no manual page ${page}")
  endif()
  set(gzipped_page ${CMAKE_BINARY_DIR}/man/${name}.1.gz)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/man)
  add_custom_command(OUTPUT ${gzipped_page}
    COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" sh ${page} ${gzipped_page}
    DEPENDS ${page} VERBATIM)
  add_custom_target(${name}_page ALL DEPENDS ${gzipped_page})
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(CODE "if(SUITE_SYSTEM_INSTALL)
    file(RPATH_REMOVE FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${name}\")
  endif()")
  install(FILES ${gzipped_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()

# Compiles and links `target` so that it needs no C++ runtime: the
# C-compatible subset of C++, linked with nothing it does not use.
function(suite_without_cxx_runtime target)
  target_compile_options(${target} PRIVATE
    -fno-exceptions -fno-rtti -fvisibility=hidden -fno-threadsafe-statics)
  # The coverage build links the profile runtime in.
  if(NOT SUITE_COVERAGE)
    target_link_options(${target} PRIVATE -Wl,--as-needed -nodefaultlibs)
  endif()
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C)
endfunction()

# A module loaded into a foreign host (database server, Python): it carries
# no C++ runtime. Not sanitized unless its host is (see modules/kanjelle).
function(suite_module name)
  add_library(${name} MODULE ${ARGN})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  suite_without_cxx_runtime(${name})
  set_target_properties(${name} PROPERTIES PREFIX "")
endfunction()

# Installs `template`, configured when installing (with @ONLY, from the
# variables named after it, SUITE_LIBDIR, SUITE_INSTALL_PREFIX and
# SUITE_DESTINATION_TO_PREFIX, the way from its directory up to the prefix), as
# `destination`/`name` under the prefix: such files name the library
# directory, which depends on the prefix given at install time.
function(suite_install_configured template destination name)
  set(settings "")
  foreach(variable ${ARGN})
    string(APPEND settings "set(${variable} \"${${variable}}\")\n")
  endforeach()
  install(CODE "${settings}
    set(SUITE_INSTALL_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    file(RELATIVE_PATH SUITE_DESTINATION_TO_PREFIX \"/prefix/${destination}\" /prefix)
    file(READ \"${template}\" text)
    string(CONFIGURE \"\${text}\" text @ONLY)
    set(path \"\${CMAKE_INSTALL_PREFIX}/${destination}/${name}\")
    message(STATUS \"Installing: \$ENV{DESTDIR}\${path}\")
    file(WRITE \"\$ENV{DESTDIR}\${path}\" \"\${text}\")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${path}\")")
endfunction()
