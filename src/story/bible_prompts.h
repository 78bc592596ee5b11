// The story bible's texts and replies: the three system prompts, the part,
// merge and graphics-plan prompts, the entries of a part bible, the joining of
// part bibles into one (renumbering location and character ids and mapping
// each part's ids to the merged ones), and the graphics plan's items with
// their place in the bible's scenes. Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/record_reader.h"
#include "llm/cast.h"
#include "story/batch_planning.h"

namespace rb {

struct BibleRequest {
  std::string provider;
  std::string model;
  std::vector<std::string> scenes;
  std::string look;
  bool characters = false;
  std::vector<CastMember> cast;
  static const RecordSpec<BibleRequest>& Spec();
};

extern const std::string_view BIBLE_SYSTEM_PROMPT;
extern const std::string_view BIBLE_MERGE_SYSTEM_PROMPT;
extern const std::string_view BIBLE_GRAPHICS_SYSTEM_PROMPT;

// A part of the narration with the bible its call answered.
struct PartBible {
  SceneRange range;
  Json bible;
};

struct BibleEntry {
  std::string id;
  std::string name;
  std::string desc;
};

struct PlanItem {
  std::uint64_t n = 0;
  Json show;  // {"kind","what"}
};

// "  - {name}: {description}" or "  - {name}", trimmed; blank names skipped.
std::vector<std::string> cast_lines(const std::vector<CastMember>& cast);
// The entries with a text "id" of the part's array under `key`, in order.
std::vector<BibleEntry> bible_entries(const Json& part, std::string_view key);

std::string bible_part_prompt(const BibleRequest& request, SceneRange range, bool whole);
std::string bible_merge_prompt(const BibleRequest& request, const std::vector<PartBible>& parts);
std::string bible_plan_prompt(std::string_view logline, SceneRange range,
                              const std::vector<std::string>& scenes, std::size_t total);

// The bible joined from the parts (numbered 1, 2, … in order) and the merge
// reply when it is an object.
Json assemble_bible(const BibleRequest& request, const std::vector<PartBible>& parts,
                    const Json* merge);
std::vector<PlanItem> read_plan_items(const Json& reply, SceneRange range);
void add_plan_to_scenes(Json& bible, const std::vector<PlanItem>& items);

}  // namespace rb
