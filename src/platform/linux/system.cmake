# Key store, system information and the update stage (Linux).
pkg_check_modules(QUORIN_SECRET REQUIRED IMPORTED_TARGET libsecret-1 gio-2.0)
add_library(quorin_platform_system STATIC
  ${CMAKE_CURRENT_LIST_DIR}/file_key_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/master_secret.cpp
  ${CMAKE_CURRENT_LIST_DIR}/private_folder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/secret_service.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/system_info.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update_stage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xdg_autostart.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xdg_folders.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../key_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../system_info.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../reg_query.cpp
)
target_link_libraries(quorin_platform_system PUBLIC quorin_core OpenSSL::Crypto
  PRIVATE PkgConfig::QUORIN_SECRET)
