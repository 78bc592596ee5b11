/*
 * Turns one batch of scenes into a chat call and its reply into plans or an error. The user
 * message joins the story position, the shots already on screen, the scenes to plan, those that
 * follow, and a JSON shape fitted to the request. The reply is parsed against the same palette and
 * bible ids that shaped the message. The helpers at the end produce the context lines that callers
 * feed into the next batch, and scene numbers in the text are one above the indexes.
 */
#include "story/director_batch.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/number_text.h"
#include "core/text.h"
#include "core/util.h"
#include "llm/chart.h"
#include "story/director_prompt.h"

namespace rb {
namespace {

// Rejoins words with single spaces, so line breaks in the source text vanish. The mark appears
// only when something was cut: with a count of 40, a text of 41 words gets it and one of 40 does
// not.
std::string FirstWords(std::string_view text, std::size_t count, bool mark_more) {
  const std::vector<std::string_view> words = split_words(text);
  std::string out;
  for (std::size_t i = 0; i < words.size() && i < count; ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  if (mark_more && words.size() > count) out += " ...";
  return out;
}

std::string SceneLine(std::size_t index, const DirectSceneInput& scene) {
  // Brings the limits into a usable range: at least one shot, and a minimum no higher than the
  // maximum. A minimum of 2 and maximum of 4 print "2-4"; 5 and 3 print "3"; 0 and 0 print "1". A
  // duration of 4500 ms prints as 4.5s.
  const std::uint32_t most = std::max<std::uint32_t>(scene.maxShots, 1);
  const std::uint32_t fewest = scene.minShots == 0 ? 1 : std::min(scene.minShots, most);
  const std::string count = fewest == most ? fmt::format("{}", most) : fmt::format("{}-{}", fewest, most);
  const std::string editor = scene.note ? ", editor: " + *scene.note : std::string();
  return fmt::format("{}. [{}s, needs {} shots{}] {}", index + 1,
                     FixedText(static_cast<double>(scene.durationMs) / 1000.0, 1), count, editor,
                     numbered_narration(scene.narration, scene.wordMs));
}

// Retry batches can skip scenes, and a range would then name scenes that are not asked for.
// Indexes 3, 4, 5 give "Scenes 4-6", while 3 and 7 give "Scenes 4, 8".
std::string BatchLabel(const DirectorBatch& batch) {
  if (batch.empty()) return "Scenes 1-1";
  bool consecutive = true;
  for (std::size_t i = 1; i < batch.size(); ++i) {
    if (batch[i].first != batch[i - 1].first + 1) consecutive = false;
  }
  if (consecutive) return fmt::format("Scenes {}-{}", batch.front().first + 1, batch.back().first + 1);
  std::string numbers;
  for (const auto& [index, scene] : batch) {
    if (!numbers.empty()) numbers += ", ";
    numbers += fmt::format("{}", index + 1);
  }
  return "Scenes " + numbers;
}

}  // namespace

Json DirectorStats::ToJson() const {
  return Json{{"calls", tally.calls},   {"usage", tally.UsageJson()}, {"batch", batch},
              {"parallel", parallel},   {"retried", retried},          {"tier", tier}};
}

std::string director_user_message(const DirectRequest& request, const DirectorBatch& batch,
                                  const BibleIds& ids, const BatchContext& context) {
  std::string where;
  // Each optional block ends with its own blank line, so an absent one leaves no gap in the
  // message.
  if (context.where) where = fmt::format("Where we are in the story: {}\n\n", *context.where);
  std::string before;
  if (!context.before.empty()) {
    before = fmt::format(
        "Just before these scenes, already on screen (continue from it; do not repeat it):\n{}\n\n",
        JoinSkippingLeadingEmpty(context.before, "\n"));
  }
  std::string after;
  if (!context.after.empty()) {
    after = fmt::format("Coming up next — context only, do NOT plan these:\n{}\n\n",
                        JoinSkippingLeadingEmpty(context.after, "\n"));
  }
  std::vector<std::string> lines;
  for (const auto& [index, scene] : batch) lines.push_back(SceneLine(index, *scene));

  const std::vector<std::string>& palette = request.palette;
  std::string card_keys;
  // Keys are offered only when the palette or the bible can make use of them, which keeps the
  // model from filling fields that do not apply.
  if (HoldsText(palette, "motion-graphic")) {
    card_keys =
        ", \"template\": string, \"icon\"?: string, \"emphasis\"?: string, \"backdrop\"?: string, "
        "\"entrance\"?: string, \"items\"?: [string], \"kicker\"?: string, \"sub\"?: string";
  }
  std::string graphic_keys;
  for (const std::string_view kind : {"chart", "map", "timeline", "figures"}) {
    if (HoldsText(palette, kind)) graphic_keys += fmt::format(", \"{}\"?: object", kind);
  }
  std::string bible_keys;
  if (!ids.location_ids.empty()) bible_keys += ", \"loc\"?: string";
  if (!ids.character_ids.empty()) bible_keys += ", \"cast\"?: [string]";
  std::string host_keys;
  if (request.host) {
    host_keys =
        ", \"host\": {\"on\": boolean, \"place\"?: string, \"beats\"?: [{\"s\": number, \"pose\"?: "
        "string, \"mood\"?: string}]}";
  }
  // Doubled braces are fmt's escape for literal ones. The card, graphic and bible keys land inside
  // each shot, while the host keys follow the closed shots array and so belong to the scene.
  // Changing the order of the placeholders means changing the argument order too.
  return fmt::format(
      "{}{}{}{}, each with the time it runs for and the shots it needs:\n{}\n\nFor EACH of these "
      "{} scenes, in the same order, return its shots.\n\nReturn ONLY JSON with exactly {} scenes "
      "in order:\n{{\"scenes\": [{{\"shots\": [{{\"from\": number, \"footage\": string, \"visual\": "
      "string{}{}{}}}]{}}}]}}",
      where, before, after, BatchLabel(batch), JoinSkippingLeadingEmpty(lines, "\n"),
      batch.size(), batch.size(), card_keys, graphic_keys, bible_keys, host_keys);
}

std::expected<std::vector<ScenePlan>, DirectorBatchError> director_batch_prompt(
    ChatClient& client, const DirectRequest& request, const DirectorBatch& batch,
    const BibleIds& ids, const BatchContext& context, DirectorStats& stats,
    const CancelToken& stop) {
  WritingCall call;
  call.provider = request.provider;
  call.model = request.model;
  call.system = director_system_prompt(request, ids.location_ids.size(), ids.character_ids.size());
  call.user = director_user_message(request, batch, ids, context);
  call.first_temperature = 0.8F;
  call.later_temperature = 0.4F;
  // Room for the reply grows with the batch up to a ceiling: 5 scenes get 4012 tokens, 22 get
  // 15912, and from 23 on it is 16000.
  call.max_tokens = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(700 * static_cast<std::uint64_t>(batch.size()) + 512, 16000));

  // Captures by reference, which holds because the attempts finish before this function returns.
  // An empty optional marks a reply that could not be read.
  const std::function<std::optional<std::vector<ScenePlan>>(std::string_view)> read =
      [&request, &ids](std::string_view text) {
        return parse_director_reply(text, request.palette, ids);
      };
  const AttemptRules rules{.stop_on_too_large = true, .stop_on_unreachable = true,
                           .stop_on_cut_off = false};
  auto outcome = RunChatAttempts<std::vector<ScenePlan>>(client, call, rules, &stats.tally, read, stop);
  if (!outcome) {
    const ChatError& error = outcome.error();
    // An unreachable service or a stopped run is made final here, because splitting the batch
    // would not help. Other errors keep their own flag, and callers may halve on those that are
    // not final.
    return std::unexpected(DirectorBatchError{
        error.message, error.final || error.unreachable || stop.IsCancelled()});
  }
  // Success of the attempts does not mean there are plans: the inner optional is empty when no
  // reply could be read. That case is reported as not final, so a smaller batch can still be
  // tried.
  if (*outcome) return std::move(**outcome);
  const std::size_t first = batch.empty() ? 1 : batch.front().first + 1;
  const std::size_t last = batch.empty() ? 1 : batch.back().first + 1;
  return std::unexpected(
      DirectorBatchError{fmt::format("The director could not plan scenes {}-{}", first, last), false});
}

// Index 3 with footage "map" and place "L2" starts "- scene 4 [map @L2]". The visual is cut at 20
// words without a mark.
std::string shot_context_line(std::size_t scene_index, const PlannedShot& shot) {
  const std::string at = shot.loc ? " @" + *shot.loc : std::string();
  return fmt::format("- scene {} [{}{}] {}", scene_index + 1, shot.footage, at,
                     FirstWords(shot.visual, 20, false));
}

std::vector<std::string> shots_on_screen_before(
    const std::vector<std::pair<std::size_t, const ScenePlan*>>& plans) {
  std::vector<std::string> lines;
  for (const auto& [index, plan] : plans) {
    for (const PlannedShot& shot : plan->shots) lines.push_back(shot_context_line(index, shot));
  }
  // Keeps the newest three shots, not scenes: after scenes with 2 and 3 shots, all three lines
  // come from the second. Plans must therefore arrive in scene order.
  if (lines.size() > 3) lines.erase(lines.begin(), lines.end() - 3);
  return lines;
}

// `skip` is the index of the first scene to show, so 5 with a take of 2 gives lines numbered 6 and
// 7. At or past the end the result is empty, and the message then has no upcoming block.
std::vector<std::string> scenes_coming_next(const std::vector<DirectSceneInput>& scenes,
                                            std::size_t skip, std::size_t take) {
  std::vector<std::string> lines;
  for (std::size_t i = skip; i < scenes.size() && i < skip + take; ++i) {
    lines.push_back(fmt::format("{}. {}", i + 1, FirstWords(scenes[i].narration, 40, true)));
  }
  return lines;
}

}  // namespace rb
