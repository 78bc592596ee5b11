/*
 * Reads a cast through one field table, built on first use and then shared, listing name before
 * description as the array form does.
 */
#include "llm/cast.h"

namespace rb {

const RecordSpec<CastMember>& CastMember::Spec() {
  static const RecordSpec<CastMember> spec(
      "CastMember", {
                        Required("name", &CastMember::name),
                        Defaulted("description", &CastMember::description, std::string()),
                    });
  return spec;
}

Result<std::vector<CastMember>> json_to_cast(const Json& value) {
  return Read<std::vector<CastMember>>(value);
}

}  // namespace rb
