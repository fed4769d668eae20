# Compiler settings shared by every target of the project.

add_library(vdbshade_warnings INTERFACE)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(vdbshade_warnings INTERFACE
    -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wcast-align -Wunused
    -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough)
  if(VDBSHADE_WERROR)
    target_compile_options(vdbshade_warnings INTERFACE -Werror)
  endif()
endif()

# Floating point stays IEEE whatever the user adds to CMAKE_CXX_FLAGS: no
# fast-math and no contraction of a*b+c into fused multiply-adds, which would
# change the last bits of tabulated colours between machines.
add_library(vdbshade_strict_fp INTERFACE)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(vdbshade_strict_fp INTERFACE
    -ffp-contract=off -fno-fast-math -fno-unsafe-math-optimizations
    -fno-finite-math-only -fno-associative-math -fno-reciprocal-math)
endif()

if(VDBSHADE_SANITIZE)
  add_compile_options(-fsanitize=${VDBSHADE_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_compile_options(-fsanitize-ignorelist=${CMAKE_CURRENT_LIST_DIR}/sanitizer-ignorelist.txt)
  endif()
  add_link_options(-fsanitize=${VDBSHADE_SANITIZE})
endif()

# The whole project keeps to plain IEEE arithmetic: grid samples must match
# OpenVDB's own sampler bit for bit whatever -march a user adds.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options(-ffp-contract=off)
endif()
