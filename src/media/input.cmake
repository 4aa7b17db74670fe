# Viewer input messages: the reader and their injection through the platform sink.
add_library(quorin_media_input STATIC ${CMAKE_CURRENT_SOURCE_DIR}/input_message.cpp)
target_include_directories(quorin_media_input PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(quorin_media_input PUBLIC quorin_core quorin_platform_desktop quorin_media_convert)
