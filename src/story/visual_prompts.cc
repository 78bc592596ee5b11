/*
 * Turns narration lines into pairs of narration and visual by working through a queue of index
 * ranges. generate_visuals drops blank lines, cuts the rest into ranges and sends them one after
 * another, with one system message shared by them all and a user message built for each range.
 * Ranges and results both index the same list of kept lines, so a range can be split and asked
 * again without disturbing its neighbours. A final or unreachable failure ends the run; other
 * failures put smaller ranges back at the front of the queue.
 */
#include "story/visual_prompts.h"

#include <algorithm>
#include <deque>

#include <fmt/format.h>

#include "core/text.h"
#include "llm/attempts.h"
#include "llm/chart.h"
#include "llm/prompt_blocks.h"
#include "llm/reply.h"
#include "story/director_prompt.h"

namespace rb {
namespace {

// Sets the first cut only: 45 kept lines give the ranges (0, 20), (20, 20) and (40, 5), and
// failures later make smaller ones.
constexpr std::size_t kBatchLines = 20;

// A mode that is neither stock footage nor "motion-graphic" falls through to the picture rule, so
// an unknown mode gets a prompt for pictures and no error.
std::string VisualRule(std::string_view mode) {
  if (is_stock_footage(mode)) return fmt::format("Each visual must be {}.", STOCK_QUERY_INSTRUCTION);
  if (mode == "motion-graphic") return fmt::format("Each visual must be {}.", CARD_TEXT_RULE);
  return fmt::format(
      "Each visual must be a vivid, concrete description of the shot (subject, setting, action, "
      "camera angle, lighting, mood) in one sentence. Do NOT name an art style — style is applied "
      "later. {} Keep palette and lighting consistent across shots, and a recurring character's "
      "look consistent wherever they do appear. No on-image text.",
      VOICE_OVER_RULE);
}

std::string Joined(const std::vector<std::string>& lines, std::size_t from, std::size_t to,
                   bool numbered) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out += numbered ? fmt::format("{}. {}", i + 1, lines[i]) : lines[i];
  }
  return out;
}

}  // namespace

// The static is built at the first call and shared from then on; C++ makes that first build safe
// between threads. Only cast and bible may be left out of a request.
const RecordSpec<GenerateVisualsRequest>& GenerateVisualsRequest::Spec() {
  static const RecordSpec<GenerateVisualsRequest> spec("GenerateVisualsRequest", {
      Required("provider", &GenerateVisualsRequest::provider),
      Required("model", &GenerateVisualsRequest::model),
      Required("sourceMode", &GenerateVisualsRequest::sourceMode),
      Required("narrations", &GenerateVisualsRequest::narrations),
      Defaulted("cast", &GenerateVisualsRequest::cast),
      Defaulted("bible", &GenerateVisualsRequest::bible),
  });
  return spec;
}

// REQUIRES: start + count is at most lines.size(), as Joined does not check its range. The count
// is stated twice in the text because the reply is matched to the lines by position alone.
std::string visuals_user_message(const GenerateVisualsRequest& request,
                                 const std::vector<std::string>& lines, std::size_t start,
                                 std::size_t count) {
  // Only "ai-image" sends the cast; in other modes the block is empty and adds nothing to the
  // message.
  const std::string cast =
      request.sourceMode == "ai-image" ? recurring_characters_block(request.cast) : std::string();
  std::string continuity;
  if (start > 0) {
    continuity = fmt::format(
        "For continuity only — the narration just before this batch (do NOT return visuals for "
        "these):\n{}\n\n",
        Joined(lines, start >= 3 ? start - 3 : 0, start, false));
  }
  return fmt::format(
      "{}{}Narration lines {}-{} of the script, in order:\n{}\n\nFor EACH of these {} lines, in the "
      "same order, produce one visual. {}\n\nReturn ONLY JSON with exactly {} items in order: "
      "{{\"visuals\": [string, ...]}}",
      cast, continuity, start + 1, start + count, Joined(lines, start, start + count, true), count,
      VisualRule(request.sourceMode), count);
}

std::string visuals_system_message(const GenerateVisualsRequest& request) {
  std::string out =
      "You are a visual director storyboarding a long-form narrated video. For each numbered "
      "narration line you produce exactly ONE visual for that shot. You never rewrite, summarise "
      "or comment on the narration: you only decide what the viewer sees. Keep palette and "
      "lighting consistent so the shots read as one piece, keep a recurring character's look the "
      "same wherever they appear, and put no person on screen that the line does not call for. "
      "Light every picture so its subject is clearly visible: daylight, bright interiors, golden "
      "hour and well-lit rooms by default; night, candlelight, dim or low-key light only when the "
      "line is about darkness or the video's look is a dark one, and even then keep the subject "
      "lit. Use only standard ASCII characters.";
  if (request.bible) {
    // A bible of white space alone counts as none, which keeps its heading from standing over
    // nothing.
    const std::string_view bible = TrimWhiteSpace(*request.bible);
    if (!bible.empty()) {
      out +=
          "\n\nSTORY BIBLE — the whole video: keep each place looking the same wherever it "
          "appears, and each stretch of the story to its mood.\n";
      out += bible;
    }
  }
  return out;
}

Result<Json> generate_visuals(const AppContext& app, ChatClient& client,
                              const GenerateVisualsRequest& request) {
  std::vector<std::string> lines;
  // Blank narrations get no entry in the answer, so it can be shorter than request.narrations, and
  // a caller cannot pair the two by index.
  for (const std::string& narration : request.narrations) {
    const std::string_view trimmed = TrimWhiteSpace(narration);
    if (!trimmed.empty()) lines.emplace_back(trimmed);
  }
  if (lines.empty()) return Json::array();
  // A provider or key that cannot work fails before any call, rather than
  // failing every batch down to single lines and answering the narrations.
  TRY(resolve_chat_endpoint(app, request.provider));

  // Sized in full beforehand because replies are written by index.
  std::vector<std::string> results(lines.size());
  std::deque<std::pair<std::size_t, std::size_t>> queue;
  for (std::size_t start = 0; start < lines.size(); start += kBatchLines) {
    queue.emplace_back(start, std::min(kBatchLines, lines.size() - start));
  }
  const std::string system = visuals_system_message(request);
  const bool stock = is_stock_footage(request.sourceMode);
  while (!queue.empty()) {
    // The pair is copied, not referenced, since pop_front destroys the element.
    const auto [start, count] = queue.front();
    queue.pop_front();
    WritingCall call;
    call.provider = request.provider;
    call.model = request.model;
    call.system = system;
    call.user = visuals_user_message(request, lines, start, count);
    call.first_temperature = 0.7F;
    call.later_temperature = 0.4F;
    call.max_tokens = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(120 * static_cast<std::uint64_t>(count) + 512, 16000));
    // A reply that holds no object, no "visuals" array or no usable strings reads as nothing. A
    // list of the wrong length still passes and is dealt with below.
    const std::function<std::optional<std::vector<std::string>>(std::string_view)> read =
        [](std::string_view text) -> std::optional<std::vector<std::string>> {
      Result<Json> value = ParseJson(extract_json_object(text));
      if (!value || !value->is_object()) return std::nullopt;
      const auto visuals = value->find("visuals");
      if (visuals == value->end() || !visuals->is_array()) return std::nullopt;
      std::vector<std::string> texts = json_string_list(*visuals);
      if (texts.empty()) return std::nullopt;
      return texts;
    };
    auto outcome = RunChatAttempts<std::vector<std::string>>(
        client, call, AttemptRules{.stop_on_too_large = false, .stop_on_unreachable = true, .stop_on_cut_off = false}, nullptr, read);
    // The visuals already gathered are dropped here: the caller gets the error, not a partial
    // answer.
    if (!outcome && (outcome.error().final || outcome.error().unreachable)) {
      return Fail(outcome.error().message);
    }
    if (outcome && *outcome) {
      std::vector<std::string>& visuals = **outcome;
      // A short reply is not asked again: with 18 visuals for 20 lines, the last two keep their
      // narration. Visuals beyond count are ignored.
      for (std::size_t i = 0; i < count; ++i) {
        if (i >= visuals.size()) {
          results[start + i] = lines[start + i];
        } else {
          results[start + i] = stock ? tidy_stock_query(visuals[i]) : std::move(visuals[i]);
        }
      }
      continue;
    }
    // Both halves hold at least one line and fewer than count, so the splitting ends. The second
    // half is pushed first to leave the first in front, keeping the calls in script order: (0, 5)
    // becomes (0, 2), then (2, 3).
    if (count > 1) {
      const std::size_t half = count / 2;
      queue.emplace_front(start + half, count - half);
      queue.emplace_front(start, half);
    } else {
      results[start] = lines[start];
    }
  }
  Json answer = Json::array();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    answer.push_back(Json{{"narration", lines[i]}, {"visualPrompt", results[i]}});
  }
  return answer;
}

}  // namespace rb
