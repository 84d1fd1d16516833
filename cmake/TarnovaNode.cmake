# tarnova_add_node(<target> SOURCES <file>... METADATA <metadata.json>
#                  [CATEGORY <name>] [NODE <name>] [ROOT <dir>]
#                  [LIBRARIES <target>...] [INSTALL_DESTINATION <dir>])
#
# Builds a node plug-in: `node.so` linked against the service library, laid out
# beside its metadata as <ROOT>/<CATEGORY>/<NODE>/{node.so,metadata.json}.
# CATEGORY and NODE default to the names of the parent directory and the
# directory of the calling CMakeLists.txt; ROOT defaults to
# ${CMAKE_BINARY_DIR}/zalvek_tarnova/nodes. Point TARNOVA_NODES_DIR at ROOT (or at
# the installed copy under INSTALL_DESTINATION) for the service to find it.
include_guard(GLOBAL)

function(tarnova_add_node target)
  cmake_parse_arguments(N "" "METADATA;CATEGORY;NODE;ROOT;INSTALL_DESTINATION" "SOURCES;LIBRARIES" ${ARGN})
  if(NOT N_SOURCES)
    message(FATAL_ERROR "tarnova_add_node(${target}): SOURCES is required")
  endif()
  if(NOT N_METADATA)
    message(FATAL_ERROR "tarnova_add_node(${target}): METADATA is required")
  endif()
  if(NOT N_NODE)
    cmake_path(GET CMAKE_CURRENT_SOURCE_DIR FILENAME N_NODE)
  endif()
  if(NOT N_CATEGORY)
    cmake_path(GET CMAKE_CURRENT_SOURCE_DIR PARENT_PATH parent)
    cmake_path(GET parent FILENAME N_CATEGORY)
  endif()
  if(NOT N_ROOT)
    set(N_ROOT ${CMAKE_BINARY_DIR}/zalvek_tarnova/nodes)
    # Inside the service's own tree the default root is the built-in one.
    if(NOT N_INSTALL_DESTINATION AND DEFINED TARNOVA_BUILTIN_NODES_INSTALL_DIR)
      set(N_INSTALL_DESTINATION ${TARNOVA_BUILTIN_NODES_INSTALL_DIR})
    endif()
  endif()
  set(out ${N_ROOT}/${N_CATEGORY}/${N_NODE})

  add_library(${target} MODULE ${N_SOURCES} ${TARNOVA_NODE_ENTRY_SOURCE})
  target_link_libraries(${target} PRIVATE Tarnova::zalvek_tarnova ${N_LIBRARIES})
  if(TARGET tarnova_options)
    target_link_libraries(${target} PRIVATE tarnova_options)
  endif()
  # Plug-ins are opened with RTLD_LOCAL, but GCC binds the statics of inline
  # functions process-wide (STB_GNU_UNIQUE): two plug-ins that happen to use
  # the same class name would then share one record definition. Keep them apart.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -fno-gnu-unique)
  endif()
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME node SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY $<1:${out}>)
  cmake_path(ABSOLUTE_PATH N_METADATA BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE metadata_src)
  configure_file(${metadata_src} ${out}/metadata.json COPYONLY)

  if(N_INSTALL_DESTINATION)
    install(TARGETS ${target} LIBRARY DESTINATION ${N_INSTALL_DESTINATION}/${N_CATEGORY}/${N_NODE})
    install(FILES ${metadata_src} RENAME metadata.json DESTINATION ${N_INSTALL_DESTINATION}/${N_CATEGORY}/${N_NODE})
  endif()
endfunction()
