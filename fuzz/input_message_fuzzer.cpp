// Messages of the "input" data channel: the reader and what a valid message
// turns into before injection (key lookup, button, target pixel).
#include <cmath>

#include "fuzz_check.hpp"
#include "remote_control/input_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rc = quorin::remote_control;
  auto message = rc::parse_input_message(quorin::fuzz::as_text(data, size));
  if (!message) return 0;
  if (const auto* mouse = std::get_if<rc::MouseInput>(&*message)) {
    // A second monitor right of the first: the pixel must stay on it, whatever x and y are.
    const quorin::platform::MonitorRect monitor{1920, 0, 1280, 1024};
    const rc::ScreenPixel pixel = rc::pointer_pixel(mouse->x, mouse->y, monitor);
    QUORIN_FUZZ_CHECK(pixel.x >= 1920 && pixel.x < 1920 + 1280);
    QUORIN_FUZZ_CHECK(pixel.y >= 0 && pixel.y < 1024);
    (void)rc::button_for_number(mouse->button);
  } else {
    (void)rc::key_for_code(std::get<rc::KeyInput>(*message).code);
  }
  return 0;
}
