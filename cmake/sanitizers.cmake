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

# The costliest sources to compile here, which no fuzz target runs (the
# WebSocket client over Beast, the session's coroutines, the HTTP client, the
# peer's and the capturer's set-up), compile unoptimised: they hold no hot
# loop, and -O1 with the sanitizers takes two to three times as long on them
# (signaling_socket.cpp: 259 s against 97). The decoders the fuzz targets drive
# keep -O1, and with it their executions per second. Called once src/ is added.
function(quorin_unoptimise_sanitizer_plumbing)
  set(plumbing
      quorin_session session/signaling_socket.cpp
      quorin_session session/session_task.cpp
      quorin_session session/event_loop.cpp
      quorin_session session/session_controller.cpp
      quorin_session session/capture_loop.cpp
      quorin_session session/background_loops.cpp
      quorin_backend backend/api_client.cpp
      quorin_media media/build_peer_connection.cpp
      quorin_platform_desktop platform/linux/x11_capture.cpp)
  while(plumbing)
    list(POP_FRONT plumbing target source)
    set_source_files_properties("${PROJECT_SOURCE_DIR}/src/${source}" TARGET_DIRECTORY ${target}
                                PROPERTIES COMPILE_OPTIONS -O0)
  endwhile()
endfunction()
