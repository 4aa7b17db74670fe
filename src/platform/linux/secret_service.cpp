/*
 * Keeps secrets in the desktop's Secret Service through libsecret. Each lookup or store builds a
 * Deadline, opens a ServiceSession under it, makes its blocking calls with the deadline's
 * cancellable and releases everything on return, so no session is kept from one call to the next.
 * Failures come back as errors with one common prefix, which master_secret.cpp uses to tell an
 * unreachable vault from a missing secret.
 */
#include "platform/linux/secret_service.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace quorin::platform::linux_impl {
namespace {

constexpr const char* kServiceName = "org.freedesktop.secrets";
constexpr const char* kLabel = "Quorin Agent key store";

// The schema name is matched along with the attribute, since SECRET_SCHEMA_NONE does not turn that
// off. Changing the name or the attribute key would make secrets stored earlier impossible to
// find.
const SecretSchema* store_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "app.quorin.agent.KeyStore";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = SecretSchemaAttribute{"store", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// The text up to the colon is matched by is_secret_service_unavailable() in master_secret.cpp;
// change both together.
AgentError unavailable(std::string reason) {
  return AgentError::key_store("Secret Service unavailable: " + std::move(reason));
}

template <class T>
struct GObjectFree {
  void operator()(T* p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectFree<T>>;

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};

// Takes ownership of `error`; "timed out" when the deadline cancelled the call.
std::string error_text(GError* error, bool expired) {
  std::unique_ptr<GError, GErrorFree> owned(error);
  // A cancelled call carries only GLib's generic cancellation message, so the time limit is named
  // instead.
  if (expired) return "no answer within the time limit";
  return owned ? std::string(owned->message) : std::string("unknown error");
}

// Cancels the calls made with `cancellable()` once `limit` has passed.
class Deadline {
 public:
  // The watchdog thread sleeps until the destructor sets done_ or the limit passes. The limit
  // covers the object's whole life, so all calls made under one Deadline share it.
  explicit Deadline(std::chrono::milliseconds limit)
      : cancellable_(g_cancellable_new()), watchdog_([this, limit] {
          std::unique_lock lock(mutex_);
          if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
            // Set before the cancel, so a call that returns because of it finds expired() true and
            // reports the time limit.
            expired_ = true;
            g_cancellable_cancel(cancellable_);
          }
        }) {}
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      // Changed under the mutex, so the watchdog cannot miss it between testing done_ and going to
      // sleep.
      done_ = true;
    }
    done_cv_.notify_all();
    // The thread must have ended before the unref below, since it may still be cancelling through
    // that pointer.
    watchdog_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  bool expired() {
    std::lock_guard lock(mutex_);
    return expired_;
  }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  bool expired_ = false;
  std::thread watchdog_;  // last: starts once the members above exist
};

// The caller only tests whether there is an address; GLib works out its own when it connects. An
// empty variable counts as unset.
std::optional<std::string> session_bus_address() {
  if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env != nullptr && *env != '\0') {
    return std::string(env);
  }
  // The per-user bus of a systemd session; no bus is launched just for this.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      runtime != nullptr && *runtime != '\0') {
    const std::string socket = std::string(runtime) + "/bus";
    struct stat st {};
    if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + socket;
  }
  return std::nullopt;
}

// One exchange with the Secret Service over the session bus (the process's
// shared connection: libsecret always uses that one), released when it ends.
class ServiceSession {
 public:
  static Result<std::unique_ptr<ServiceSession>> open(Deadline& deadline) {
    // Without a bus address GLib would launch a bus of its own: not for this.
    if (!session_bus_address()) return fail(unavailable("no session bus"));
    auto session = std::unique_ptr<ServiceSession>(new ServiceSession());
    // Shared by the calls below. Each failure returns at once, so the pointer is still null when
    // the next call receives it.
    GError* error = nullptr;
    session->bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, deadline.cancellable(), &error));
    if (!session->bus_) {
      return fail(unavailable("session bus: " + error_text(error, deadline.expired())));
    }
    // Only a service that already runs: activating one would start a keyring
    // without an unlocked collection, which could only prompt.
    GVariant* owned = g_dbus_connection_call_sync(
        session->bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kServiceName),
        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, deadline.cancellable(), &error);
    // A null reply means the bus call itself failed, which is kept apart from a reply that says
    // nobody owns the name.
    if (owned == nullptr) return fail(unavailable(error_text(error, deadline.expired())));
    gboolean has_owner = FALSE;
    g_variant_get(owned, "(b)", &has_owner);
    g_variant_unref(owned);
    if (!has_owner) return fail(unavailable("no Secret Service on the session bus"));
    // A service object of its own, not libsecret's shared one.
    session->service_.reset(secret_service_open_sync(
        SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, deadline.cancellable(), &error));
    if (!session->service_) return fail(unavailable(error_text(error, deadline.expired())));
    return session;
  }

  SecretService* service() const { return service_.get(); }

 private:
  ServiceSession() = default;
  GPtr<GDBusConnection> bus_;
  // Members are destroyed in reverse order, so the service goes before the connection it talks
  // over.
  GPtr<SecretService> service_;  // released first
};

// The table owns neither key nor value: it points at a literal and into this object's own string.
// That is why copying is disabled, and why the object must outlive each call that is given the
// table.
struct Attributes {
  explicit Attributes(std::string_view id)
      : value(id), table(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table, const_cast<char*>("store"), value.data());
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  // Declared before the table so that it is constructed first; the constructor inserts its buffer
  // into the table.
  std::string value;
  GHashTable* table;
};

class SecretServiceVault final : public SecretVault {
 public:
  explicit SecretServiceVault(SecretServiceOptions options) : options_(std::move(options)) {}

  Result<std::optional<SecureBuffer>> lookup(std::string_view id) override {
    // Declared first and so destroyed last: the session and the calls made with its cancellable
    // are finished by then.
    Deadline deadline(options_.timeout);
    QUORIN_TRY_ASSIGN(auto session, ServiceSession::open(deadline));
    Attributes attributes(id);
    GError* error = nullptr;
    // No SECRET_SEARCH_UNLOCK: a locked keyring is reported, never prompted for.
    GList* items = secret_service_search_sync(
        session->service(), store_schema(), attributes.table,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
        deadline.cancellable(), &error);
    if (error != nullptr) return fail(unavailable(error_text(error, deadline.expired())));
    std::optional<SecureBuffer> found;
    bool locked = false;
    for (GList* l = items; l != nullptr; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      if (secret_item_get_locked(item)) {
        // A locked item does not end the search, because another keyring may hold an unlocked
        // match.
        locked = true;
        continue;
      }
      SecretValue* value = secret_item_get_secret(item);
      if (value == nullptr) continue;
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      // Built before the unref below, since the bytes belong to the SecretValue.
      found = SecureBuffer(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes), length));
      secret_value_unref(value);
      // The first unlocked item with a secret wins; further matches are ignored.
      break;
    }
    g_list_free_full(items, g_object_unref);
    // Must be an error and not nullopt. MasterSecrets takes nullopt as a lost secret and, when
    // allowed to create, removes the store's entries and starts over; a locked keyring still has
    // the secret.
    if (!found && locked) return fail(unavailable("the keyring that holds the secret is locked"));
    return found;
  }

  Result<void> store(std::string_view id, std::span<const std::uint8_t> secret) override {
    Deadline deadline(options_.timeout);
    QUORIN_TRY_ASSIGN(auto session, ServiceSession::open(deadline));
    GError* error = nullptr;
    GPtr<SecretCollection> collection(
        secret_collection_for_alias_sync(session->service(), SECRET_COLLECTION_DEFAULT,
                                         SECRET_COLLECTION_NONE, deadline.cancellable(), &error));
    if (error != nullptr) return fail(unavailable(error_text(error, deadline.expired())));
    // A null collection without an error means that no keyring has the default alias. None is
    // created here.
    if (!collection) return fail(unavailable("no default keyring"));
    // Refused up front, since storing into a locked keyring could raise an unlock prompt.
    if (secret_collection_get_locked(collection.get())) {
      return fail(unavailable("the default keyring is locked"));
    }
    // The string belongs to the collection proxy, which therefore has to stay alive until the
    // store call is done.
    const gchar* path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection.get()));
    Attributes attributes(id);
    SecretValue* value =
        secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                         static_cast<gssize>(secret.size()), "application/octet-stream");
    const gboolean stored =
        secret_service_store_sync(session->service(), store_schema(), attributes.table, path,
                                  kLabel, value, deadline.cancellable(), &error);
    secret_value_unref(value);
    if (!stored) return fail(unavailable(error_text(error, deadline.expired())));
    return {};
  }

 private:
  SecretServiceOptions options_;
};

}  // namespace

// Only keeps the options. An absent service or bus shows up at the first lookup or store, not
// here.
std::unique_ptr<SecretVault> make_secret_service_vault(SecretServiceOptions options) {
  return std::make_unique<SecretServiceVault>(std::move(options));
}

}  // namespace quorin::platform::linux_impl
