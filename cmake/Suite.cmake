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
# lives beside its source (gzipped in the build, as installed).  It needs no
# shared C++ runtime, and writes and ends through lib/util.
function(suite_program name)
  add_executable(${name} ${ARGN})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${SUITE_GENERATED_DIR})
  target_link_libraries(${name} PRIVATE suiteutil)
  suite_sanitize(${name})
  # Only the libraries a program calls are named; what of the C++ runtime it
  # uses is linked in, unless SUITE_STATIC_CXX_RUNTIME is off.  (The
  # sanitizer runtime wants the shared one.)
  target_compile_options(${name} PRIVATE ${SUITE_PROGRAM_FLAGS})
  target_link_options(${name} PRIVATE -Wl,--as-needed)
  if(SUITE_STATIC_CXX_RUNTIME AND NOT SUITE_SANITIZE)
    target_link_options(${name} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  suite_manual_page(${name} 1)
endfunction()

# The manual page <name>.<section> beside the current source, gzipped in the
# build (without a time stamp, as installed) and installed; a missing page
# is an error.
function(suite_manual_page name section)
  set(page ${CMAKE_CURRENT_SOURCE_DIR}/${name}.${section})
  if(NOT EXISTS ${page})
    message(FATAL_ERROR "${name} has no manual page ${page}")
  endif()
  set(gzipped_page ${CMAKE_BINARY_DIR}/man/${name}.${section}.gz)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/man)
  add_custom_command(OUTPUT ${gzipped_page}
    COMMAND sh -c "gzip -9nc \"$1\" > \"$2\"" sh ${page} ${gzipped_page}
    DEPENDS ${page} VERBATIM)
  add_custom_target(${name}_page ALL DEPENDS ${gzipped_page})
  install(FILES ${gzipped_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()

# Links `program` with libfyndle.so.6, which it finds through $ORIGIN/../lib
# in the build tree and through SUITE_INSTALL_RPATH (cmake/Install.cmake)
# once installed. Only such a program gets a search path: the loader looks
# in it for every library, the C library included. Where the two differ, the
# program is linked again when installing (make install, or the target
# preinstall before cmake --install), since CMake's editing of the RPATH
# instead would leave an empty entry, the current directory, in the build
# tree's.
function(suite_link_fyndle program)
  target_link_libraries(${program} PRIVATE fyndle)
  set_target_properties(${program} PROPERTIES INSTALL_RPATH "${SUITE_INSTALL_RPATH}")
  if(NOT SUITE_INSTALL_RPATH STREQUAL "\$ORIGIN/../lib")
    set_target_properties(${program} PROPERTIES BUILD_WITH_INSTALL_RPATH OFF)
  endif()
endfunction()

# Compiles and links `target` so that it needs no C++ runtime: the
# C-compatible subset of C++, linked with nothing it does not use.
function(suite_without_cxx_runtime target)
  target_compile_options(${target} PRIVATE
    -fno-exceptions -fno-rtti -fvisibility=hidden -fno-threadsafe-statics)
  # The C library is named even where nothing of it is called, as a shared
  # object is expected to name what it runs with. The coverage build links
  # the profile runtime in.
  if(NOT SUITE_COVERAGE)
    target_link_options(${target} PRIVATE -Wl,--as-needed -nodefaultlibs)
    target_link_libraries(${target} PRIVATE -Wl,--push-state,--no-as-needed -lc -Wl,--pop-state)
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
