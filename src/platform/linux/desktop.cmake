# Desktop facilities on X11: screen capture (MIT-SHM), monitor list (RandR),
# input injection (XTest) and clipboard text (CLIPBOARD selection). Everything
# speaks XCB, whose errors are values: a lost display never ends the process.
# Only the display-loss handler uses Xlib, the toolkit's connection.
pkg_check_modules(QUORIN_XCB REQUIRED IMPORTED_TARGET xcb xcb-shm xcb-randr xcb-xtest xcb-damage)
pkg_check_modules(QUORIN_XLIB REQUIRED IMPORTED_TARGET x11 x11-xcb)

add_library(quorin_platform_desktop STATIC
  ${CMAKE_CURRENT_LIST_DIR}/x11_connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/x11_monitors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/x11_capture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/x11_input.cpp
  ${CMAKE_CURRENT_LIST_DIR}/x11_keymap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/x11_clipboard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/x11_display_loss.cpp
)
target_include_directories(quorin_platform_desktop PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(quorin_platform_desktop PUBLIC quorin_core PRIVATE PkgConfig::QUORIN_XCB PkgConfig::QUORIN_XLIB)
