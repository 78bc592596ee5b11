/*
 * Keeps the lists of names as constant arrays and offers two uses of them: tests that tell whether
 * a name belongs, and texts that list the names for a prompt. The map and figure object texts are
 * built from the same arrays the tests search, so a name added there is offered and accepted
 * together. The card template text is written by hand, and the chart text pairs two arrays by
 * index, so those need matching edits in more than one place. Nothing here changes at run time.
 */
#include "story/vocabularies.h"

#include <algorithm>

#include "llm/chart.h"

namespace rb {

// The first three are the picture kinds and the last four the data graphics; "motion-graphic"
// belongs to neither. The two tests below spell the names out again, so a new kind must be added
// there by hand if it belongs to a group.
const std::array<std::string_view, 8> FOOTAGE_KINDS = {
    "ai-image", "stock-image", "stock-video", "motion-graphic",
    "chart",    "map",         "timeline",    "figures"};

// card_templates_text describes these same 16 names in its own wording. A template added only here
// would be accepted by is_card_template without being listed in that text.
const std::array<std::string_view, 16> CARD_TEMPLATES = {
    "statement", "stat", "quote",      "underline-title", "two-tone", "boxed", "framed", "rise",
    "slide",     "drop", "icon-title", "number-label",    "list",     "rank",  "flow",   "date"};

// Backdrops, entrances, route vehicles, figure actions and the host lists have no test function in
// this file; checking a name against one of them means searching the array itself.
const std::array<std::string_view, 8> CARD_BACKDROPS = {"plain", "glow",   "gradient", "grain",
                                                        "grid",  "shapes", "sweep",    "footage"};

const std::array<std::string_view, 5> CARD_ENTRANCES = {"auto", "words", "typewriter", "scramble",
                                                        "wipe"};

// In the order of CHART_KINDS.
const std::array<std::string_view, 12> CHART_KIND_DESCRIPTIONS = {
    // bar
    "compare 2-6 values side by side",
    // hbar
    "rank 3-6 items, biggest first",
    // line
    "a trend over 3 or more points in time",
    // donut
    "shares of one whole",
    // counter
    "one big number counting up",
    // progress
    "one percentage filling a ring",
    // versus
    "exactly two values head to head",
    // pictogram
    "one percentage as 100 figures filling in, or \"1 in 4\" as two whole counts, the whole at "
     "most 20 — give an \"icon\" for the figure",
    // scale
    "two sizes side by side, circles in true proportion; \"109 times Earth\" is 109 and 1",
    // split
    "one whole divided into 2-6 parts on a single bar",
    // race
    "2-6 items moving from where they stood to where they ended up — give each point a \"from\" "
     "value as well, and \"stages\": the two moments as the line names them, e.g. [\"2000\", "
     "\"2020\"]",
    // kpi
    "2-4 separate headline figures, each on its own tile",
};

// The outer pair of braces is the std::array, the inner one the plain array inside it, needed
// because the elements are braced too. The descriptions are instructions for the model: limits
// such as "2-8 countries" or "exactly two places" are only worded here, and is_map_kind looks at
// the name alone.
const std::array<DescribedName, 12> MAP_KINDS = {{
    {"focus", "zoom in on one place"},
    {"pins", "mark 2-6 places one after another"},
    {"route", "a journey from the first place to the last, through any listed between"},
    {"spread", "several countries filling one after another"},
    {"globe", "spin the globe round to one place"},
    {"shade",
     "2-8 countries coloured by a figure the line gives each — also give \"values\", one number "
     "per place in the same order, and an optional \"unit\""},
    {"dive", "turn the globe and fall down onto one place"},
    {"flows",
     "arrows from the first place out to each of the others: exports, migration, spread from a "
     "source"},
    {"arrows",
     "bold campaign arrows from the first place into each of the others: an invasion, an army's "
     "advance, a conquest"},
    {"truesize",
     "exactly two countries, the first laid over the second at its true size, for a line "
     "comparing how big they really are"},
    {"bubbles",
     "2-8 places, countries or cities, each a circle sized by a figure the line gives it — also "
     "give \"values\" as for shade, and an optional \"unit\""},
    {"distance",
     "exactly two places and the distance the line gives between them — give \"values\": [that "
     "distance] and \"unit\", e.g. \"km\" or \"miles\""},
}};

// All four names also stand in FIGURE_OBJECTS as things to draw. The lists are separate, so
// renaming a vehicle in one leaves the other as it was.
const std::array<std::string_view, 4> ROUTE_VEHICLES = {"plane", "ship", "car", "train"};

// The size is written out and must follow the names. Too many names do not compile, but too few,
// or a lost comma that joins two literals, leave an empty name at the end, and is_drawable_figure
// would then accept "".
const std::array<std::string_view, 75> FIGURE_PEOPLE = {
    "anchor",         "soldier",          "scientist",      "detective",
    "teacher",        "robot",            "builder",        "stick",
    "historian",      "explorer",         "pilot",          "doctor",
    "chef",           "farmer",           "business",       "police",
    "student",        "parent",           "shopkeeper",     "dog",
    "caveman",        "cavewoman",        "pharaoh",        "egyptian-queen",
    "egyptian-worker", "mesopotamian-king", "greek-philosopher", "hoplite",
    "legionary",      "roman-emperor",    "persian-king",   "mughal-emperor",
    "chinese-emperor", "chinese-scholar", "samurai",        "maya-noble",
    "mongol-warrior", "viking",           "knight",         "king",
    "queen",          "peasant",          "monk",           "pirate",
    "redcoat",        "gentleman",        "lady",           "ww1-soldier",
    "grey-soldier",   "modern-soldier",   "general",        "spy",
    "firefighter",    "nurse",            "astronaut",      "judge",
    "sailor",         "mechanic",         "miner",          "artist",
    "reporter",       "office-worker",    "banker",         "athlete",
    "grandfather",    "grandmother",      "child",          "woman-headscarf",
    "man-turban",     "tourist",          "villain",        "wizard",
    "hero",           "alien",            "zombie"};

// "walk" and "fall" are also motions of some objects below, so the word alone does not tell which
// list it came from.
const std::array<std::string_view, 11> FIGURE_ACTIONS = {
    "walk", "run", "jump", "fall", "sit", "point", "wave", "celebrate", "carry", "push", "argue"};

// The motions are one string, not a list: "sail, sink, fire" has to be split at ", " before a
// single motion can be compared. An empty string marks an object without motions, which
// is_drawable_figure accepts like the others.
const std::array<DescribedName, 70> FIGURE_OBJECTS = {{
    {"tank-ww2", "drive, fire"},   {"decoy-tank", "deflate"},
    {"tank-modern", "drive, fire"}, {"jeep", "drive"},
    {"army-truck", "drive"},       {"cannon", "fire"},
    {"fighter-jet", "fly"},        {"helicopter", "fly"},
    {"battleship", "sail, sink, fire"}, {"submarine", "sail, sink"},
    {"car", "drive"},              {"plane", "fly"},
    {"ship", "sail, sink"},        {"bus", "drive"},
    {"train", "drive, smoke"},     {"bicycle", "drive"},
    {"sailboat", "sail, sink"},    {"rocket", "launch"},
    {"truck", "drive"},            {"factory", "smoke, lights"},
    {"house", "smoke, lights"},    {"office-tower", "lights"},
    {"bank", ""},                  {"school", "lights"},
    {"hospital", "lights"},        {"castle", "flutter"},
    {"pyramid", ""},               {"bridge", ""},
    {"tent", "flutter"},           {"temple", ""},
    {"hut", "smoke"},              {"money-bag", "rise, fall"},
    {"coins", "pile-up, fall"},    {"cash-stack", "pile-up, fall"},
    {"chart-board", "rise, fall"}, {"briefcase", ""},
    {"credit-card", ""},           {"price-tag", "rise, fall"},
    {"gold-bars", "pile-up"},      {"phone", "glow, pulse"},
    {"laptop", "glow"},            {"light-bulb", "glow"},
    {"battery", "charge"},         {"microscope", ""},
    {"atom", "spin"},              {"satellite", "fly, spin"},
    {"tree", "fall"},              {"mountain", ""},
    {"sun", "spin, glow"},         {"cloud", "rain, pulse"},
    {"fire", "burn, smoke"},       {"waves", "pulse, rise"},
    {"volcano", "erupt, smoke"},   {"clock", "tick"},
    {"book", ""},                  {"megaphone", "pulse"},
    {"flag", "flutter, rise"},     {"newspaper", ""},
    {"scroll", ""},                {"sword", ""},
    {"explosion", "pulse"},        {"question-mark", "pulse"},
    {"exclamation", "pulse"},      {"sound-waves", "pulse"},
    {"t-rex", "walk, roar"},       {"long-neck", "walk"},
    {"triceratops", "walk, roar"}, {"pterosaur", "fly"},
    {"horse", "walk"},             {"mammoth", "walk, roar"},
}};

// These three lists are plain names without descriptions, so joined_names is the form that fits
// them: "left, right, center, corner, full".
const std::array<std::string_view, 5> HOST_PLACES = {"left", "right", "center", "corner", "full"};
const std::array<std::string_view, 6> HOST_POSES = {"idle",  "point",   "present",
                                                    "shrug", "explain", "wave"};
const std::array<std::string_view, 5> HOST_MOODS = {"neutral", "happy", "worried", "angry", "sad"};

namespace {

// Compares whole names byte by byte from the front, so "Stat" or "stat " does not match "stat". It
// takes any list of names, which lets the icons from the chart header share it with the arrays
// here.
template <typename List>
bool Holds(const List& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// N is deduced, so the 12 map kinds and the 70 objects share this code. A name with no description
// gets no brackets: "school (lights), hospital (lights)" but plain "bank". Descriptions may hold
// ", " themselves, so the finished text cannot be split back into names at the commas.
template <std::size_t N>
std::string DescribedText(const std::array<DescribedName, N>& names) {
  std::string out;
  for (const DescribedName& item : names) {
    // An empty output marks the first item; this works because the names are not empty.
    if (!out.empty()) out += ", ";
    out += item.name;
    if (!item.description.empty()) {
      out += " (";
      out += item.description;
      out += ")";
    }
  }
  return out;
}

}  // namespace

// Stays false for "motion-graphic", so a kind that fails this test is not necessarily a data
// graphic.
bool is_picture_kind(std::string_view kind) {
  return kind == "ai-image" || kind == "stock-image" || kind == "stock-video";
}

bool is_data_graphic(std::string_view kind) {
  return kind == "chart" || kind == "map" || kind == "timeline" || kind == "figures";
}

// Searches the people first, then the names of the objects. Motions are not names: "drive" is
// refused, while "fire" passes because an object bears that name.
bool is_drawable_figure(std::string_view name) {
  if (Holds(FIGURE_PEOPLE, name)) return true;
  return std::any_of(FIGURE_OBJECTS.begin(), FIGURE_OBJECTS.end(),
                     [name](const DescribedName& object) { return object.name == name; });
}

bool is_card_template(std::string_view name) { return Holds(CARD_TEMPLATES, name); }
// The icons come from llm/chart.h, so changing that list changes which card icons are accepted
// here.
bool is_card_icon(std::string_view name) { return Holds(PICTOGRAM_ICONS, name); }
bool is_map_kind(std::string_view name) {
  return std::any_of(MAP_KINDS.begin(), MAP_KINDS.end(),
                     [name](const DescribedName& kind) { return kind.name == name; });
}

// Written out rather than built by DescribedText because rise, slide and drop share one
// description, which a name-by-name list could not express. The notes on "icon" and "items" tell
// the model which extra fields a template needs, so they must agree with what the reply reader
// looks for.
std::string card_templates_text() {
  return "statement (one bold line), stat (a number or a very short claim), quote (words someone "
         "said), underline-title (a title or chapter heading), two-tone (a line in two halves, "
         "the second in the accent colour), boxed (text on a solid colour banner), framed (text "
         "locked inside an outline frame), rise, slide, drop (plain text rising up, sliding in, "
         "or dropping down), icon-title (a large icon above a short title — give an \"icon\"), "
         "number-label (a figure the line itself speaks, counting up, then what it counts: \"400 "
         "ships waiting\"), list (2-4 short points appearing in turn — give \"items\"), rank (a "
         "countdown place the line says, then its title: \"#3 The Suez Canal\"), flow (2-4 steps "
         "joined by arrows, a cause and its effects or a process — give \"items\"), date (a date "
         "the line says, stamped: \"March 23, 2021\")";
}

// Pairs the two arrays by index while the loop runs to the size of CHART_KINDS. A kind added there
// without a description in the same position would shift the wording of those after it, or read
// past the end of the 12 descriptions. Brackets are written without a check since no description
// is empty; the first item reads "bar (compare 2-6 values side by side)".
std::string chart_kinds_text() {
  std::string out;
  for (std::size_t i = 0; i < CHART_KINDS.size(); ++i) {
    if (i > 0) out += ", ";
    out += CHART_KINDS[i];
    out += " (";
    out += CHART_KIND_DESCRIPTIONS[i];
    out += ")";
  }
  return out;
}
// Builds a new string at each call, in the order of the array; reordering MAP_KINDS changes the
// prompt text but not what is_map_kind accepts.
std::string map_kinds_text() { return DescribedText(MAP_KINDS); }
std::string figure_objects_text() { return DescribedText(FIGURE_OBJECTS); }

}  // namespace rb
