# AddressSanitizer + UndefinedBehaviorSanitizer over every target of the build.
# -O1 keeps the suite fast enough while the reports still point at real lines;
# UB is fatal so that a report fails its test instead of scrolling past.
# -fsanitize=function is left out: clang 14 cannot emit its prologue data for
# split coroutine functions ("Cannot represent a difference across sections"),
# and GLib's G_CALLBACK casts would trip it by design.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "QUORIN_SANITIZE needs clang (CC=clang CXX=clang++)")
endif()
set(QUORIN_SANITIZER_FLAGS
    -fsanitize=address,undefined
    -fno-sanitize=function
    -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer
    -fno-optimize-sibling-calls)
add_compile_options(${QUORIN_SANITIZER_FLAGS} -O1 ${QUORIN_DEBUG_INFO_FLAG})
add_link_options(-fsanitize=address,undefined)
