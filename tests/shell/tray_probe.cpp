// A minimal tray host for the tray test: installs the tray from the initial
// model (then, with --active, redraws it for a model with an active
// connection) and reports the callbacks on standard output ("show_main");
// quitting ends the process with exit code 0.
#include <gtk/gtk.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include "shell/tray.hpp"

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "tray probe: cannot open the display\n");
    return 2;
  }
  // A 256 x 256 picture with transparent corners, as the agent's icon has.
  constexpr std::uint32_t kSize = 256;
  std::vector<std::uint8_t> rgba(kSize * kSize * 4);
  for (std::uint32_t y = 0; y < kSize; ++y) {
    for (std::uint32_t x = 0; x < kSize; ++x) {
      std::uint8_t* p = &rgba[(y * kSize + x) * 4];
      const bool corner = (x < 32 || x >= kSize - 32) && (y < 32 || y >= kSize - 32);
      p[0] = 0x1e, p[1] = 0x6f, p[2] = 0xd9, p[3] = corner ? 0 : 0xff;
    }
  }
  quorin::shell::TrayCallbacks callbacks{
      .show_main = [] { std::puts("show_main"), std::fflush(stdout); },
      .quit = [] { gtk_main_quit(); },
  };
  auto tray = quorin::shell::install_tray(quorin::shell::TrayModel::initial(), callbacks,
                                          quorin::shell::TrayIconImage{kSize, kSize, rgba});
  if (!tray) {
    std::fprintf(stderr, "tray probe: %s\n", tray.error().c_str());
    return 3;
  }
  if (argc > 1 && std::string_view(argv[1]) == "--active") {
    auto model = quorin::shell::TrayModel::initial();
    model.has_active_connection = true;
    tray->update(model);
  }
  std::puts("installed");
  std::fflush(stdout);
  gtk_main();
  return 0;
}
