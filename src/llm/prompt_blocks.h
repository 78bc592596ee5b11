// The prompt rules and texts that shot revision and the story planners share,
// so every shot is described the same way wherever it is planned: the story
// bible's ids, the recurring-characters block, the stock-footage test and the
// tidying of a model's stock search query, and three fixed prompt texts.
// Thread-safe: stateless.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/cast.h"

namespace rb {

// The shot editor's brief (one line, 1,803 bytes).
extern const std::string_view SHOT_EDITOR_BRIEF;
// The voice-over rule (one line, 475 bytes).
extern const std::string_view VOICE_OVER_RULE;
// How the visual of a stock-footage shot is written (one line, 137 bytes).
extern const std::string_view STOCK_QUERY_INSTRUCTION;

// The words tidy_stock_query drops, all lower case.
extern const std::array<std::string_view, 60> STOCK_STOP_WORDS;

struct BibleIds {
  std::vector<std::string> location_ids;
  std::vector<std::string> character_ids;
};

// The trimmed ids of the story bible's "locations" and "characters" entries,
// in order; empty lists for no bible, a bible that is not a JSON object, or a
// member that is not an array.
BibleIds bible_cast_and_places(const std::optional<std::string>& bible);

// "- {name}: {description}" or "- {name}" (both trimmed); none for a blank name.
std::optional<std::string> cast_line(const CastMember& member);

// "Recurring characters:" with one cast line per named member and the rule
// for using them, ending in an empty line; "" when no member has a name.
std::string recurring_characters_block(const std::vector<CastMember>& cast);

// Exactly "stock-image" or "stock-video".
bool is_stock_footage(std::string_view footage);

// A model's stock search query made short: a query of at most 6 words without
// a comma stays (trimmed); otherwise the first 5 words of its head (before the
// first , ; : . or () that are not stop words, each stripped of edge
// characters other than letters, digits, '-' and '\''; the whole query
// trimmed when no word is left.
std::string tidy_stock_query(std::string_view query);

}  // namespace rb
