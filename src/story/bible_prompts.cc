/*
 * Words the prompts that have a model read a narration into a story bible, and builds the bible
 * from the JSON replies. bible_part_prompt covers one scene range; with several parts,
 * bible_merge_prompt labels each entry "part:id", and assemble_bible uses the same labels to
 * replace the parts' own ids with final ones. bible_plan_prompt then asks for graphics,
 * read_plan_items filters the answer and add_plan_to_scenes writes it into the bible. Scene ranges
 * are zero-based with an exclusive end, while prompts and replies number scenes from 1 across the
 * whole narration. Replies are read leniently: members that are absent or of the wrong type are
 * mostly skipped or left empty rather than reported.
 */
#include "story/bible_prompts.h"

#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>

#include "core/text.h"
#include "llm/chart.h"
#include "llm/reply.h"
#include "story/vocabularies.h"

namespace rb {
namespace {

// Beats and roles are offered to the model in the part prompt; the values that come back are not
// checked against these lists here.
constexpr std::array<std::string_view, 6> kBeats = {"setup",  "rising",     "turn",
                                                    "climax", "resolution", "aside"};
constexpr std::array<std::string_view, 11> kRoles = {
    "opening", "chapter-start", "build",  "reveal", "stat",  "place",
    "timeline", "quote",        "person", "climax", "outro"};
// read_plan_items drops any kind not listed here, but bible_plan_prompt spells the kinds out in
// its own text, so a new kind has to be added in both places.
constexpr std::array<std::string_view, 4> kGraphicKinds = {"chart", "map", "timeline", "card"};

// The key is both the JSON member name and the first half of an id_map key, the word labels a line
// of the merge prompt, and the prefix starts the final ids, as in "L3".
struct EntryKind {
  std::string_view key;
  std::string_view word;
  std::string_view prefix;
};
constexpr EntryKind kLocations{"locations", "location", "L"};
constexpr EntryKind kCharacters{"characters", "character", "C"};

// Accepts the null that JsonMember gives for an absent member, so lookups can be passed straight
// in.
std::optional<std::string> Text(const Json* value) {
  return value ? json_string_value(*value) : std::nullopt;
}

// A look of nothing but white space counts as not given, so the model is then asked to propose
// one.
bool LookGiven(const BibleRequest& request) { return !TrimWhiteSpace(request.look).empty(); }

}  // namespace

const RecordSpec<BibleRequest>& BibleRequest::Spec() {
  static const RecordSpec<BibleRequest> spec("BibleRequest", {
      Required("provider", &BibleRequest::provider),
      Required("model", &BibleRequest::model),
      Required("scenes", &BibleRequest::scenes),
      Defaulted("look", &BibleRequest::look, std::string()),
      Defaulted("characters", &BibleRequest::characters, false),
      Defaulted("cast", &BibleRequest::cast),
  });
  return spec;
}

const std::string_view BIBLE_SYSTEM_PROMPT =
    "You are the script supervisor of a narrated video. You read the whole narration once, before "
    "any shot is planned, and write the story bible the editor keeps to: what the story is, where "
    "it happens, who is in it, and how it divides into stretches of place, time and mood. You "
    "never rewrite, summarise into new claims, or comment on the narration. Locations and "
    "characters get a fixed visual description that stays the same in every shot: concrete things "
    "a camera sees (architecture, materials, landscape, light; age, build, face, hair, clothing), "
    "never events or feelings. Anything you quote must be copied exactly from the narration. Use "
    "only standard ASCII. Reply with JSON only.";

// The "one entry with one id" rule matters to assemble_bible, which points every part label listed
// in an entry's "from" at that entry's single final id.
const std::string_view BIBLE_MERGE_SYSTEM_PROMPT =
    "You merge the parts of a story bible that was read in pieces. The same place or the same "
    "person found in several parts becomes ONE entry with one id and one fixed visual description; "
    "different places or people stay apart. You keep descriptions concrete and visual, never "
    "invent facts the parts do not give, and use only standard ASCII. Reply with JSON only.";

const std::string_view BIBLE_GRAPHICS_SYSTEM_PROMPT =
    "You are the editor of a narrated documentary video, planning its graphics after reading the "
    "whole script. Between the pictures, a good editor cuts to a graphic where the narration itself "
    "gives the material: a chart where a figure is said, a map where real places are named or a "
    "journey is made, a timeline where several dates are said, and a short text card on the lines "
    "that land hardest — a reveal, a turn, a question, the last line. You only mark what a line "
    "actually says, in that line's own words; you never invent figures, places or dates. Use only "
    "standard ASCII. Reply with JSON only.";

// Members whose name is blank are dropped, since the prompt tells the model to keep these names
// exactly. A name without a description gives "  - Name", with one "  - Name: description".
std::vector<std::string> cast_lines(const std::vector<CastMember>& cast) {
  std::vector<std::string> lines;
  for (const CastMember& member : cast) {
    const std::string_view name = TrimWhiteSpace(member.name);
    if (name.empty()) continue;
    const std::string_view description = TrimWhiteSpace(member.description);
    lines.push_back(description.empty() ? fmt::format("  - {}", name)
                                        : fmt::format("  - {}: {}", name, description));
  }
  return lines;
}

// An entry without a usable id is skipped, because the id is what sequences and merge labels refer
// to; a missing name or description just becomes empty. The reply's order is kept, and repeated
// ids are not removed here.
std::vector<BibleEntry> bible_entries(const Json& part, std::string_view key) {
  std::vector<BibleEntry> entries;
  const Json* list = JsonMember(part, key);
  if (!list || !list->is_array()) return entries;
  for (const Json& item : *list) {
    if (!item.is_object()) continue;
    std::optional<std::string> id = Text(JsonMember(item, "id"));
    if (!id) continue;
    entries.push_back({std::move(*id), Text(JsonMember(item, "name")).value_or(std::string()),
                       Text(JsonMember(item, "desc")).value_or(std::string())});
  }
  return entries;
}

// Builds the request for one scene range. What is asked for depends on the request: a given look
// is stated instead of asked for, and characters appear just when wanted, both in the instructions
// and in the closing JSON shape, so the two have to be changed together.
std::string bible_part_prompt(const BibleRequest& request, SceneRange range, bool whole) {
  const auto [start, end] = range;
  std::string out = "Here is ";
  // The whole-narration wording prints scenes 1 to end, so it fits a range that starts at 0 and
  // covers every scene. A part {10, 20} of 50 scenes reads "scenes 11-20 of 50".
  out += whole ? fmt::format("the whole narration, scenes 1-{}, one numbered line per scene", end)
               : fmt::format("scenes {}-{} of {} (one part of a longer script), one numbered line "
                             "per scene",
                             start + 1, end, request.scenes.size());
  out += ":\n";
  std::string lines;
  for (std::size_t i = start; i < end; ++i) {
    const std::string_view text = TrimWhiteSpace(request.scenes[i]);
    // Blank scenes get no line but still use up their number: if scene 2 is blank, the lines run
    // 1, 3, 4. The numbers in the reply therefore still match the positions in request.scenes.
    if (text.empty()) continue;
    if (!lines.empty()) lines += '\n';
    lines += fmt::format("{}. {}", i + 1, text);
  }
  out += lines;
  out +=
      "\n\nWrite the story bible for these scenes.\n- \"logline\": one sentence: what the video is "
      "about.\n- \"tone\": 2-5 words.\n- \"era\": when and where it is set, a few words.\n";
  const bool look = LookGiven(request);
  if (look) {
    out += fmt::format(
        "The look is fixed by the chosen style: {}. Do not invent another and do not return a "
        "\"look\".\n",
        TrimWhiteSpace(request.look));
  } else {
    out +=
        "- \"look\": {\"palette\": a few colours, \"lighting\": a few words, \"texture\": a few "
        "words} for the whole video.\n";
  }
  out +=
      "- \"locations\": the places shown more than once or dwelt on, at most 12, each {\"id\": "
      "\"L1\", \"L2\"..., \"name\": 2-4 words, \"desc\": its fixed look in at most 20 words}.\n";
  if (request.characters) {
    const std::vector<std::string> cast = cast_lines(request.cast);
    std::string cast_block;
    if (!cast.empty()) {
      std::string joined;
      for (const std::string& line : cast) {
        if (!joined.empty()) joined += '\n';
        joined += line;
      }
      // The block opens with a space because it continues the sentence on characters; with no
      // named cast it stays empty and that sentence simply ends.
      cast_block = fmt::format(
          " These characters are already set up: keep their names and looks exactly and give them "
          "the first ids, adding a look where none is given:\n{}\n",
          joined);
    }
    // The doubled braces are fmt escapes for literal ones. The pieces appended as plain strings
    // use single braces, so moving text between the two forms means changing them.
    out += fmt::format(
        "- \"characters\": the people the story follows (named, or a clear role such as \"the "
        "captain\"), at most 8, each {{\"id\": \"C1\", \"C2\"..., \"name\": exactly as the narration "
        "calls them, \"desc\": their fixed look in at most 20 words: age, build, face, hair, "
        "clothing}}. Only people; never the narrator.{}\n",
        cast_block);
  }
  out +=
      "- \"motifs\": up to 5 recurring visual motifs, a few words each.\n- \"sequences\": the scenes "
      "divided into stretches that share a place, a time and a beat, in order, covering every scene "
      "from ";
  // Sequences must cover the numbers of this range, blank scenes included, so that the lists of
  // consecutive parts join without gaps.
  out += fmt::format("{} to {}", start + 1, end);
  out +=
      " exactly once with no gaps or overlaps, usually 3-25 scenes each. Each {\"from\": n, \"to\": "
      "n, \"beat\": one of ";
  out += joined_names(kBeats);
  out +=
      ", \"where\": a location id or \"\", \"time\": e.g. day, night, dawn, 1962, \"mood\": at most "
      "6 words, \"mix\": the subjects its pictures mostly show, at most 8 words}.\n- \"scenes\": "
      "[{\"n\": n, \"role\": one of ";
  out += joined_names(kRoles);
  out += "}] for every scene.\n- \"chapters\": ";
  // A later part may fall wholly inside a chapter, so it is allowed to return none; the whole
  // narration must open one at scene 1.
  out += whole ? "where each chapter starts, about one every 25-50 scenes, the first at scene 1"
               : "where a new chapter starts among these scenes, about one every 25-50 scenes, if "
                 "any";
  out +=
      "; each {\"from\": n, \"title\": 2-6 words copied exactly from that scene's narration}.\n- "
      "\"hooks\": up to 3 lines that would make a viewer keep watching, each {\"n\": n, \"quote\": "
      "3-15 words copied exactly from scene n, \"why\": a few words}.\n\nReturn ONLY JSON: "
      "{\"logline\": string, \"tone\": string, \"era\": string";
  if (!look) out += ", \"look\": {...}";
  out += ", \"locations\": [...]";
  if (request.characters) out += ", \"characters\": [...]";
  out += ", \"motifs\": [...], \"sequences\": [...], \"scenes\": [...], \"chapters\": [...], \"hooks\": [...]}";
  return out;
}

// Lists what each part found, in part order, and asks for merged entries that name their sources.
// The part number k + 1 is the position in this vector, so assemble_bible must be given the same
// parts in the same order or the labels point at the wrong entries.
std::string bible_merge_prompt(const BibleRequest& request, const std::vector<PartBible>& parts) {
  std::string out =
      fmt::format("A story bible was read in {} parts. Merge them into one.\n\n", parts.size());
  for (std::size_t k = 0; k < parts.size(); ++k) {
    const Json& part = parts[k].bible;
    out += fmt::format("Part {} (scenes {}-{}):\n", k + 1, parts[k].range.first + 1,
                       parts[k].range.second);
    for (const std::string_view key : {"logline", "tone", "era"}) {
      if (std::optional<std::string> text = Text(JsonMember(part, key))) {
        out += fmt::format("  {}: {}\n", key, *text);
      }
    }
    if (const Json* look = JsonMember(part, "look"); look && look->is_object()) {
      out += fmt::format("  look: {}\n", WriteJsonCompact(*look));
    }
    for (const EntryKind& kind : {kLocations, kCharacters}) {
      for (const BibleEntry& entry : bible_entries(part, kind.key)) {
        // The part number keeps equal ids apart: L1 of part 1 and L1 of part 2 are listed as
        // "1:L1" and "2:L1", and may be different places.
        out += fmt::format("  {} {}:{} {}: {}\n", kind.word, k + 1, entry.id, entry.name, entry.desc);
      }
    }
    if (const Json* motifs = JsonMember(part, "motifs"); motifs && motifs->is_array()) {
      const std::vector<std::string> texts = json_string_list(*motifs);
      if (!texts.empty()) {
        std::string joined;
        for (const std::string& text : texts) {
          if (!joined.empty()) joined += "; ";
          joined += text;
        }
        out += fmt::format("  motifs: {}\n", joined);
      }
    }
  }
  out +=
      "\nEvery entry is named \"part:id\". The same place (or person) in several parts becomes ONE "
      "entry; list in \"from\" every \"part:id\" it merges. Give the merged entries new ids L1, "
      "L2... (and C1, C2... for characters) in order of first appearance. Write one logline, tone "
      "and era for the whole video.\n\nReturn ONLY JSON: {\"logline\": string, \"tone\": string, "
      "\"era\": string";
  // With a look fixed by the request, the model is not asked to merge one.
  if (!LookGiven(request)) {
    out += ", \"look\": {\"palette\": string, \"lighting\": string, \"texture\": string}";
  }
  out += ", \"locations\": [{\"id\": \"L1\", \"name\": string, \"desc\": string, \"from\": [\"1:L2\", ...]}]";
  if (request.characters) {
    out +=
        ", \"characters\": [{\"id\": \"C1\", \"name\": string, \"desc\": string, \"from\": "
        "[\"1:C2\", ...]}]";
  }
  out += ", \"motifs\": [string]}";
  return out;
}

// The scenes vector is the whole narration, not a slice, because range indexes into it and the
// printed numbers come from those indexes. Blank scenes are left out but keep their numbers, as in
// the part prompt.
std::string bible_plan_prompt(std::string_view logline, SceneRange range,
                              const std::vector<std::string>& scenes, std::size_t total) {
  std::string out = fmt::format("The video: {}\n\nScenes {} to {} of {}:\n", logline,
                                range.first + 1, range.second, total);
  for (std::size_t i = range.first; i < range.second; ++i) {
    const std::string_view text = TrimWhiteSpace(scenes[i]);
    if (!text.empty()) out += fmt::format("{}. {}\n", i + 1, text);
  }
  out +=
      "\nMark the scenes where the editor cuts to a graphic. For each, give {\"n\": scene number, "
      "\"kind\": one of chart, map, timeline, card, \"what\": ...}:\n- chart: a figure that scene "
      "says - an amount, a count, a percentage, a distance. \"what\": the figure as said and what "
      "it counts, at most 6 words (\"five languages\", \"49,000 residents\"). Never a year or a "
      "date.\n- map: real cities, countries or regions that scene names. \"what\": those places. A "
      "journey to a named place (\"boarded a train to Vienna\") is a route from where the story is "
      "to there: \"Paris to Vienna\".\n- timeline: that scene says two or more dates or years. "
      "\"what\": those dates.\n- card: a phrase of 3-8 words copied exactly from that scene that "
      "lands hard - a reveal, a turn, a question, the closing line. Never a plain description, "
      "never a whole long sentence.\nCheck each scene number against the line it is on. At most "
      "one per scene; mark about one scene in three, spread through the video, and keep cards "
      "rare. Every figure worth showing deserves its chart.\n\nReturn ONLY JSON: {\"plan\": "
      "[{\"n\": number, \"kind\": string, \"what\": string}]}";
  return out;
}

// Combines the parts, with the merge reply taking precedence where it has usable data. Entries are
// handled before sequences because that step fills id_map, which the sequences need to translate
// their locations. Null or a merge that is not an object means the parts alone are used, which
// also covers a failed merge.
Json assemble_bible(const BibleRequest& request, const std::vector<PartBible>& parts,
                    const Json* merge) {
  if (merge && !merge->is_object()) merge = nullptr;
  Json bible = Json::object();
  // Maps a kind and part label to the final id, for example "locations|2:L1" to "L3". The kind is
  // part of the key so that equal labels of locations and characters cannot collide.
  std::map<std::string, std::string> id_map;

  // Each field is settled on its own: the merge's value if it is not null, else that of the first
  // part that has one. An empty string counts as a value, and a field found nowhere is left out of
  // the bible.
  for (const std::string_view key : {"logline", "tone", "era", "look"}) {
    const Json* found = nullptr;
    if (merge) {
      if (const Json* value = JsonMember(*merge, key); value && !value->is_null()) found = value;
    }
    for (std::size_t k = 0; !found && k < parts.size(); ++k) {
      if (const Json* value = JsonMember(parts[k].bible, key); value && !value->is_null()) found = value;
    }
    if (found) bible[std::string(key)] = *found;
  }

  for (const EntryKind& kind : {kLocations, kCharacters}) {
    // Without characters in the request, the bible gets no "characters" member at all, even if a
    // reply contained one.
    if (kind.key == kCharacters.key && !request.characters) continue;
    Json list = Json::array();
    const auto entry = [](std::string id, std::string name, std::string desc) {
      return Json{{"id", std::move(id)}, {"name", std::move(name)}, {"desc", std::move(desc)}};
    };
    if (const Json* merged = merge ? JsonMember(*merge, kind.key) : nullptr;
        merged && merged->is_array() && !merged->empty()) {
      std::size_t k = 0;
      for (const Json& element : *merged) {
        // Ids are renumbered by position and the id in the merge reply is ignored, so gaps or
        // duplicates there do no harm.
        const std::string id = fmt::format("{}{}", kind.prefix, ++k);
        if (const Json* from = JsonMember(element, "from"); from && from->is_array()) {
          for (const Json& f : *from) {
            // If two merged entries claim the same label, the later one wins.
            if (f.is_string()) id_map[fmt::format("{}|{}", kind.key, f.get<std::string>())] = id;
          }
        }
        list.push_back(entry(id, Text(JsonMember(element, "name")).value_or(std::string()),
                             Text(JsonMember(element, "desc")).value_or(std::string())));
      }
    }
    // Adds every part entry that no merged entry claimed, so a place the merge forgot is not lost.
    // Without a usable merged list this loop supplies the whole list.
    for (std::size_t k = 0; k < parts.size(); ++k) {
      for (BibleEntry& part_entry : bible_entries(parts[k].bible, kind.key)) {
        const std::string key = fmt::format("{}|{}:{}", kind.key, k + 1, part_entry.id);
        // The key is also present when the same part used an id twice, so just the first of those
        // entries is kept.
        if (id_map.contains(key)) continue;
        // Numbering continues after the merged entries, each of which added one element: after
        // three of them, an unclaimed "2:L1" becomes L4.
        const std::string id = fmt::format("{}{}", kind.prefix, list.size() + 1);
        id_map[key] = id;
        list.push_back(entry(id, std::move(part_entry.name), std::move(part_entry.desc)));
      }
    }
    bible[std::string(kind.key)] = std::move(list);
  }

  // A merged motif array is taken as it stands, even when empty. Otherwise the first five items
  // across the parts are used, in part order and with repeats kept.
  if (const Json* motifs = merge ? JsonMember(*merge, "motifs") : nullptr; motifs && motifs->is_array()) {
    bible["motifs"] = *motifs;
  } else {
    Json first = Json::array();
    for (const PartBible& part : parts) {
      const Json* list = JsonMember(part.bible, "motifs");
      if (!list || !list->is_array()) continue;
      for (const Json& item : *list) {
        if (first.size() < 5) first.push_back(item);
      }
    }
    bible["motifs"] = std::move(first);
  }

  Json sequences = Json::array();
  Json scenes = Json::array();
  Json chapters = Json::array();
  Json hooks = Json::array();
  // These lists come from the parts even when a merge succeeded, as the merge prompt does not ask
  // for them. They are joined in part order, so parts in narration order keep the scenes in order.
  for (std::size_t k = 0; k < parts.size(); ++k) {
    const Json& part = parts[k].bible;
    if (const Json* list = JsonMember(part, "sequences"); list && list->is_array()) {
      // Iterates by value because the location is rewritten while the part stays const. Elements
      // that are not objects are passed on unchanged.
      for (Json copy : *list) {
        if (copy.is_object()) {
          if (auto where = copy.find("where"); where != copy.end() && where->is_string()) {
            const std::string w = json_string_value(*where).value_or(std::string());
            // Translates the part's own location id: "L1" in part 2 is looked up as
            // "locations|2:L1". Left as it was, it could name another part's place. An id with no
            // entry becomes an empty string; the text before the bar must equal kLocations.key.
            const auto mapped = id_map.find(fmt::format("locations|{}:{}", k + 1, w));
            *where = mapped == id_map.end() ? std::string() : mapped->second;
          }
        }
        sequences.push_back(std::move(copy));
      }
    }
    // No renumbering is needed here, since the part prompts already use numbers of the whole
    // narration.
    for (const auto& [key, target] : {std::pair<std::string_view, Json*>{"scenes", &scenes},
                                      {"chapters", &chapters},
                                      {"hooks", &hooks}}) {
      if (const Json* list = JsonMember(part, key); list && list->is_array()) {
        for (const Json& item : *list) target->push_back(item);
      }
    }
  }
  bible["sequences"] = std::move(sequences);
  bible["scenes"] = std::move(scenes);
  bible["chapters"] = std::move(chapters);
  bible["hooks"] = std::move(hooks);
  return bible;
}

// Keeps the plan elements that have a known kind, a "what" text and a scene number inside the
// range, and silently drops the rest. Several items for one scene may pass; add_plan_to_scenes
// settles those.
std::vector<PlanItem> read_plan_items(const Json& reply, SceneRange range) {
  std::vector<PlanItem> items;
  const Json* plan = JsonMember(reply, "plan");
  if (!plan || !plan->is_array()) return items;
  for (const Json& element : *plan) {
    if (!element.is_object()) continue;
    // A missing or unusable number becomes 0, which the range test below rejects, as the lowest
    // number it accepts is first + 1. Range {10, 20} accepts 11 to 20.
    const std::uint64_t n = JsonWholeNumber(JsonMember(element, "n")).value_or(0);
    const std::string kind = Text(JsonMember(element, "kind")).value_or(std::string());
    const std::optional<std::string> what = Text(JsonMember(element, "what"));
    if (n < range.first + 1 || n > range.second) continue;
    if (std::find(kGraphicKinds.begin(), kGraphicKinds.end(), kind) == kGraphicKinds.end()) continue;
    if (!what) continue;
    items.push_back({n, Json{{"kind", kind}, {"what", *what}}});
  }
  return items;
}

// Attaches each item to the scene with its number as "show". An absent "scenes" member is created,
// but one that is not an array is left alone and the items are dropped.
void add_plan_to_scenes(Json& bible, const std::vector<PlanItem>& items) {
  if (!bible.contains("scenes")) bible["scenes"] = Json::array();
  Json& scenes = bible["scenes"];
  if (!scenes.is_array()) return;
  for (const PlanItem& item : items) {
    // The pointer into the array is used before anything is appended and is reset for each item,
    // because push_back may move the elements.
    Json* found = nullptr;
    for (Json& element : scenes) {
      if (!element.is_object()) continue;
      if (JsonWholeNumber(JsonMember(element, "n")) == item.n) {
        found = &element;
        break;
      }
    }
    if (!found) {
      // A scene the bible did not list is appended at the end, so the array may no longer be in
      // number order. A scene that already has a "show" keeps it, which means the first of several
      // items for one scene wins.
      scenes.push_back(Json{{"n", item.n}, {"show", item.show}});
    } else if (!found->contains("show")) {
      (*found)["show"] = item.show;
    }
  }
}

}  // namespace rb
