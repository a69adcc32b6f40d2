#include "platform/keyring.h"

#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/id.h"

namespace tavio::platform::keyring {

namespace {

constexpr const char* kSecretsName = "org.freedesktop.secrets";

const SecretSchema* schema() {
  static const SecretSchema s = {
      .name = "com.tavio.AIDrama.DataProtection",
      .flags = SECRET_SCHEMA_NONE,
      .attributes = {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
                     {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING},
                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &s;
}
#define TAVIO_KEY_ATTRIBUTES "application", "TavioAIDrama", "purpose", "data-protection-key"

// Cancels the cancellable once the time is up, unless ended first.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
    thread_ = std::thread([this, limit] {
      std::unique_lock lk(mu_);
      if (!cv_.wait_for(lk, limit, [this] { return ended_; })) g_cancellable_cancel(cancellable_);
    });
  }
  ~Deadline() {
    {
      std::lock_guard lk(mu_);
      ended_ = true;
    }
    cv_.notify_all();
    thread_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* get() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  std::thread thread_;
};

// A session bus that can be reached without starting one: an address in the
// environment or the user's bus socket. (Without either, GLib would launch a
// bus of its own.)
bool sessionBusKnown() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

// True when some process owns the Secret Service name now. The bus itself
// answers this, so asking never starts the service.
bool serviceRunning(GCancellable* cancel, int timeoutMs) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancel, &err);
  if (!bus) {
    g_clear_error(&err);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", kSecretsName), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs, cancel, &err);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&err);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// The key stored as text, or nothing; `answered` tells whether the keyring answered.
std::optional<std::string> lookup(GCancellable* cancel, bool& answered) {
  GError* err = nullptr;
  gchar* text =
      secret_password_lookup_sync(schema(), cancel, &err, TAVIO_KEY_ATTRIBUTES, static_cast<const char*>(nullptr));
  answered = err == nullptr;
  g_clear_error(&err);
  if (!text) return std::nullopt;
  std::string out(text);
  secret_password_free(text);
  return out;
}

bool store(GCancellable* cancel, const std::string& text) {
  GError* err = nullptr;
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "TavioAI漫剧 数据保护密钥",
                                           text.c_str(), cancel, &err, TAVIO_KEY_ATTRIBUTES,
                                           static_cast<const char*>(nullptr));
  g_clear_error(&err);
  return ok;
}

// Key bytes from their stored text, or nothing when the text is no key.
std::optional<std::string> decodeKey(std::string& text, size_t keyBytes) {
  auto raw = crypto::base64Decode(text);
  OPENSSL_cleanse(text.data(), text.size());
  if (!raw || raw->size() != keyBytes) {
    if (raw) OPENSSL_cleanse(raw->data(), raw->size());
    return std::nullopt;
  }
  return raw;
}

}  // namespace

Answer loadKey(bool create, size_t keyBytes) {
  if (!sessionBusKnown()) return {};
  // A fresh connection to the service each time: a keyring restarted since
  // the last call has none of the old session.
  struct Disconnect {
    ~Disconnect() { secret_service_disconnect(); }
  } disconnect;
  const std::chrono::milliseconds limit = clock::scaled(kAnswerLimit);
  Deadline deadline(limit);
  GCancellable* cancel = deadline.get();
  if (!serviceRunning(cancel, static_cast<int>(limit.count()))) return {};

  bool answered = false;
  auto text = lookup(cancel, answered);
  if (!answered) return {};
  if (!text && create) {
    std::string fresh = crypto::base64Encode(randomBytes(keyBytes));
    bool stored = store(cancel, fresh);
    OPENSSL_cleanse(fresh.data(), fresh.size());
    if (!stored) return {};
    // Read back, so that of two processes storing at once both use the one kept.
    text = lookup(cancel, answered);
    if (!answered) return {};
  }
  if (!text) return {State::Missing, {}};
  auto key = decodeKey(*text, keyBytes);
  if (!key) return {State::Missing, {}};
  return {State::Key, std::move(*key)};
}

}  // namespace tavio::platform::keyring
