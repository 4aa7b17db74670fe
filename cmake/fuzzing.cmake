# libFuzzer build: every library gets coverage counters and ASan + UBSan so a
# fuzz target reports what goes wrong deep inside a decoder; only the fuzz
# executables link libFuzzer's main (quorin_add_fuzzer in fuzz/).
# -fsanitize=function stays off for the same reason as in sanitizers.cmake.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "QUORIN_FUZZ needs clang (CC=clang CXX=clang++)")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
                    -fno-sanitize-recover=undefined -fno-omit-frame-pointer -O1 -g)
add_link_options(-fsanitize=address,undefined)
