/*
 * Asks a chat model for new visuals for a list of shots and turns its reply into one answer entry
 * per shot. The system message carries the editor's brief and the story bible; the user message
 * carries the cast, the rules and a numbered list of shots. The reply is matched to the request
 * purely by position, so a shot without a usable visual becomes null and does not shift its
 * neighbours. The bible's location ids serve twice, to decide whether a place is asked for and to
 * check the place that comes back.
 */
#include "llm/revise_shots.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/text.h"
#include "llm/attempts.h"
#include "llm/prompt_blocks.h"
#include "llm/reply.h"

namespace rb {
namespace {

// The reply limit grows with the number of shots up to a ceiling: 4 shots give 90 * 4 + 512 = 872
// tokens, and from 173 shots on the limit stays at 16000.
constexpr std::uint64_t kTokensPerShot = 90;
constexpr std::uint64_t kTokenBase = 512;
constexpr std::uint64_t kTokenCeiling = 16000;

// Writes three lines per shot, numbered from 1. With nothing to avoid, the "already shown" line is
// still written, with an empty list.
std::string ItemLines(const ReviseRequest& request) {
  std::string lines;
  for (std::size_t i = 0; i < request.items.size(); ++i) {
    const ReviseItem& item = request.items[i];
    std::string avoid;
    for (const std::string& shown : item.avoid) {
      if (!avoid.empty()) avoid += "; ";
      avoid += fmt::format("\"{}\"", TrimWhiteSpace(shown));
    }
    // The wording depends on the footage type, because ReadShots later treats a stock visual as a
    // search query and shortens it.
    const std::string_view visual =
        is_stock_footage(item.footage)
            ? STOCK_QUERY_INSTRUCTION
            : std::string_view(
                  "one vivid sentence under 25 words: subject, setting, action, "
                  "camera angle, light");
    // The break goes before each item but the first, so the list ends without one and the caller
    // chooses the spacing after it.
    if (i > 0) lines += '\n';
    lines += fmt::format("{}. footage {}; the line: \"{}\"; on screen during: \"{}\"\n", i + 1,
                         item.footage, TrimWhiteSpace(item.narration), TrimWhiteSpace(item.words));
    lines += fmt::format("   already shown, do NOT repeat: {}\n", avoid);
    lines += fmt::format("   visual: {}", visual);
  }
  return lines;
}

// Gives none if the value has no "shots" array; otherwise the result has exactly one entry per
// requested item. Surplus shots are ignored and missing ones are filled with null at the end.
std::optional<Json> ReadShots(const Json& value, const ReviseRequest& request,
                              const std::vector<std::string>& location_ids) {
  if (!value.is_object()) return std::nullopt;
  auto shots = value.find("shots");
  if (shots == value.end() || !shots->is_array()) return std::nullopt;
  const std::size_t n = request.items.size();
  Json answer = Json::array();
  for (const Json& shot : *shots) {
    if (answer.size() == n) break;
    std::optional<std::string> visual;
    std::optional<std::string> place;
    if (shot.is_object()) {
      if (auto it = shot.find("visual"); it != shot.end()) visual = json_string_value(*it);
      if (auto it = shot.find("loc"); it != shot.end()) place = json_string_value(*it);
    }
    if (!visual) {
      answer.push_back(nullptr);
      continue;
    }
    // Every shot handled so far added one entry, null included, so the answer's size is the index
    // of the current item.
    const ReviseItem& item = request.items[answer.size()];
    Json entry = Json::object();
    entry["visualPrompt"] = is_stock_footage(item.footage) ? tidy_stock_query(*visual) : *visual;
    // A place is kept only if it equals one of the bible's location ids. An invented one is left
    // out, while the visual beside it is still used.
    if (place &&
        std::find(location_ids.begin(), location_ids.end(), *place) != location_ids.end()) {
      entry["loc"] = *place;
    }
    answer.push_back(std::move(entry));
  }
  while (answer.size() < n) answer.push_back(nullptr);
  return answer;
}

}  // namespace

const RecordSpec<ReviseItem>& ReviseItem::Spec() {
  static const RecordSpec<ReviseItem> spec("ReviseItem",
                                           {
                                               Required("footage", &ReviseItem::footage),
                                               Required("words", &ReviseItem::words),
                                               Required("narration", &ReviseItem::narration),
                                               Required("avoid", &ReviseItem::avoid),
                                           });
  return spec;
}

const RecordSpec<ReviseRequest>& ReviseRequest::Spec() {
  static const RecordSpec<ReviseRequest> spec(
      "ReviseRequest", {
                           Required("provider", &ReviseRequest::provider),
                           Required("model", &ReviseRequest::model),
                           Defaulted("imageStyle", &ReviseRequest::imageStyle, std::string()),
                           Defaulted("bible", &ReviseRequest::bible),
                           Defaulted("cast", &ReviseRequest::cast),
                           Required("items", &ReviseRequest::items),
                       });
  return spec;
}

std::string ReviseSystemMessage(const ReviseRequest& request) {
  std::string system(SHOT_EDITOR_BRIEF);
  // A bible that is present but empty still adds the heading; only an absent one leaves it out.
  if (request.bible) system += "\n\nSTORY BIBLE:\n" + *request.bible;
  return system;
}

std::string ReviseUserMessage(const ReviseRequest& request) {
  const BibleIds ids = bible_cast_and_places(request.bible);
  const std::string_view style = TrimWhiteSpace(request.imageStyle);
  const std::string look =
      style.empty() ? std::string()
                    : fmt::format(" The video's look is \"{}\"; never name a style.", style);
  // With no location ids to choose from, the reply format does not mention "loc" at all.
  const std::string place = ids.location_ids.empty() ? std::string() : ", \"loc\"?: string";
  std::string user = recurring_characters_block(request.cast);
  user +=
      "These shots show a picture the video already shows elsewhere. Give each a NEW visual for "
      "the same words: a different subject, moment, detail or framing that still fits the line "
      "and the story. ";
  user += VOICE_OVER_RULE;
  user += look;
  user += "\n\n";
  user += ItemLines(request);
  user += "\n\n";
  // Doubled braces are fmt's escape for literal ones; the two single pairs take the shot count and
  // the optional "loc" part.
  user += fmt::format(
      "Return ONLY JSON with exactly {} shots in order: {{\"shots\": [{{\"visual\": string{}}}]}}",
      request.items.size(), place);
  return user;
}

Result<Json> llm_revise_shots(ChatClient& client, const ReviseRequest& request) {
  const std::size_t n = request.items.size();
  // With no shots there is nothing to ask, so no request is made.
  if (n == 0) return Json::array();
  const BibleIds ids = bible_cast_and_places(request.bible);
  const WritingCall call{request.provider,
                         request.model,
                         ReviseSystemMessage(request),
                         ReviseUserMessage(request),
                         0.8f,
                         0.5f,
                         static_cast<std::uint32_t>(std::min<std::uint64_t>(
                             kTokensPerShot * n + kTokenBase, kTokenCeiling))};
  const std::function<std::optional<Json>(const Json&)> read = [&](const Json& value) {
    return ReadShots(value, request, ids.location_ids);
  };
  auto shots = RunWritingAttempts<Json>(client, call, read);
  if (!shots) return Fail(shots.error().message);
  if (*shots) return std::move(**shots);
  // Attempts that end without a failure but also without a readable reply give a null for every
  // shot, so the answer still lines up with the items.
  return Json(std::vector<Json>(n, nullptr));
}

}  // namespace rb
