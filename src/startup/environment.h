// The one place the program reads its process environment: the user's
// folders (XDG_DATA_HOME, HOME, USERPROFILE), the system temp folder
// (TMPDIR), whether it runs from an AppImage (APPIMAGE), tracing
// (REELBINDER_TRACE), the settings the key store falls back to (the key
// names) and libcurl's certificate locations (SSL_CERT_FILE, SSL_CERT_DIR).
// Read once at start-up into the services context. REQUIRES: start-up, before
// other threads run.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/environment.h"
#include "core/settings.h"

namespace rb {

// One variable's value; none when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

ProcessEnvironment ReadProcessEnvironment();
// The same reading through `lookup`, so the rules can be checked without
// changing the process's own environment.
ProcessEnvironment ReadProcessEnvironment(const EnvironmentLookup& lookup);

// The program's folders before the setup step records the data root: the
// workspace in the environment's temp folder.
std::shared_ptr<Folders> FoldersFor(const ProcessEnvironment& environment);

}  // namespace rb
