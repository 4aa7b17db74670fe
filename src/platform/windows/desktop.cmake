# Screen capture (DXGI desktop duplication), monitor list, SendInput and the
# Win32 clipboard: the counterpart of linux/desktop.cmake for a Windows build.
set(QUORIN_WINDOWS_DIR ${CMAKE_CURRENT_LIST_DIR})
include(${CMAKE_CURRENT_LIST_DIR}/sources.cmake)
add_library(quorin_platform_desktop STATIC
  ${QUORIN_WINDOWS_DESKTOP_SOURCES} ${QUORIN_WINDOWS_CAPTURER_SOURCES})
target_include_directories(quorin_platform_desktop PUBLIC ${PROJECT_SOURCE_DIR}/src)
# win_util lives in the system library.
target_link_libraries(quorin_platform_desktop PUBLIC quorin_core quorin_platform_system
                                              ${QUORIN_WINDOWS_DESKTOP_LIBS})
