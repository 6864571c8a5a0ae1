# Helpers shared by every directory of the suite.

set(SUITE_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all
    -fno-omit-frame-pointer)

# A command-line program in build/bin; sanitized in the sanitizer build, and
# finding libfyndle.so.6 through $ORIGIN/../lib in the build and install trees.
function(suite_program name)
  add_executable(${name} ${ARGN})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(${name} PROPERTIES
    BUILD_RPATH "\$ORIGIN/../lib"
    INSTALL_RPATH "\$ORIGIN/../lib")
  if(SUITE_SANITIZE)
    target_compile_options(${name} PRIVATE ${SUITE_SANITIZE_FLAGS})
    target_link_options(${name} PRIVATE ${SUITE_SANITIZE_FLAGS})
  endif()
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The manual page lives beside the program's main source.
  foreach(source ${ARGN})
    get_filename_component(source_dir ${source} DIRECTORY)
    get_filename_component(source_name ${source} NAME_WE)
    set(page ${CMAKE_CURRENT_SOURCE_DIR}/${source_dir}/${name}.1)
    if(source_name STREQUAL name AND EXISTS ${page})
      install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    endif()
  endforeach()
endfunction()

# A module loaded into a foreign host (database server, Python): written in
# the C-compatible subset of C++, so it carries no C++ runtime, and linked
# with nothing it does not use. Never sanitized: the hosts are not.
function(suite_module name)
  add_library(${name} MODULE ${ARGN})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE
    -fno-exceptions -fno-rtti -fvisibility=hidden -fno-threadsafe-statics)
  target_link_options(${name} PRIVATE -Wl,--as-needed -nodefaultlibs)
  set_target_properties(${name} PROPERTIES PREFIX "" LINKER_LANGUAGE C)
endfunction()
