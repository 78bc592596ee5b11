// The fixed vocabulary the scene director speaks with a model: footage kinds,
// text-card templates, backdrops and entrances, chart and map kinds, route
// vehicles, the stick-figure library and the presenter's places, poses and
// moods. The system prompt writes these lists in their sent forms; the reply
// reader keeps a model's value only when it belongs to its list. The drawing
// side of the interface relies on the same names. Card icons are the chart
// pictogram icons and the chart kinds the chart reader's, so both are taken
// from there. Thread-safe: constant data.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace rb {

// A name with the words sent after it in brackets ("" for none).
struct DescribedName {
  std::string_view name;
  std::string_view description;
};

extern const std::array<std::string_view, 8> FOOTAGE_KINDS;
extern const std::array<std::string_view, 16> CARD_TEMPLATES;
extern const std::array<std::string_view, 8> CARD_BACKDROPS;
extern const std::array<std::string_view, 5> CARD_ENTRANCES;
// The words sent after each of CHART_KINDS, in its order.
extern const std::array<std::string_view, 12> CHART_KIND_DESCRIPTIONS;
extern const std::array<DescribedName, 12> MAP_KINDS;
extern const std::array<std::string_view, 4> ROUTE_VEHICLES;
extern const std::array<std::string_view, 75> FIGURE_PEOPLE;
extern const std::array<std::string_view, 11> FIGURE_ACTIONS;
// Each object with its motions joined by ", " ("" for none).
extern const std::array<DescribedName, 70> FIGURE_OBJECTS;
extern const std::array<std::string_view, 5> HOST_PLACES;
extern const std::array<std::string_view, 6> HOST_POSES;
extern const std::array<std::string_view, 5> HOST_MOODS;

// Exactly "ai-image", "stock-image" or "stock-video".
bool is_picture_kind(std::string_view kind);
// Exactly "chart", "map", "timeline" or "figures".
bool is_data_graphic(std::string_view kind);
// One of the 75 people or 70 objects, byte for byte.
bool is_drawable_figure(std::string_view name);
bool is_card_template(std::string_view name);
bool is_card_icon(std::string_view name);
bool is_map_kind(std::string_view name);

// The sent forms: names joined by ", ", described ones as "name (words)".
std::string card_templates_text();
std::string chart_kinds_text();
std::string map_kinds_text();
std::string figure_objects_text();
template <std::size_t N>
std::string joined_names(const std::array<std::string_view, N>& names) {
  std::string out;
  for (std::string_view name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

}  // namespace rb
