/*
 * Collects the environment variables the program uses into one value. Everything goes through the
 * lookup function, so the real environment and a substitute follow the same rules.
 */
#include "startup/environment.h"

#include <cstdlib>
#include <string>

#include "core/keychain.h"
#include "core/user_dirs.h"

namespace rb {
namespace {

std::optional<std::string> Env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

ProcessEnvironment ReadProcessEnvironment() { return ReadProcessEnvironment(Env); }

ProcessEnvironment ReadProcessEnvironment(const EnvironmentLookup& lookup) {
  ProcessEnvironment environment;
  environment.user_dirs = UserDirsSource{lookup("XDG_DATA_HOME"), lookup("HOME"), AccountHome};
  environment.tmpdir = lookup("TMPDIR");
  environment.userprofile = lookup("USERPROFILE");
  // Being set is enough, even to an empty value.
  environment.appimage = lookup("APPIMAGE").has_value();
  // An unset variable compares unequal, so only exactly "1" turns tracing on.
  environment.trace = lookup("REELBINDER_TRACE") == "1";
  environment.certificates = CertificateLocations{lookup("SSL_CERT_FILE").value_or(""),
                                                  lookup("SSL_CERT_DIR").value_or("")};
  // Unset keys get no entry, while one set to an empty string is stored as such.
  for (std::string_view name : KEYCHAIN_KEYS) {
    if (std::optional<std::string> value = lookup(std::string(name).c_str())) {
      environment.settings.emplace(std::string(name), std::move(*value));
    }
  }
  return environment;
}

std::shared_ptr<Folders> FoldersFor(const ProcessEnvironment& environment) {
  return std::make_shared<Folders>(SystemTempDir(environment.tmpdir));
}

}  // namespace rb
