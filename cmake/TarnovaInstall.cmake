# Installation: the service library with its headers, the executables, the
# built-in node root, what the installed service reads beside itself (the
# front end, the documentation pages' assets, the migration files), a systemd
# user unit, and the CMake package through which node plug-ins are built out
# of tree (find_package(Tarnova) + tarnova_add_node).
include(CMakePackageConfigHelpers)

set(TARNOVA_SRC_DIR ${PROJECT_SOURCE_DIR}/src)
set(TARNOVA_SHARE_INSTALL_DIR share/zalvek_tarnova)
set(TARNOVA_DOCS_ASSETS_INSTALL_DIR ${TARNOVA_SHARE_INSTALL_DIR}/docs-assets)
set(TARNOVA_MIGRATIONS_INSTALL_DIR ${TARNOVA_SHARE_INSTALL_DIR}/schema)

# An installed executable finds these relative to its own bin/ directory; only
# an executable inside this build tree falls back to the checkout's copies.
set_property(SOURCE ${TARNOVA_SRC_DIR}/zalvek_tarnova/api/docs_pages.cpp
  DIRECTORY ${TARNOVA_SRC_DIR}/zalvek_tarnova APPEND PROPERTY COMPILE_DEFINITIONS
  TARNOVA_BUILD_TREE_DIR="${PROJECT_BINARY_DIR}" TARNOVA_DOCS_ASSETS_FROM_BIN="../${TARNOVA_DOCS_ASSETS_INSTALL_DIR}")
set_property(SOURCE ${TARNOVA_SRC_DIR}/zalvek_tarnova/storage/db/migration_utils.cpp
  DIRECTORY ${TARNOVA_SRC_DIR}/zalvek_tarnova APPEND PROPERTY COMPILE_DEFINITIONS
  TARNOVA_BUILD_TREE_DIR="${PROJECT_BINARY_DIR}" TARNOVA_MIGRATIONS_FROM_BIN="../${TARNOVA_MIGRATIONS_INSTALL_DIR}")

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
# The executables and the plug-ins find the service library through their
# own location, so that an installation works wherever it was unpacked.
if(TARGET run_tarnova)
  set_target_properties(run_tarnova PROPERTIES INSTALL_RPATH "$ORIGIN/../lib")
  install(TARGETS run_tarnova RUNTIME DESTINATION bin)
endif()
if(TARGET tarnova_db)
  set_target_properties(tarnova_db PROPERTIES INSTALL_RPATH "$ORIGIN/../lib")
  install(TARGETS tarnova_db RUNTIME DESTINATION bin)
endif()
# The built-in root exists in every installation, with or without node types.
install(DIRECTORY DESTINATION ${TARNOVA_BUILTIN_NODES_INSTALL_DIR})
file(RELATIVE_PATH node_to_lib /p/${TARNOVA_BUILTIN_NODES_INSTALL_DIR}/category/node /p/lib)
string(REGEX REPLACE "/$" "" node_to_lib "${node_to_lib}")
get_property(builtin_node_targets GLOBAL PROPERTY TARNOVA_BUILTIN_NODE_TARGETS)
foreach(node_target IN LISTS builtin_node_targets)
  set_target_properties(${node_target} PROPERTIES INSTALL_RPATH "$ORIGIN/${node_to_lib}")
endforeach()

# The documentation pages' scripts, style sheet and icon (the files the pages
# of api/docs_pages.cpp load, nothing else of the npm packages), in the
# packages' own layout, and the licences that go with them.
set(docs_modules ${PROJECT_SOURCE_DIR}/apidocs/node_modules)
set(docs_assets
  swagger-ui-dist/swagger-ui-bundle.js swagger-ui-dist/swagger-ui.css swagger-ui-dist/favicon-32x32.png
  redoc/bundles/redoc.standalone.js)
set(docs_licences
  swagger-ui-dist/LICENSE swagger-ui-dist/NOTICE swagger-ui-dist/swagger-ui-bundle.js.LICENSE.txt
  redoc/LICENSE redoc/bundles/redoc.standalone.js.LICENSE.txt)
set(docs_missing "")
foreach(f IN LISTS docs_assets docs_licences)
  if(NOT EXISTS ${docs_modules}/${f})
    list(APPEND docs_missing ${f})
  endif()
endforeach()
if(docs_missing)
  message(WARNING "apidocs/node_modules lacks ${docs_missing} (scripts/setup installs them): "
                  "an installation of this tree serves /docs and /redoc without their scripts and styles")
else()
  foreach(f IN LISTS docs_assets)
    cmake_path(GET f PARENT_PATH d)
    install(FILES ${docs_modules}/${f} DESTINATION ${TARNOVA_DOCS_ASSETS_INSTALL_DIR}/${d})
  endforeach()
  foreach(f IN LISTS docs_licences)
    cmake_path(GET f PARENT_PATH d)
    install(FILES ${docs_modules}/${f} DESTINATION share/doc/tarnova/third-party/${d})
  endforeach()
endif()

# What tarnova-db hands to sqitch: the configuration, the plan and every
# engine's scripts, laid out as at the root of the checkout.
install(FILES ${PROJECT_SOURCE_DIR}/sqitch.conf ${PROJECT_SOURCE_DIR}/sqitch.plan
  DESTINATION ${TARNOVA_MIGRATIONS_INSTALL_DIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/migrations DESTINATION ${TARNOVA_MIGRATIONS_INSTALL_DIR})

# A systemd user unit. Its ExecStart names the executable where this
# installation puts it, known only when installing (cmake --install --prefix,
# or the package's /usr), so the unit is written then.
if(TARGET run_tarnova)
  set(unit_template ${PROJECT_SOURCE_DIR}/packaging/tarnova.service.in)
  set(unit_file ${PROJECT_BINARY_DIR}/packaging/tarnova.service)
  install(CODE "
    set(TARNOVA_EXECUTABLE \"\${CMAKE_INSTALL_PREFIX}/bin/$<TARGET_FILE_NAME:run_tarnova>\")
    configure_file(\"${unit_template}\" \"${unit_file}\" @ONLY)")
  install(FILES ${unit_file} DESTINATION lib/systemd/user)
endif()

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
