/*
 * Cuts a JSON object out of the model's text, walks its "scenes" in order and turns each element
 * into a plan, then can write plans back out as JSON. Footage is settled early for each shot,
 * because it decides whether card, chart, map, timeline or figure data is looked at. The small
 * readers take a possibly null pointer and answer with none, so a bad field is dropped without
 * losing its shot. Nothing is shared between calls; palette and story-bible ids are passed down
 * from the top.
 */
#include "story/director_reply.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/text.h"
#include "core/util.h"
#include "llm/reply.h"
#include "story/vocabularies.h"

namespace rb {
namespace {

// Takes null for an absent member, so a JsonMember lookup can be passed straight in.
std::optional<std::string> Trimmed(const Json* value) {
  return value ? json_string_value(*value) : std::nullopt;
}

// The match is exact, case included, unlike allowed_choice, which lower-cases the text first.
template <typename List>
std::optional<std::string> OneOf(const Json* value, const List& list) {
  std::optional<std::string> text = Trimmed(value);
  if (!text || std::find(list.begin(), list.end(), *text) == list.end()) return std::nullopt;
  return text;
}

std::size_t WordCount(std::string_view text) { return split_words(text).size(); }

// A string counts only when the whole of it is a number: "12" gives 12, while "12 words" or "+5"
// gives none. from_chars also accepts "inf" and "nan", so the caller has to test for finite
// values.
std::optional<double> ReadFromNumber(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  const std::string_view text = TrimWhiteSpace(value.get_ref<const std::string&>());
  double out = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return out;
}

// "fromWord" is consulted only when "from" is not found; a "from" that is there but unreadable
// gives none. Halves round away from zero, so 2.5 becomes 3, and a negative such as -0.4 is
// refused before rounding could turn it into 0.
std::optional<std::uint32_t> ReadFrom(const Json& shot) {
  const Json* value = JsonMember(shot, "from");
  if (!value) value = JsonMember(shot, "fromWord");
  if (!value) return std::nullopt;
  const std::optional<double> number = ReadFromNumber(*value);
  if (!number || !std::isfinite(*number) || *number < 0) return std::nullopt;
  const double rounded = std::round(*number);
  // Caps before the cast, since converting a double beyond the range of the target integer is
  // undefined behaviour.
  if (rounded >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(rounded);
}

// A missing, non-numeric, zero or negative weight becomes 1.0, not the lower bound. Only positive
// numbers reach the clamp with their own value: 0.02 becomes 0.1 and 50 becomes 10.
double ReadWeight(const Json& shot) {
  double weight = 1.0;
  if (const Json* value = JsonMember(shot, "weight"); value && value->is_number()) {
    const double given = value->get<double>();
    if (std::isfinite(given) && given > 0) weight = given;
  }
  return std::clamp(weight, 0.1, 10.0);
}

// The limit counts places kept, not items read, so an unusable item does not use up a slot.
std::vector<std::string> ReadMapPlaces(const Json* array, std::size_t most) {
  std::vector<std::string> out;
  if (!array || !array->is_array()) return out;
  for (const Json& item : *array) {
    if (out.size() == most) break;
    if (std::optional<std::string> place = json_text_clipped(&item, 60)) out.push_back(*place);
  }
  return out;
}

// An array without numbers gives an empty list, not none; PlannedShotJson then still writes
// "values" as an empty array.
std::optional<std::vector<double>> ReadMapValues(const Json* value) {
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<double> out;
  for (const Json& item : *value) {
    if (out.size() == 8) break;
    if (std::optional<double> number = json_is_number(item)) out.push_back(*number);
  }
  return out;
}

// The kind is checked first because it selects the optional fields read below. None here drops
// only the map: the shot stays, with its footage still "map".
std::optional<MapPlan> ReadMap(const Json* value) {
  if (!value || !value->is_object()) return std::nullopt;
  std::optional<std::string> kind = Trimmed(JsonMember(*value, "kind"));
  if (!kind) return std::nullopt;
  *kind = LowercaseUnicode(*kind);
  if (!is_map_kind(*kind)) return std::nullopt;
  MapPlan map;
  map.kind = *kind;
  map.places = ReadMapPlaces(JsonMember(*value, "places"), 8);
  if (map.places.empty()) return std::nullopt;
  // Values, unit and prefix sent with another kind are ignored, as is a vehicle on anything but a
  // route.
  if (map.kind == "shade" || map.kind == "bubbles" || map.kind == "distance") {
    map.values = ReadMapValues(JsonMember(*value, "values"));
    map.unit = json_text_clipped(JsonMember(*value, "unit"), 12);
    map.prefix = json_text_clipped(JsonMember(*value, "prefix"), 4);
  }
  map.label = json_text_clipped(JsonMember(*value, "label"), 40);
  if (map.kind == "route") map.vehicle = allowed_choice(JsonMember(*value, "vehicle"), ROUTE_VEHICLES);
  return map;
}

// An event without "when" is skipped, while one without a label is kept with an empty label. The
// limit applies to kept events, so seven events with one undated still give six.
std::optional<TimelinePlan> ReadTimeline(const Json* value) {
  if (!value || !value->is_object()) return std::nullopt;
  const Json* events = JsonMember(*value, "events");
  if (!events || !events->is_array()) return std::nullopt;
  TimelinePlan timeline;
  for (const Json& item : *events) {
    if (timeline.events.size() == 6) break;
    if (!item.is_object()) continue;
    std::optional<std::string> when = json_text_clipped(JsonMember(item, "when"), 24);
    if (!when) continue;
    timeline.events.push_back(
        {*when, json_text_clipped(JsonMember(item, "label"), 60).value_or(std::string())});
  }
  if (timeline.events.size() < 2) return std::nullopt;
  timeline.title = json_text_clipped(JsonMember(*value, "title"), 60);
  return timeline;
}

// The result is an array even for null or a wrong type, so callers can test empty() directly.
// Objects are copied whole, with no check of their members.
Json FirstObjects(const Json* array, std::size_t most) {
  Json out = Json::array();
  if (!array || !array->is_array()) return out;
  for (const Json& item : *array) {
    if (out.size() == most) break;
    if (item.is_object()) out.push_back(item);
  }
  return out;
}

std::optional<Json> ReadFigures(const Json* value) {
  if (!value || !value->is_object()) return std::nullopt;
  Json figures = Json::object();
  figures["groups"] = FirstObjects(JsonMember(*value, "groups"), 2);
  figures["objects"] = FirstObjects(JsonMember(*value, "objects"), 3);
  figures["labels"] = FirstObjects(JsonMember(*value, "labels"), 3);
  // Labels alone do not make a drawing: at least one group or object must have survived. This runs
  // after all three arrays are set, so an accepted result holds all three keys, some perhaps with
  // empty arrays.
  if (figures["groups"].empty() && figures["objects"].empty()) return std::nullopt;
  if (std::optional<std::string> tag = json_text_clipped(JsonMember(*value, "tag"), 28)) {
    figures["tag"] = *tag;
  }
  if (std::optional<std::string> board = Trimmed(JsonMember(*value, "board"));
      board && (*board == "whiteboard" || *board == "paper")) {
    figures["board"] = *board;
  }
  return figures;
}

// The model's choice stands only if the palette holds exactly that text. Otherwise the first kind
// that is not a data graphic is used, and the first entry when the palette has nothing but data
// graphics. An empty palette gives an empty text, which matches none of the footage names compared
// in read_planned_shot.
std::string ChooseFootage(const Json& shot, const std::vector<std::string>& palette) {
  if (std::optional<std::string> given = Trimmed(JsonMember(shot, "footage"));
      given && std::find(palette.begin(), palette.end(), *given) != palette.end()) {
    return *given;
  }
  for (const std::string& kind : palette) {
    if (!is_data_graphic(kind)) return kind;
  }
  return palette.empty() ? std::string() : palette.front();
}

void ReadCardFields(const Json& shot, PlannedShot& out) {
  out.icon = OneOf(JsonMember(shot, "icon"), PICTOGRAM_ICONS);
  out.backdrop = OneOf(JsonMember(shot, "backdrop"), CARD_BACKDROPS);
  out.entrance = OneOf(JsonMember(shot, "entrance"), CARD_ENTRANCES);
  out.emphasis = json_text_clipped(JsonMember(shot, "emphasis"), 40);
  out.kicker = json_text_clipped(JsonMember(shot, "kicker"), 32);
  // Too many words drop the text instead of shortening it: four words stay, five go. The count is
  // taken after clipping, so it judges the text that would be shown. The same holds for "sub",
  // where fourteen words are the most.
  if (out.kicker && WordCount(*out.kicker) >= 5) out.kicker.reset();
  out.sub = json_text_clipped(JsonMember(shot, "sub"), 90);
  if (out.sub && WordCount(*out.sub) >= 15) out.sub.reset();
  if (const Json* items = JsonMember(shot, "items"); items && items->is_array()) {
    std::vector<std::string> kept;
    for (const Json& item : *items) {
      if (kept.size() == 4) break;
      if (std::optional<std::string> text = json_string_value(item)) {
        kept.push_back(TakeChars(*text, 48));
      }
    }
    // A list needs two entries; a single usable item leaves the field unset.
    if (kept.size() >= 2) out.items = std::move(kept);
  }
}

// JSON has no form for NaN or infinity, so such a value is written as null.
Json Finite(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

}  // namespace

// Only the model's text is lower-cased, so the entries of `allowed` must be lower case themselves
// or they can never match.
std::optional<std::string> allowed_choice(const Json* value,
                                          std::span<const std::string_view> allowed) {
  std::optional<std::string> text = Trimmed(value);
  if (!text) return std::nullopt;
  std::string lower = LowercaseUnicode(*text);
  if (std::find(allowed.begin(), allowed.end(), lower) == allowed.end()) return std::nullopt;
  return lower;
}

// The range is tested on the 64-bit value, before it is narrowed. A beat that names neither a
// known pose nor a known mood would change nothing and is dropped.
std::optional<HostBeat> read_host_beat(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const Json* number = JsonMember(value, "s");
  if (!number) number = JsonMember(value, "sentence");
  const std::optional<std::uint64_t> sentence = JsonWholeNumber(number);
  if (!sentence || *sentence < 1 || *sentence > 200) return std::nullopt;
  HostBeat beat;
  beat.sentence = static_cast<std::uint32_t>(*sentence);
  beat.pose = allowed_choice(JsonMember(value, "pose"), HOST_POSES);
  beat.mood = allowed_choice(JsonMember(value, "mood"), HOST_MOODS);
  if (!beat.pose && !beat.mood) return std::nullopt;
  return beat;
}

// A missing "on", or one that is neither boolean nor string, gives no plan, which is different
// from a plan with `on` false. Strings other than "true", "yes" and "on" mean off. Place and beats
// are read even when the presenter is off.
std::optional<HostPlan> read_host_plan(const Json* value) {
  if (!value || !value->is_object()) return std::nullopt;
  const Json* on = JsonMember(*value, "on");
  if (!on) return std::nullopt;
  HostPlan plan;
  if (on->is_boolean()) {
    plan.on = on->get<bool>();
  } else if (on->is_string()) {
    const std::string said = LowercaseUnicode(TrimWhiteSpace(on->get_ref<const std::string&>()));
    plan.on = said == "true" || said == "yes" || said == "on";
  } else {
    return std::nullopt;
  }
  plan.place = allowed_choice(JsonMember(*value, "place"), HOST_PLACES);
  if (const Json* beats = JsonMember(*value, "beats"); beats && beats->is_array()) {
    for (const Json& item : *beats) {
      if (std::optional<HostBeat> beat = read_host_beat(item)) plan.beats.push_back(*beat);
    }
    // The sort must be stable and come before unique, which only removes neighbours. Beats for
    // sentences 3, 1, 3 become 1, 3, and the 3 that stays is the one the model gave first.
    std::stable_sort(plan.beats.begin(), plan.beats.end(),
                     [](const HostBeat& a, const HostBeat& b) { return a.sentence < b.sentence; });
    plan.beats.erase(std::unique(plan.beats.begin(), plan.beats.end(),
                                 [](const HostBeat& a, const HostBeat& b) {
                                   return a.sentence == b.sentence;
                                 }),
                     plan.beats.end());
    // Cut last, so duplicates do not count towards the twelve and the beats lost are those of the
    // latest sentences.
    if (plan.beats.size() > 12) plan.beats.resize(12);
  }
  return plan;
}

// Only a value that is no object or has no visual text is refused; every other problem leaves a
// field unset or at a fallback.
std::optional<PlannedShot> read_planned_shot(const Json& value,
                                             const std::vector<std::string>& palette,
                                             const BibleIds& ids) {
  if (!value.is_object()) return std::nullopt;
  std::optional<std::string> visual = Trimmed(JsonMember(value, "visual"));
  if (!visual) visual = Trimmed(JsonMember(value, "visualPrompt"));
  if (!visual) return std::nullopt;

  PlannedShot shot;
  shot.visual = std::move(*visual);
  // Must come before the branches below, which test the settled footage and not what the model
  // asked for. A chart object sent with a footage outside the palette is thus ignored unless the
  // fallback is "chart".
  shot.footage = ChooseFootage(value, palette);
  shot.weight = ReadWeight(value);
  shot.from = ReadFrom(value);
  shot.template_name = OneOf(JsonMember(value, "template"), CARD_TEMPLATES);
  if (shot.footage == "motion-graphic") ReadCardFields(value, shot);
  if (shot.footage == "chart") {
    shot.chart = parse_chart(JsonMember(value, "chart"));
  } else if (shot.footage == "map") {
    shot.map = ReadMap(JsonMember(value, "map"));
  } else if (shot.footage == "timeline") {
    shot.timeline = ReadTimeline(JsonMember(value, "timeline"));
  } else if (shot.footage == "figures") {
    shot.figures = ReadFigures(JsonMember(value, "figures"));
  }
  // Rewrites the visual as a search query, so it has to follow the choice of footage.
  if (is_stock_footage(shot.footage)) shot.visual = tidy_stock_query(shot.visual);
  shot.motion = Trimmed(JsonMember(value, "motion"));
  shot.transition = Trimmed(JsonMember(value, "transition"));
  // An id must match the story bible exactly; an unknown one is left out, so later lookups by id
  // are not given invented places.
  if (std::optional<std::string> loc = Trimmed(JsonMember(value, "loc"));
      loc && std::find(ids.location_ids.begin(), ids.location_ids.end(), *loc) !=
                 ids.location_ids.end()) {
    shot.loc = std::move(loc);
  }
  if (const Json* cast = JsonMember(value, "cast"); cast && cast->is_array()) {
    for (const Json& item : *cast) {
      std::optional<std::string> id = json_string_value(item);
      if (!id) continue;
      if (std::find(ids.character_ids.begin(), ids.character_ids.end(), *id) ==
          ids.character_ids.end()) {
        continue;
      }
      // Keeps the order of first mention and drops repeats: ids a, b, a give a, b.
      if (std::find(shot.cast.begin(), shot.cast.end(), *id) == shot.cast.end()) {
        shot.cast.push_back(*id);
      }
    }
  }
  return shot;
}

// The result has one plan for each element of "scenes", in the same order, so a caller can pair
// plans with scenes by index.
std::optional<std::vector<ScenePlan>> parse_director_reply(std::string_view reply,
                                                           const std::vector<std::string>& palette,
                                                           const BibleIds& ids) {
  Result<Json> parsed = ParseJson(extract_json_object(reply));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json* scenes = JsonMember(*parsed, "scenes");
  if (!scenes || !scenes->is_array() || scenes->empty()) return std::nullopt;
  std::vector<ScenePlan> plans;
  plans.reserve(scenes->size());
  for (const Json& element : *scenes) {
    ScenePlan plan;
    if (element.is_object()) {
      if (const Json* shots = JsonMember(element, "shots"); shots && shots->is_array()) {
        for (const Json& item : *shots) {
          if (std::optional<PlannedShot> shot = read_planned_shot(item, palette, ids)) {
            plan.shots.push_back(std::move(*shot));
          }
        }
      }
      plan.host = read_host_plan(JsonMember(element, "host"));
    }
    // Pushed even when the element is no object or no shot was usable. Skipping it would shift
    // every later plan onto the wrong scene; Planned() tells the empty ones apart.
    plans.push_back(std::move(plan));
  }
  return plans;
}

// Unset optional fields get no key at all, not a null. The visual and the start are written as
// "visualPrompt" and "fromWord", the names read_planned_shot accepts as second choice.
Json PlannedShotJson(const PlannedShot& shot) {
  Json out = Json::object();
  out["footage"] = shot.footage;
  out["visualPrompt"] = shot.visual;
  out["weight"] = Finite(shot.weight);
  if (shot.from) out["fromWord"] = static_cast<std::uint64_t>(*shot.from);
  const auto text = [&out](std::string_view key, const std::optional<std::string>& value) {
    if (value) out[std::string(key)] = *value;
  };
  text("motion", shot.motion);
  text("transition", shot.transition);
  text("template", shot.template_name);
  text("icon", shot.icon);
  text("emphasis", shot.emphasis);
  text("backdrop", shot.backdrop);
  text("entrance", shot.entrance);
  if (shot.items) out["items"] = *shot.items;
  text("kicker", shot.kicker);
  text("sub", shot.sub);
  // Receives the shot's own object, where map and timeline are built apart and stored under one
  // key.
  if (shot.chart) chart_to_json(out, shot.chart);
  if (shot.map) {
    const MapPlan& map = *shot.map;
    Json m = Json::object();
    m["kind"] = map.kind;
    m["places"] = map.places;
    if (map.label) m["label"] = *map.label;
    if (map.values) {
      Json values = Json::array();
      for (double v : *map.values) values.push_back(Finite(v));
      m["values"] = std::move(values);
    }
    if (map.unit) m["unit"] = *map.unit;
    if (map.prefix) m["prefix"] = *map.prefix;
    if (map.vehicle) m["vehicle"] = *map.vehicle;
    out["map"] = std::move(m);
  }
  if (shot.timeline) {
    Json t = Json::object();
    if (shot.timeline->title) t["title"] = *shot.timeline->title;
    Json events = Json::array();
    for (const TimelineEvent& event : shot.timeline->events) {
      // Each inner pair begins with a string, which makes the JSON library build an object here;
      // an element of another shape would turn it into an array.
      events.push_back(Json{{"when", event.when}, {"label", event.label}});
    }
    t["events"] = std::move(events);
    out["timeline"] = std::move(t);
  }
  if (shot.figures) out["figures"] = *shot.figures;
  text("loc", shot.loc);
  if (!shot.cast.empty()) out["cast"] = shot.cast;
  return out;
}

// "shots" is written even when empty, and so is "beats" inside a host. A plan without a host gets
// no "host" key, which keeps it distinct from a presenter who is off.
Json ScenePlanJson(const ScenePlan& plan) {
  Json shots = Json::array();
  for (const PlannedShot& shot : plan.shots) shots.push_back(PlannedShotJson(shot));
  Json out = Json::object();
  out["shots"] = std::move(shots);
  if (plan.host) {
    Json host = Json::object();
    host["on"] = plan.host->on;
    if (plan.host->place) host["place"] = *plan.host->place;
    Json beats = Json::array();
    for (const HostBeat& beat : plan.host->beats) {
      Json b = Json::object();
      b["sentence"] = static_cast<std::uint64_t>(beat.sentence);
      if (beat.pose) b["pose"] = *beat.pose;
      if (beat.mood) b["mood"] = *beat.mood;
      beats.push_back(std::move(b));
    }
    host["beats"] = std::move(beats);
    out["host"] = std::move(host);
  }
  return out;
}

}  // namespace rb
