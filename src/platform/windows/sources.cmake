# The Windows platform layer's sources and system libraries, shared by the
# agent's Windows build (system.cmake, desktop.cmake) and the cross-compiled
# test project (tests/platform/windows). Expects QUORIN_WINDOWS_DIR (this folder).
set(QUORIN_WINDOWS_SYSTEM_SOURCES
  ${QUORIN_WINDOWS_DIR}/win_util.cpp
  ${QUORIN_WINDOWS_DIR}/child_process.cpp
  ${QUORIN_WINDOWS_DIR}/system_random.cpp
  ${QUORIN_WINDOWS_DIR}/system_info.cpp
  ${QUORIN_WINDOWS_DIR}/dpapi_store.cpp
  ${QUORIN_WINDOWS_DIR}/reg_autostart.cpp
  ${QUORIN_WINDOWS_DIR}/../key_store.cpp
  ${QUORIN_WINDOWS_DIR}/../system_info.cpp
  ${QUORIN_WINDOWS_DIR}/../reg_query.cpp
)
set(QUORIN_WINDOWS_SYSTEM_LIBS crypt32 bcrypt advapi32 shell32 ole32 uuid)
# Desktop facilities without the capturer's coroutine adapter.
set(QUORIN_WINDOWS_DESKTOP_SOURCES
  ${QUORIN_WINDOWS_DIR}/win_monitors.cpp
  ${QUORIN_WINDOWS_DIR}/sendinput_sink.cpp
  ${QUORIN_WINDOWS_DIR}/win_clipboard.cpp
  ${QUORIN_WINDOWS_DIR}/dxgi_duplication.cpp
  ${QUORIN_WINDOWS_DIR}/win_display_loss.cpp
)
set(QUORIN_WINDOWS_DESKTOP_LIBS user32 d3d11 dxgi dxguid)
# The ScreenCapturer over dxgi_duplication (needs core/runtime, Asio).
set(QUORIN_WINDOWS_CAPTURER_SOURCES ${QUORIN_WINDOWS_DIR}/dxgi_capturer.cpp)

set(QUORIN_WINDOWS_PLATFORM_SOURCES ${QUORIN_WINDOWS_SYSTEM_SOURCES} ${QUORIN_WINDOWS_DESKTOP_SOURCES})
set(QUORIN_WINDOWS_PLATFORM_LIBS ${QUORIN_WINDOWS_SYSTEM_LIBS} ${QUORIN_WINDOWS_DESKTOP_LIBS})
