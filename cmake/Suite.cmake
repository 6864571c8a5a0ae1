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

# A program that only the tests run, in build/tests; not installed.
function(suite_test_program name)
  add_executable(${name} ${ARGN})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${SUITE_GENERATED_DIR})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  suite_sanitize(${name})
endfunction()

# A command-line program in build/bin, installed with the manual page that
# lives beside its source; it finds libfyndle.so.6 through $ORIGIN/../lib in
# the build and install trees.
function(suite_program name)
  add_executable(${name} ${ARGN})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${SUITE_GENERATED_DIR})
  set_target_properties(${name} PROPERTIES
    BUILD_RPATH "\$ORIGIN/../lib"
    INSTALL_RPATH "\$ORIGIN/../lib")
  suite_sanitize(${name})
  set(page ${CMAKE_CURRENT_SOURCE_DIR}/${name}.1)
  if(NOT EXISTS ${page})
    message(FATAL_ERROR "${name} has no manual page ${page}")
  endif()
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()

# A module loaded into a foreign host (database server, Python): written in
# the C-compatible subset of C++, so it carries no C++ runtime, and linked
# with nothing it does not use. Not sanitized unless its host is (see
# modules/kanjelle). The coverage build links the profile runtime into it.
function(suite_module name)
  add_library(${name} MODULE ${ARGN})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE
    -fno-exceptions -fno-rtti -fvisibility=hidden -fno-threadsafe-statics)
  if(NOT SUITE_COVERAGE)
    target_link_options(${name} PRIVATE -Wl,--as-needed -nodefaultlibs)
  endif()
  set_target_properties(${name} PROPERTIES PREFIX "" LINKER_LANGUAGE C)
endfunction()
