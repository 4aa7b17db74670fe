# libFuzzer targets in the sanitizer build (sanitizers.cmake): the libraries
# (src/) and the fuzz targets (fuzz/) get coverage counters, so a fuzz target
# reports what goes wrong deep inside a decoder; only the fuzz executables link
# libFuzzer's main (quorin_add_fuzzer in fuzz/). The tests link the same
# libraries: the sanitizer runtime answers their coverage calls with nothing.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "QUORIN_FUZZ needs clang (CC=clang CXX=clang++)")
endif()
set(QUORIN_FUZZ_COMPILE_OPTIONS -fsanitize=fuzzer-no-link)
