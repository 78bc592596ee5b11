#include "shell/app_description.h"

#include <gio/gio.h>

#include <fmt/format.h>

extern "C" GResource* reelbinder_web_get_resource(void);

namespace rb {

std::string ContentSecurityPolicy() {
  const std::string asset = fmt::format("{0}: {0}://localhost", kAssetScheme);
  const std::string ipc = fmt::format("{0}: {0}://localhost", kIpcScheme);
  return fmt::format(
      "default-src 'self'; "
      "img-src 'self' {0} data: blob: https:; "
      "media-src 'self' {0} blob: https:; "
      "style-src 'self' 'unsafe-inline'; "
      "font-src 'self' {0} data:; "
      "connect-src 'self' {1} {0} blob: data: https:",
      asset, ipc);
}

AppDescription BuildAppDescription() {
  // The bundle registers itself as the program loads; asking for it here also
  // keeps the linker from leaving it out of the program.
  (void)reelbinder_web_get_resource();
  AppDescription description;
  description.content_security_policy = ContentSecurityPolicy();
  return description;
}

}  // namespace rb
