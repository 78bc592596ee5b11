// The scene director's system message: one text built from the director
// request, the same for every batch of a run. It tells the model which
// footage it may use and how to write each kind, where shots start, how long
// a picture may hold, the graphic rules, the text-card vocabulary, the
// optional motion, transition and presenter instructions, the story bible,
// the picture look and the pacing. Thread-safe: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "story/direct_request.h"

namespace rb {

// How a text card's "visual" is written (the director's and the visual
// prompts' card rule).
extern const std::string_view CARD_TEXT_RULE;

// The whole system message; `locations` and `characters` are the numbers of
// story-bible ids (only whether each is zero matters).
std::string director_system_prompt(const DirectRequest& request, std::size_t locations,
                                   std::size_t characters);

// The palette holds "motion-graphic" and none of the three picture kinds.
bool palette_is_text_only(const std::vector<std::string>& palette);

// The description line of one footage kind; none for a text outside the
// eight kinds.
std::optional<std::string> footage_kind_line(std::string_view kind, bool cards_only,
                                             const std::vector<std::string>& palette,
                                             std::string_view card_purpose);

// The paragraph on icons, emphasis, backdrop, entrance, items, kicker and sub.
std::string card_extras_rules();

// The drawable names of `names`, in order, each '-' shown as a space.
std::vector<std::string> figure_examples(const std::vector<std::string_view>& names);

}  // namespace rb
