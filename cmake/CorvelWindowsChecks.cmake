# Programs of the Windows cross build that check and time the effect's code as Corvel.aex
# carries it (same compiler, same flags, the same corvel_ops library), run under Wine:
#   corvel-ops-tests.exe   the operators' bit-exactness tests (tests/ops) against the plain
#                          references, on GoogleTest built here from Debian's source
#                          (package googletest); tests/windows runs it on both kernel copies.
#   corvel-bench.exe       the operator and render benchmarks of corvel-bench, on a small
#                          stand-in for Google Benchmark (bench/minibench); scripts/bench
#                          --windows runs it. No OpenCV peers.
# Included by testhosts/CMakeLists.txt in MinGW builds.

set(CORVEL_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest source tree for the Windows ops tests")

# Every program here runs from its build folder under Wine: runtime linked in statically.
function(corvel_windows_program target)
  target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/windows-checks)
endfunction()

if(EXISTS ${CORVEL_GOOGLETEST_SOURCE}/googletest/CMakeLists.txt)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # GoogleTest's own Windows threading, not the pthreads emulation.
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  add_subdirectory(${CORVEL_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

  set(ops_tests ${PROJECT_SOURCE_DIR}/tests/ops)
  add_executable(corvel-ops-tests
    ${ops_tests}/blur_test.cpp
    ${ops_tests}/morph_test.cpp
    ${ops_tests}/extend_edge_color_test.cpp
    ${ops_tests}/reverse_channels_test.cpp
    ${ops_tests}/bands_test.cpp
  )
  target_link_libraries(corvel-ops-tests PRIVATE corvel_ops gtest_main)
  corvel_warnings(corvel-ops-tests)
  corvel_windows_program(corvel-ops-tests)
else()
  message(STATUS "No GoogleTest source in ${CORVEL_GOOGLETEST_SOURCE} (package googletest): "
                 "corvel-ops-tests.exe is not built")
endif()

if(TARGET corvel-bench)
  return()  # a cross build that also configured bench/ (Google Benchmark for Windows)
endif()
set(bench_dir ${PROJECT_SOURCE_DIR}/bench)
add_executable(corvel-bench
  ${bench_dir}/bench_ops.cpp
  ${bench_dir}/bench_render.cpp
  ${bench_dir}/frames.cpp
  ${bench_dir}/minibench/minibench.cpp
)
target_include_directories(corvel-bench PRIVATE ${bench_dir} ${bench_dir}/minibench)
target_link_libraries(corvel-bench PRIVATE corvel_ops corvel_standalone corvel_shell)
corvel_warnings(corvel-bench)
corvel_windows_program(corvel-bench)
