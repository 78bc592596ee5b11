// Reading a director batch's reply into plans: one ScenePlan per element of
// "scenes", each with its shots and an optional presenter plan. The reader is
// tolerant: it keeps what it can use and repairs or drops the rest field by
// field, holds the model to the director's vocabularies, cuts texts and clamps
// numbers. Only a reply without a usable "scenes" list is refused. Also the
// JSON form of a plan in the scene director's answer. Thread-safe: pure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "llm/chart.h"
#include "llm/prompt_blocks.h"

namespace rb {

struct MapPlan {
  std::string kind;
  std::vector<std::string> places;  // 1 to 8
  std::optional<std::string> label;
  std::optional<std::vector<double>> values;  // "shade", "bubbles", "distance"
  std::optional<std::string> unit;
  std::optional<std::string> prefix;
  std::optional<std::string> vehicle;  // "route"
};

struct TimelineEvent {
  std::string when;
  std::string label;
};

struct TimelinePlan {
  std::optional<std::string> title;
  std::vector<TimelineEvent> events;  // 2 to 6
};

struct PlannedShot {
  std::string footage;
  std::string visual;
  double weight = 1.0;
  std::optional<std::uint32_t> from;
  std::optional<std::string> motion;
  std::optional<std::string> transition;
  std::optional<std::string> template_name;
  std::optional<std::string> icon;
  std::optional<std::string> emphasis;
  std::optional<std::string> backdrop;
  std::optional<std::string> entrance;
  std::optional<std::vector<std::string>> items;
  std::optional<std::string> kicker;
  std::optional<std::string> sub;
  std::optional<ChartSpec> chart;
  std::optional<MapPlan> map;
  std::optional<TimelinePlan> timeline;
  std::optional<Json> figures;
  std::optional<std::string> loc;
  std::vector<std::string> cast;
};

struct HostBeat {
  std::uint32_t sentence = 1;  // 1 to 200
  std::optional<std::string> pose;
  std::optional<std::string> mood;
};

struct HostPlan {
  bool on = false;
  std::optional<std::string> place;
  std::vector<HostBeat> beats;  // by sentence, one per sentence, at most 12
};

struct ScenePlan {
  std::vector<PlannedShot> shots;
  std::optional<HostPlan> host;

  // Planned: at least one shot.
  bool Planned() const { return !shots.empty(); }
};

// None when the reply holds no JSON object with a non-empty "scenes" array.
std::optional<std::vector<ScenePlan>> parse_director_reply(std::string_view reply,
                                                           const std::vector<std::string>& palette,
                                                           const BibleIds& ids);
std::optional<PlannedShot> read_planned_shot(const Json& value,
                                             const std::vector<std::string>& palette,
                                             const BibleIds& ids);
std::optional<HostPlan> read_host_plan(const Json* value);
std::optional<HostBeat> read_host_beat(const Json& value);

// The trimmed, lower-cased text when it is one of `allowed`.
std::optional<std::string> allowed_choice(const Json* value,
                                          std::span<const std::string_view> allowed);

// {"shots":[...]} with "host" when the plan has one, keys in the answer's order.
Json ScenePlanJson(const ScenePlan& plan);
Json PlannedShotJson(const PlannedShot& shot);

}  // namespace rb
