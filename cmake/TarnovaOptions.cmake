# Project-wide compile settings, applied through an interface target so that
# plug-ins built out of tree do not inherit our warning flags.
add_library(tarnova_options INTERFACE)
target_compile_options(tarnova_options INTERFACE -Wall -Wextra)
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
