# Third-party libraries, all from Debian packages (scripts/setup installs them).
find_package(Boost 1.81.0 CONFIG REQUIRED COMPONENTS json url)
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto SSL)
find_package(Eigen3 3.4 CONFIG REQUIRED)
find_package(CLI11 CONFIG QUIET)
# Shortest round-trip digits of doubles for the JSON writers.
find_package(fmt CONFIG REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
# Vectorised elementary functions (sine, logarithm, power, ...) for the
# expression evaluators.
pkg_check_modules(SLEEF REQUIRED IMPORTED_TARGET sleef)

# SOCI ships no CMake package on Debian: its headers and the core, sqlite3 and
# mysql libraries, found here as one imported target.
find_path(SOCI_INCLUDE_DIR soci/soci.h REQUIRED)
find_library(SOCI_CORE_LIBRARY soci_core REQUIRED)
find_library(SOCI_SQLITE3_LIBRARY soci_sqlite3 REQUIRED)
find_library(SOCI_MYSQL_LIBRARY soci_mysql REQUIRED)
# SQLite itself, for reading large stored values piece by piece.
find_library(SQLITE3_LIBRARY sqlite3 REQUIRED)
find_path(MARIADB_INCLUDE_DIR mysql.h PATH_SUFFIXES mariadb mysql REQUIRED)
if(NOT TARGET Tarnova::SOCI)
  add_library(Tarnova::SOCI INTERFACE IMPORTED)
  set_target_properties(Tarnova::SOCI PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${SOCI_INCLUDE_DIR};${MARIADB_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES "${SOCI_SQLITE3_LIBRARY};${SOCI_MYSQL_LIBRARY};${SOCI_CORE_LIBRARY};${SQLITE3_LIBRARY}")
endif()
