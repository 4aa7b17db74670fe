# Shell services: the tray and its menu model, the autostart registration and
# the bodies of the consent, support-code and device commands.
# Included early by src/shell/CMakeLists.txt; defines quorin_shell_services.
pkg_check_modules(QUORIN_SHELL_SERVICES_DESKTOP REQUIRED IMPORTED_TARGET
                  gtk+-3.0 gio-2.0 ayatana-appindicator3-0.1)

add_library(quorin_shell_services STATIC
  ${CMAKE_CURRENT_LIST_DIR}/autostart.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tray.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tray_model.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tray_runtime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands/access_lock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands/consent_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands/device_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands/support_code_commands.cpp
)
target_include_directories(quorin_shell_services PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(quorin_shell_services
  PUBLIC quorin_core quorin_backend quorin_platform_system
  PRIVATE PkgConfig::QUORIN_SHELL_SERVICES_DESKTOP Boost::url OpenSSL::Crypto)
