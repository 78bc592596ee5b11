// The style presets as written in presets.tsv (id, prefix, suffix per line,
// '#' lines are comments), embedded into the program at build time.
#pragma once

#include <string_view>

namespace rb {

std::string_view StylePresetsTsv();

}  // namespace rb
