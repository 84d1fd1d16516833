# Project-wide compile settings, applied through an interface target so that
# plug-ins built out of tree do not inherit our warning flags.
add_library(tarnova_options INTERFACE)
target_compile_options(tarnova_options INTERFACE -Wall -Wextra)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC's garbage collector runs from 128 MB of heap on; the large optimised
  # units of this project spend a tenth of their time in it. Collecting from
  # 1 GB on changes nothing in the output and costs some memory per compiler
  # process: a quarter more for the largest optimised unit, but several times
  # more for units with debugging information and sanitizers, so only the
  # optimised builds do it.
  set(optimised $<CONFIG:Release,RelWithDebInfo,MinSizeRel>)
  target_compile_options(tarnova_options INTERFACE
    $<${optimised}:--param=ggc-min-expand=400> $<${optimised}:--param=ggc-min-heapsize=1048576>)
endif()
if(TARNOVA_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC skips this check for types of the main source file only: in a combined
  # unit every source file is an included one, and the check reports each use
  # of a file-local type in a coroutine frame or a template. Builds without
  # combined units (TARNOVA_UNITY_BUILD=OFF) still make it.
  target_compile_options(tarnova_options INTERFACE -Wno-subobject-linkage)
endif()
# LLVM's linker, where the machine has it (scripts/setup installs it), links
# the service library in half the time of the default one; without it the
# default linker is used.
option(TARNOVA_USE_LLD "Link with lld when the compiler can use it" ON)
if(TARNOVA_USE_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld TARNOVA_LLD_WORKS)
  if(TARNOVA_LLD_WORKS)
    target_link_options(tarnova_options INTERFACE -fuse-ld=lld)
  endif()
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
