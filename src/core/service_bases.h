// The base addresses of every outside service the program talks to, by
// service id. The production addresses are compiled in (the table in
// service_bases.cc); the services context holds one ServiceBases, and tests
// and reelbinder-invoke replace a service's scheme, host and port with a
// loopback address there. Nothing a user can set (environment, files) reaches
// this table. A service whose address the user chooses (a local server, the
// user's own endpoint) reads it from its key instead and is not listed here.
//
// Adding a service: add a row with its id and production base to the table.
// Not thread-safe to change; change it only while assembling the context.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace rb {

class ServiceBases {
 public:
  // Every service at its production address.
  ServiceBases();

  // The base of `id` ("https://host/prefix", no trailing '/').
  // REQUIRES: `id` is a row of the table; an unknown id is a programming error
  // and aborts.
  std::string Base(std::string_view id) const;
  // Base(id) followed by `path` (which starts with '/').
  std::string Url(std::string_view id, std::string_view path) const;

  // Replaces the scheme, host and port of `id`'s base with those of `origin`
  // ("http://127.0.0.1:8080"); the base's path prefix stays. Failure: "unknown
  // service id: {}", or "a service base is scheme://host[:port], not {}".
  Result<void> Override(std::string_view id, std::string_view origin);

  // The ids of the table, in order.
  static std::vector<std::string_view> Ids();

 private:
  std::map<std::string, std::string, std::less<>> bases_;
};

}  // namespace rb
