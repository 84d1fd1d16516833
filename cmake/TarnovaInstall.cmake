# Installation: the service library with its headers, the executable, the
# built-in node root, and the CMake package through which node plug-ins are
# built out of tree (find_package(Tarnova) + tarnova_add_node).
include(CMakePackageConfigHelpers)

set(TARNOVA_SRC_DIR ${PROJECT_SOURCE_DIR}/src)

target_include_directories(zalvek_tarnova PUBLIC $<INSTALL_INTERFACE:include>)
set_target_properties(zalvek_tarnova PROPERTIES INSTALL_RPATH "$ORIGIN")
if(TARNOVA_SANITIZE)
  # Plug-ins built against a sanitized library must be sanitized as well:
  # under AddressSanitizer Eigen allocates its arrays another way.
  target_compile_options(zalvek_tarnova INTERFACE $<INSTALL_INTERFACE:-fsanitize=address,undefined>)
  target_link_options(zalvek_tarnova INTERFACE $<INSTALL_INTERFACE:-fsanitize=address,undefined>)
endif()
if(TARNOVA_TSAN)
  target_compile_options(zalvek_tarnova INTERFACE $<INSTALL_INTERFACE:-fsanitize=thread>)
  target_link_options(zalvek_tarnova INTERFACE $<INSTALL_INTERFACE:-fsanitize=thread>)
endif()
install(TARGETS zalvek_tarnova EXPORT TarnovaTargets LIBRARY DESTINATION lib)
install(DIRECTORY ${TARNOVA_SRC_DIR}/zalvek_tarnova DESTINATION include FILES_MATCHING PATTERN "*.h")
if(TARGET run_tarnova)
  set_target_properties(run_tarnova PROPERTIES INSTALL_RPATH "$ORIGIN/../lib")
  install(TARGETS run_tarnova RUNTIME DESTINATION bin)
endif()
# The built-in root exists in every installation, with or without node types.
install(DIRECTORY DESTINATION ${TARNOVA_BUILTIN_NODES_INSTALL_DIR})

install(EXPORT TarnovaTargets NAMESPACE Tarnova:: DESTINATION lib/cmake/Tarnova)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/TarnovaConfig.cmake.in
  ${PROJECT_BINARY_DIR}/TarnovaConfig.cmake INSTALL_DESTINATION lib/cmake/Tarnova)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TarnovaConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY ExactVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/TarnovaConfig.cmake
  ${PROJECT_BINARY_DIR}/TarnovaConfigVersion.cmake
  ${PROJECT_SOURCE_DIR}/cmake/TarnovaNode.cmake
  ${PROJECT_SOURCE_DIR}/cmake/tarnova_node_entry.cpp
  DESTINATION lib/cmake/Tarnova)
