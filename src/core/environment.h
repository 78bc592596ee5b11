// What the program takes from its process environment. Start-up
// (src/startup) reads it once into the services context; nothing else reads
// the environment, and tests fill it in by hand.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace rb {

// Where the user's data folder comes from.
struct UserDirsSource {
  std::optional<std::string> xdg_data_home;  // XDG_DATA_HOME
  std::optional<std::string> home;           // HOME
  // The home folder of the user's account entry, asked only when needed.
  std::function<std::optional<std::string>()> account_home;
};

// Where TLS looks for the certificate authorities beyond libcurl's own
// default; empty when unset.
struct CertificateLocations {
  std::string file;  // SSL_CERT_FILE
  std::string dir;   // SSL_CERT_DIR
};

struct ProcessEnvironment {
  UserDirsSource user_dirs;
  std::optional<std::string> tmpdir;       // TMPDIR
  std::optional<std::string> userprofile;  // USERPROFILE
  // APPIMAGE is set (to anything, the empty text included).
  bool appimage = false;
  // REELBINDER_TRACE is "1": chat and vision exchanges are copied to stderr.
  bool trace = false;
  // The environment's values of the key names (core/keychain.h), the
  // fallback of a setting the key store cannot read.
  std::map<std::string, std::string, std::less<>> settings;
  // What every HTTP client of the program trusts.
  CertificateLocations certificates;
};

}  // namespace rb
