/*
 * Builds a private D-Bus session step by step: folders, bus configuration, dbus-daemon, then
 * optionally gnome-keyring-daemon, and waits until the Secret Service name has an owner. Every
 * early return in start() drops the half-built object, so the destructor stops what already runs
 * and removes the folder. The bus address is known only once the daemon prints it, and the keyring
 * needs it in its environment, which fixes the order of the two starts.
 */
#include "private_keyring.hpp"

#include <gio/gio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "test_backend_fixture.hpp"

namespace quorin::testing {
namespace {

constexpr const char* kTestPassword = "keyring test password";

// Whether the bus has an owner for the Secret Service name yet.
bool secrets_owned(const std::string& address) {
  GError* error = nullptr;
  // Opens a connection of its own because GLib's shared session bus is tied to one address per
  // process. The message-bus flag makes GLib send the Hello call that a bus demands before any
  // other.
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  // A failed connection counts as "not owned yet", so the caller simply polls again.
  if (c == nullptr) {
    g_error_free(error);
    return false;
  }
  // The bus itself answers NameHasOwner, so asking does not try to start the service. If the call
  // fails or takes over 5000 ms, owned stays FALSE.
  GVariant* r = g_dbus_connection_call_sync(
      c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  gboolean owned = FALSE;
  if (r != nullptr) {
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
  } else {
    g_error_free(error);
  }
  // The caller polls repeatedly, so each connection is closed at once instead of lingering on the
  // bus.
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  return owned;
}

}  // namespace

std::unique_ptr<PrivateKeyring> PrivateKeyring::start(bool with_keyring, std::string& why) {
  // The constructor is private, which std::make_unique cannot reach.
  auto k = std::unique_ptr<PrivateKeyring>(new PrivateKeyring());
  k->dir_ = make_temp_dir("quorin-keyring");
  if (k->dir_.empty()) {
    why = "no temporary folder";
    return nullptr;
  }
  const auto run = k->dir_ / "run";
  const auto home = k->dir_ / "home";
  std::filesystem::create_directories(run);
  std::filesystem::create_directories(home);
  // This folder also serves as the keyring's XDG_RUNTIME_DIR, which must be accessible to its
  // owner alone.
  std::filesystem::permissions(run, std::filesystem::perms::owner_all);
  const auto config = k->dir_ / "bus.conf";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // daemon reads it. With unix:dir the daemon picks the socket name itself.
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                           "Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type>"
                        << "<listen>unix:dir=" << run.string() << "</listen>"
                        << "<auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  Subprocess::Options bus;
  // --nofork keeps the daemon as the direct child, so terminate() reaches the right process.
  bus.argv = {"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile",
              "--print-address"};
  if (auto started = Subprocess::start(bus)) k->bus_.emplace(std::move(*started));
  if (!k->bus_) {
    why = "dbus-daemon did not start";
    return nullptr;
  }
  const auto address = k->bus_->read_line(std::chrono::seconds(30));
  if (!address || address->empty()) {
    why = "dbus-daemon printed no address";
    return nullptr;
  }
  k->bus_address_ = *address;
  if (!with_keyring) return k;

  Subprocess::Options keyring;
  keyring.argv = {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"};
  // HOME and XDG_DATA_HOME point into the temporary folder, so the keyring files of the user
  // running the tests are neither read nor changed.
  keyring.env = {{"DBUS_SESSION_BUS_ADDRESS", k->bus_address_},
                 {"XDG_RUNTIME_DIR", run.string()},
                 {"HOME", home.string()},
                 {"XDG_DATA_HOME", (home / ".local" / "share").string()},
                 {"DISPLAY", ""}};
  keyring.pipe_stdin = true;
  if (auto started = Subprocess::start(keyring)) k->keyring_.emplace(std::move(*started));
  if (!k->keyring_) {
    why = "gnome-keyring-daemon did not start";
    return nullptr;
  }
  // --unlock reads the login keyring's password up to the end of its input.
  k->keyring_->write_stdin(kTestPassword);
  k->keyring_->close_stdin();
  // The daemon takes the name some time after it starts. Checking running() as well ends the wait
  // early if it has exited, rather than after the full 60 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!secrets_owned(k->bus_address_)) {
    if (!k->keyring_->running() || std::chrono::steady_clock::now() > deadline) {
      why = "gnome-keyring-daemon did not take the Secret Service name";
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return k;
}

std::string PrivateKeyring::silent_address() {
  const auto path = dir_ / "silent.sock";
  // The socket is created on the first call and stays open until the destructor; later calls reuse
  // it.
  if (silent_fd_ < 0) {
    silent_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr starts zeroed and its last byte is never written, so the path stays null-terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // Connections wait in the backlog; nothing ever accepts or answers them.
    if (::bind(silent_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(silent_fd_, 16) != 0) {
      return "";
    }
  }
  return "unix:path=" + path.string();
}

// The keyring goes before the bus it is connected to, and the folder last because both use files
// in it. The error_code overload keeps a failed removal from throwing out of the destructor.
PrivateKeyring::~PrivateKeyring() {
  if (silent_fd_ >= 0) ::close(silent_fd_);
  if (keyring_) keyring_->terminate();
  if (bus_) bus_->terminate();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

}  // namespace quorin::testing
