# Key store (DPAPI), system information and autostart on Windows: the
# counterpart of linux/system.cmake for a Windows build of the agent.
set(QUORIN_WINDOWS_DIR ${CMAKE_CURRENT_LIST_DIR})
include(${CMAKE_CURRENT_LIST_DIR}/sources.cmake)
add_library(quorin_platform_system STATIC ${QUORIN_WINDOWS_SYSTEM_SOURCES})
target_include_directories(quorin_platform_system PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(quorin_platform_system PUBLIC quorin_core ${QUORIN_WINDOWS_SYSTEM_LIBS})
