/*
 * Keeps a changeable copy of a fixed address table and builds request URLs from it. The
 * constructor fills bases_ from kServiceRows, Base and Url read that map, and Override rewrites
 * one entry in place, so URLs built earlier keep the old address. Ids reads the table itself and
 * is unaffected by overrides.
 */
#include "core/service_bases.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace rb {
namespace {

struct ServiceRow {
  std::string_view id;
  std::string_view base;
};

// One row per outside service, by the id tests and reelbinder-invoke name it.
constexpr ServiceRow kServiceRows[] = {
    {"update", "https://updates.reelbinder.app"},
    {"openai", "https://api.openai.com"},
    {"groq", "https://api.groq.com"},
    {"gemini", "https://generativelanguage.googleapis.com"},
    {"deepseek", "https://api.deepseek.com"},
    {"ai33", "https://api.ai33.pro"},
    {"together", "https://api.together.xyz"},
    {"replicate", "https://api.replicate.com"},
    {"runware", "https://api.runware.ai"},
    {"genaipro", "https://genaipro.vn/api/v1"},
    {"fishaudio", "https://api.fish.audio"},
    {"elevenlabs", "https://api.elevenlabs.io/v1"},
    {"ttsninja", "https://api.ttsninja.com/api/v1"},
    {"deepgram", "https://api.deepgram.com"},
    {"pexels", "https://api.pexels.com"},
    {"pixabay", "https://pixabay.com"},
    {"openverse", "https://api.openverse.org"},
    {"wikimedia", "https://commons.wikimedia.org"},
    {"wikimedia-gateway", "https://api.wikimedia.org"},
    {"nasa", "https://images-api.nasa.gov"},
    {"nasa-assets", "https://images-assets.nasa.gov"},
    {"nasa-site", "https://images.nasa.gov"},
    {"archive", "https://archive.org"},
};

// "scheme://authority" of a URL and the rest (the path, possibly empty).
std::pair<std::string_view, std::string_view> SplitOrigin(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  // Text without "://" yields an empty origin, which Override then refuses.
  if (scheme_end == std::string_view::npos) return {{}, url};
  // The 3 steps over "://", so its own slashes are not taken for the start of the path.
  const std::size_t path_at = url.find('/', scheme_end + 3);
  if (path_at == std::string_view::npos) return {url, {}};
  return {url.substr(0, path_at), url.substr(path_at)};
}

}  // namespace

ServiceBases::ServiceBases() {
  // The map owns copies of both texts. If two rows shared an id, emplace would keep the first.
  for (const ServiceRow& row : kServiceRows) bases_.emplace(row.id, row.base);
}

std::vector<std::string_view> ServiceBases::Ids() {
  std::vector<std::string_view> ids;
  for (const ServiceRow& row : kServiceRows) ids.push_back(row.id);
  return ids;
}

std::string ServiceBases::Base(std::string_view id) const {
  auto it = bases_.find(id);
  if (it == bases_.end()) {
    // A string_view need not end in a null byte, so its length is passed along.
    std::fprintf(stderr, "no service base for the id %.*s\n", static_cast<int>(id.size()), id.data());
    std::abort();
  }
  return it->second;
}

std::string ServiceBases::Url(std::string_view id, std::string_view path) const {
  return Base(id) + std::string(path);
}

Result<void> ServiceBases::Override(std::string_view id, std::string_view origin) {
  auto it = bases_.find(id);
  if (it == bases_.end()) return Fail(fmt::format("unknown service id: {}", id));
  std::string_view given = origin;
  // Only one slash is dropped; with two, the other remains as a path and is refused.
  if (given.ends_with('/')) given.remove_suffix(1);
  const auto [new_origin, new_path] = SplitOrigin(given);
  const bool web = new_origin.starts_with("http://") || new_origin.starts_with("https://");
  // The size test refuses an empty host, where nothing follows "://".
  if (!web || !new_path.empty() || new_origin.find_first_of("?#@ ") != std::string_view::npos ||
      new_origin.size() <= new_origin.find("://") + 3) {
    return Fail(fmt::format("a service base is scheme://host[:port], not {}", origin));
  }
  const auto [old_origin, old_path] = SplitOrigin(it->second);
  (void)old_origin;
  // old_path points into it->second, so the new text is built whole before the assignment. A base
  // ending in /api/v1 keeps that ending, also when it is overridden again.
  it->second = std::string(new_origin) + std::string(old_path);
  return Ok();
}

}  // namespace rb
