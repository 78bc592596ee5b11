// The application's fixed identity, built into the program: the product name
// (window title, live log file name), the version, and the reverse-domain
// identifiers that name the per-user data folder, the log folder and the
// secret-store service. The legacy identifier names the data folder of the
// earlier edition, whose library is adopted on first start.
#pragma once

#include <string_view>

namespace rb {

inline constexpr std::string_view kProductName = "Reelbinder";
inline constexpr std::string_view kVersion = "4.5.0";
inline constexpr std::string_view kAppIdentifier = "app.reelbinder.desktop";
inline constexpr std::string_view kLegacyAppIdentifier = "app.reelbinder.studio";

}  // namespace rb
