# quorin_media: the session's WebRTC peer (webrtcbin), the H.264 encoder
# (OpenH264) with its BGRA->I420 conversion, and the clipboard forwarder.
pkg_check_modules(QUORIN_GST REQUIRED IMPORTED_TARGET GLOBAL
  gstreamer-1.0 gstreamer-webrtc-1.0 gstreamer-sdp-1.0 gstreamer-app-1.0 gstreamer-rtp-1.0)
pkg_check_modules(QUORIN_OPENH264 REQUIRED IMPORTED_TARGET GLOBAL openh264)
# libnice itself, for ICE restarts on webrtcbin's agent (ice_restart.cpp) and
# the candidates it learns from checks (build_peer_connection.cpp).
pkg_check_modules(QUORIN_NICE REQUIRED IMPORTED_TARGET GLOBAL nice)

# The colour conversion and the fitting of pictures to the encoder's sizes
# stand alone so that the benchmark and tests can use them without pulling in
# GStreamer. libyuv scales the pictures of screens above the encoder's limit.
find_library(QUORIN_LIBYUV yuv REQUIRED)
add_library(quorin_media_convert STATIC ${CMAKE_CURRENT_LIST_DIR}/bgra_to_i420.cpp
                                        ${CMAKE_CURRENT_LIST_DIR}/picture_fit.cpp)
target_link_libraries(quorin_media_convert PUBLIC quorin_core PRIVATE ${QUORIN_LIBYUV})

add_library(quorin_media_encoder STATIC ${CMAKE_CURRENT_LIST_DIR}/encoder.cpp)
target_link_libraries(quorin_media_encoder PUBLIC quorin_core quorin_media_convert quorin_platform_desktop
                                           PRIVATE PkgConfig::QUORIN_OPENH264)

set(quorin_media_sources
  ${CMAKE_CURRENT_LIST_DIR}/build_peer_connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capacity_estimate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clipboard_forward.cpp
  ${CMAKE_CURRENT_LIST_DIR}/data_channel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gst_promise.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ice.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ice_learned_candidates.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ice_restart.cpp
  ${CMAKE_CURRENT_LIST_DIR}/message_pieces.cpp
  ${CMAKE_CURRENT_LIST_DIR}/peer_connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/playout_delay.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sdp_offer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stack_errors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stack_events.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stack_rehearsal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stack_warmup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/video_track.cpp
  ${CMAKE_CURRENT_LIST_DIR}/viewer_feedback.cpp
)
add_library(quorin_media STATIC ${quorin_media_sources})
target_link_libraries(quorin_media PUBLIC quorin_core quorin_media_encoder quorin_platform_desktop
                                   PkgConfig::QUORIN_GST PRIVATE PkgConfig::QUORIN_NICE)
