// The editor lines of a direction run: at most one line per scene, telling
// the director which graphic the scene must show. A line comes from the
// scene's own note when its narration bears it out, from a neighbour's note
// that fits this scene instead (the note then moves), or automatically: a
// figure said in the narration becomes a chart, drawable people and things
// become figures. Text cards stay three scenes apart and figures two.
// Thread-safe: pure functions (the spacing state lives in one call).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "story/direct_request.h"

namespace rb {

// One line or none per scene, in scene order.
std::vector<std::optional<std::string>> editor_lines(const std::vector<DirectSceneInput>& scenes,
                                                     const std::vector<std::string>& palette);

// The figure an automatic chart would show: the first amount of at least 3
// not right after "number", "no" or "top" nor followed by "later",
// "earlier" or "ago".
std::optional<std::string> auto_chart_phrase(std::string_view narration);

struct FiguresLine {
  std::string line;
  std::optional<std::string> people_count;  // the phrase of a count of people
};

std::optional<FiguresLine> figures_line(std::string_view narration);

}  // namespace rb
