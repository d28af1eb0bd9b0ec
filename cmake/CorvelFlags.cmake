# Results must be bit-identical across compilers and platforms: no contraction of
# multiply-adds, no fast-math, baseline x86-64 only (the blur's AVX2 kernel copy is chosen
# at run time and does the same IEEE operations).
add_compile_options(-ffp-contract=off -fno-fast-math)

# Windows builds with GCC, for the blur's AVX2 kernel copy (two pitfalls of the Windows x64
# calling convention, where the stack is 16-byte aligned and xmm6-xmm15 keep only their low
# 16 bytes across a call):
# - GCC cannot realign the stack for 32-byte vectors, so a spilled one may land on a 16-byte
#   boundary, where an aligned move faults. The assembler writes every aligned vector move as
#   its unaligned twin, which costs nothing when the address is aligned after all. (Debian's
#   MinGW compiler already emits unaligned moves; this keeps the build safe with any GCC.)
#   tests/windows checks Corvel.aex for aligned 32-byte moves.
# - With interprocedural register allocation (-fipa-ra, on at -O2), GCC 12 takes a callee in
#   the same file that saves and restores xmm6-xmm15 as keeping all 32 bytes of ymm6-ymm15,
#   and leaves a 32-byte value there across the call: the AVX2 column walk of the blur called
#   the row phase with a vector of quotients in ymm6 and lost its upper half, so lanes 2 and
#   3 of some rows came out wrong. Without it, calls get the convention's rule (upper halves
#   lost). The Wine run of the operator tests on both kernel copies shows the difference.
if(MINGW AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-fno-ipa-ra>)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-prog-name=as
    OUTPUT_VARIABLE corvel_assembler OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${corvel_assembler} --version
    OUTPUT_VARIABLE corvel_assembler_version ERROR_QUIET)
  if(NOT corvel_assembler_version MATCHES "GNU assembler[^\n]* ([0-9]+\\.[0-9]+)")
    message(FATAL_ERROR "${corvel_assembler} is not a GNU assembler; it must be binutils 2.38 or later")
  endif()
  if(CMAKE_MATCH_1 VERSION_LESS 2.38)
    message(FATAL_ERROR "${corvel_assembler} is binutils ${CMAKE_MATCH_1}; the Windows build needs 2.38 or "
                        "later for -muse-unaligned-vector-move (the AVX2 kernels rely on it)")
  endif()
  add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-Wa,-muse-unaligned-vector-move>)
endif()

# Warnings for the project's own targets; errors when CORVEL_WERROR is on (CI).
function(corvel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow)
  if(CORVEL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
