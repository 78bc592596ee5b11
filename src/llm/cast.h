// The user's recurring characters, as requests carry them under "cast": each
// a JSON object {"name", "description"} or an array [name, description?].
// Read by the core record engine, so a request holding a cast is refused in
// the engine's words. Texts are kept exactly as sent.
#pragma once

#include <string>
#include <vector>

#include "core/json.h"
#include "core/record_reader.h"

namespace rb {

struct CastMember {
  std::string name;
  std::string description;  // "" when absent

  static const RecordSpec<CastMember>& Spec();
};

// Failure: the reader's text ("invalid type: map, expected a sequence", ...).
Result<std::vector<CastMember>> json_to_cast(const Json& value);

}  // namespace rb
