# Project-wide compile settings, applied through an interface target so that
# plug-ins built out of tree do not inherit our warning flags.
add_library(tarnova_options INTERFACE)
target_compile_options(tarnova_options INTERFACE -Wall -Wextra)
if(TARNOVA_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC skips this check for types of the main source file only: in a combined
  # unit every source file is an included one, and the check reports each use
  # of a file-local type in a coroutine frame or a template. Builds without
  # combined units (TARNOVA_UNITY_BUILD=OFF) still make it.
  target_compile_options(tarnova_options INTERFACE -Wno-subobject-linkage)
endif()
if(TARNOVA_SANITIZE)
  target_compile_options(tarnova_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                         -fno-sanitize-recover=undefined)
  target_link_options(tarnova_options INTERFACE -fsanitize=address,undefined)
endif()
if(TARNOVA_TSAN)
  if(TARNOVA_SANITIZE)
    message(FATAL_ERROR "TARNOVA_TSAN and TARNOVA_SANITIZE cannot be combined")
  endif()
  target_compile_options(tarnova_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(tarnova_options INTERFACE -fsanitize=thread)
endif()
