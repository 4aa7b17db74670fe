// key_store_probe FOLDER MACHINE_ID_FILE COMMAND...: one start of a process
// that uses the key store over the session bus of its environment, as the
// agent does. Commands: fill, check, place, get=ENTRY, set=ENTRY=VALUE. Each
// prints one result line; the log goes to standard output too.
#include <cstdio>
#include <string>
#include <string_view>

#include "core/log.hpp"
#include "platform/linux/file_key_store.hpp"
#include "platform/linux/master_secret.hpp"
#include "platform/linux/secret_service.hpp"

using namespace quorin;
using namespace quorin::platform;

namespace {

std::optional<KeyId> entry_named(std::string_view name) {
  for (KeyId id : kAllKeyIds) {
    if (key_id_name(id) == name) return id;
  }
  return std::nullopt;
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  (void)log::install(log::Config{log::Filter::info(), false});
  auto secrets = std::make_shared<linux_impl::MasterSecrets>(
      linux_impl::make_secret_service_vault(linux_impl::SecretServiceOptions{}));
  const std::filesystem::path folder = argv[1];
  linux_impl::FileKeyStore store(linux_impl::FileKeyStoreOptions{folder, argv[2], secrets});
  for (int i = 3; i < argc; ++i) {
    const std::string cmd = argv[i];
    if (cmd == "fill" || cmd == "check") {
      std::string failed;
      for (KeyId id : kAllKeyIds) {
        const std::string value = "value of " + std::string(key_id_name(id));
        if (cmd == "fill") {
          auto put = store.set_bytes(id, value);
          if (!put) failed += " " + std::string(key_id_name(id)) + ": " + put.error().display();
        } else {
          auto got = store.get_string(id);
          if (!got || !*got || **got != value) {
            failed += " " + std::string(key_id_name(id)) + ": " +
                      (got ? std::string(*got ? "wrong value" : "absent") : got.error().display());
          }
        }
      }
      say(cmd + (failed.empty() ? " ok" : " failed" + failed));
    } else if (cmd == "place") {
      const auto place = secrets->place(folder);
      say(std::string("place ") + (!place ? "none"
                                   : *place == linux_impl::MasterSecretPlace::File
                                       ? "file"
                                       : "secret-service"));
    } else if (cmd.rfind("get=", 0) == 0) {
      const auto name = cmd.substr(4);
      auto id = entry_named(name);
      if (!id) return 2;
      auto got = store.get_string(*id);
      say("get " + name + " " +
          (!got   ? "err " + got.error().display()
           : *got ? "ok " + **got
                  : std::string("absent")));
    } else if (cmd.rfind("set=", 0) == 0) {
      const auto rest = cmd.substr(4);
      const auto eq = rest.find('=');
      auto id = entry_named(rest.substr(0, eq));
      if (!id || eq == std::string::npos) return 2;
      auto put = store.set_bytes(*id, rest.substr(eq + 1));
      say("set " + rest.substr(0, eq) + " " +
          (put ? std::string("ok") : "err " + put.error().display()));
    } else {
      return 2;
    }
  }
  return 0;
}
