# Results must be bit-identical across compilers and platforms: no contraction of
# multiply-adds, no fast-math, baseline x86-64 only.
add_compile_options(-ffp-contract=off -fno-fast-math)

# Warnings for the project's own targets; errors when CORVEL_WERROR is on (CI).
function(corvel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow)
  if(CORVEL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
