// The static application description: product, window, page, the content
// security policy and the scopes of the built-in services. Built once at
// start-up, on the start-up thread; read-only afterwards.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/app_identity.h"

namespace rb {

// The schemes the web view serves. The page and its embedded assets come
// from kPageScheme; local media from kAssetScheme (scope-checked); commands
// and built-in services travel over kIpcScheme.
inline constexpr std::string_view kPageScheme = "reelbinder";
inline constexpr std::string_view kAssetScheme = "rb-asset";
inline constexpr std::string_view kIpcScheme = "rb-ipc";
inline constexpr std::string_view kPageUrl = "reelbinder://app/index.html";
// Where the page's files lie inside the embedded resource bundle.
inline constexpr std::string_view kPageResourcePrefix = "/app/reelbinder/web";

struct WindowDescription {
  std::string label = "main";
  std::string title{kProductName};
  std::string page = "index.html";
  int width = 1360;
  int height = 860;
  int min_width = 1080;
  int min_height = 700;
};

struct AppDescription {
  std::string product_name{kProductName};
  std::string version{kVersion};
  WindowDescription window;
  std::string content_security_policy;
  std::array<std::string_view, 2> companion_executables = {"tts-sidecar", "ffmpeg"};
  std::array<std::string_view, 4> opener_schemes = {"mailto", "tel", "http", "https"};
};

// "default-src 'self'; img-src ...": the page's policy, with the asset and
// command schemes and their local origins in place of the generic names.
std::string ContentSecurityPolicy();

// Builds the description; the embedded page bundle it names is registered
// as the program loads. Thread-safe.
AppDescription BuildAppDescription();

}  // namespace rb
