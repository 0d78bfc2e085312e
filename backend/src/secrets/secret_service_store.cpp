#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "secrets/secret_store.hpp"

namespace tarn::backend {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "dev.tarnmonitor.Secret",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Without a session bus libsecret would try to autolaunch one; a backend must not start
// daemons behind the user's back, so the bus is looked for first.
bool session_bus_present() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr && *addr) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat st {};
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

const char* const kUnavailable =
    "No Secret Service is running in this desktop session, so secrets cannot be saved. Start a keyring "
    "(for example gnome-keyring) and try again, or set the backend environment value.";

class SecretServiceStore final : public SecretStore {
 public:
  explicit SecretServiceStore(std::string service) : service_(std::move(service)) {}

  StoreState state() override {
    std::lock_guard lock(mu_);
    if (!session_bus_present()) return {false, kUnavailable};
    GError* error = nullptr;
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!svc) return {false, std::string(kUnavailable) + " (" + take_error(error) + ")"};
    // Connecting succeeds even when nothing owns the name; a lookup proves someone answers.
    gchar* probe = secret_password_lookup_sync(schema(), nullptr, &error, "service", service_.c_str(), "key",
                                               "__probe__", nullptr);
    g_object_unref(svc);
    if (probe) secret_password_free(probe);
    if (error) return {false, std::string(kUnavailable) + " (" + take_error(error) + ")"};
    return {true, "Saved in the desktop keyring (Secret Service) of this session."};
  }

  std::optional<std::string> get(const std::string& key) override {
    std::lock_guard lock(mu_);
    if (!session_bus_present()) return std::nullopt;
    GError* error = nullptr;
    gchar* v = secret_password_lookup_sync(schema(), nullptr, &error, "service", service_.c_str(), "key", key.c_str(),
                                           nullptr);
    if (error) g_error_free(error);
    if (!v) return std::nullopt;
    std::string out(v);
    secret_password_free(v);
    return out;
  }

  Result<void> put(const std::string& key, const std::string& value) override {
    std::lock_guard lock(mu_);
    if (!session_bus_present()) return fail(kUnavailable);
    GError* error = nullptr;
    const std::string label = "Tarn-Monitor " + key;
    const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                                   nullptr, &error, "service", service_.c_str(), "key", key.c_str(),
                                                   nullptr);
    if (!ok || error) return fail("The desktop keyring refused to save the value: " + take_error(error));
    return {};
  }

  Result<void> erase(const std::string& key) override {
    std::lock_guard lock(mu_);
    if (!session_bus_present()) return fail(kUnavailable);
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "service", service_.c_str(), "key", key.c_str(), nullptr);
    if (error) return fail("The desktop keyring refused to clear the value: " + take_error(error));
    return {};
  }

 private:
  std::mutex mu_;  // libsecret's sync calls spin their own main context; one at a time
  const std::string service_;
};

}  // namespace

std::unique_ptr<SecretStore> make_secret_service_store(std::string service) {
  return std::make_unique<SecretServiceStore>(std::move(service));
}

}  // namespace tarn::backend
