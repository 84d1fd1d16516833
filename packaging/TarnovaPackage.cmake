# The Debian package of an installation (cpack -G DEB, or scripts/package):
# everything `cmake --install` lays out, under /usr, with the shared-library
# dependencies that dpkg-shlibdeps finds in the executables, the service
# library and the built-in plug-ins.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnova)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR ZALVEK)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ZALVEK Tarnova: workflows of design data, surrogate models and optimisation")
set(CPACK_PACKAGE_DESCRIPTION "A local HTTP service beside the ZALVEK design application: workflows of plug-in
nodes that import design data, filter it, compute new columns, train surrogate models and optimise, with a
browser front end. Includes run_tarnova, tarnova-db, the built-in node types, the plug-in SDK and a systemd
user unit (systemctl --user enable --now tarnova).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
if(NOT CPACK_DEBIAN_PACKAGE_MAINTAINER)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "ZALVEK Tarnova maintainers <tarnova@localhost>")
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The packaged binaries lose their symbol tables (a quarter of the library's
# size); the section through which discovery checks a plug-in stays.
set(CPACK_STRIP_FILES ON)
# tarnova-db hands the migrations to sqitch with its SQLite or MySQL driver
# and client; the service itself runs without them.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "sqitch, libdbd-sqlite3-perl, sqlite3")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libdbd-mysql-perl, mariadb-client")
include(CPack)
