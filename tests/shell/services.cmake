# Tests of the shell services: the tray, autostart and the consent,
# support-code and device command bodies.
# Included by tests/shell/CMakeLists.txt.
set(QUORIN_SHELL_SERVICES_TESTS ${CMAKE_CURRENT_LIST_DIR})

# A minimal tray host that the tray test drives over D-Bus.
pkg_check_modules(QUORIN_SHELL_SERVICES_TEST_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
add_executable(quorin_tray_probe ${QUORIN_SHELL_SERVICES_TESTS}/tray_probe.cpp)
target_link_libraries(quorin_tray_probe PRIVATE quorin_shell_services
                      PkgConfig::QUORIN_SHELL_SERVICES_TEST_GTK)

quorin_add_test(shell_tray_test
  SOURCES ${QUORIN_SHELL_SERVICES_TESTS}/tray_test.cpp
  LIBS quorin_shell_services quorin_test_support
  TIMEOUT 90
  LABELS shell)
quorin_test_uses_program(shell_tray_test QUORIN_TRAY_PROBE quorin_tray_probe)
# The same tray test against the real agent.
quorin_test_uses_program(shell_tray_test QUORIN_AGENT_BINARY quorin-agent)

quorin_add_test(shell_autostart_test
  SOURCES ${QUORIN_SHELL_SERVICES_TESTS}/autostart_test.cpp
  LIBS quorin_shell_services quorin_test_support
  LABELS shell)

quorin_add_test(shell_commands_test
  SOURCES ${QUORIN_SHELL_SERVICES_TESTS}/shell_commands_test.cpp
          ${PROJECT_SOURCE_DIR}/tests/backend/backend_test_main_env.cpp
  LIBS quorin_shell_services quorin_backend_test_support
  TIMEOUT 120
  LABELS shell)
