/*
 * Finds, loads and re-creates the stored speech fixtures. LoadRealSpeech parses a fixture's JSON,
 * has ReadRealSpeech pull out the fields, and checks that the timings fit the narration;
 * MakeRecording then turns the loaded recipe into an ffmpeg run. Failures travel as Result values,
 * so a caller gets either a complete RealSpeech or a message.
 */
#include "support/real_speech.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/ffmpeg.h"
#include "core/json.h"
#include "core/process.h"
#include "core/record_reader.h"

namespace rb::testing {
namespace {

namespace fs = std::filesystem;

fs::path RealSpeechDir() { return RB_REAL_SPEECH_DIR; }

Result<std::vector<WordTiming>> ReadTimings(const Json& fixture, std::string_view key) {
  const Json* list = JsonMember(fixture, key);
  if (list == nullptr || !list->is_array()) return Fail(fmt::format("no \"{}\" list", key));
  std::vector<WordTiming> out;
  out.reserve(list->size());
  for (const Json& entry : *list) out.push_back(TRY(Read<WordTiming>(entry)));
  return out;
}

Result<std::string> ReadText(const Json& fixture, std::string_view key) {
  const Json* text = JsonMember(fixture, key);
  if (text == nullptr || !text->is_string()) return Fail(fmt::format("no \"{}\" text", key));
  return text->get<std::string>();
}

Result<std::vector<std::string>> ReadRecipe(const Json& fixture) {
  const Json* list = JsonMember(fixture, "recipe");
  if (list == nullptr || !list->is_array()) return Fail("no \"recipe\" list");
  std::vector<std::string> out;
  for (const Json& arg : *list) {
    if (!arg.is_string()) return Fail("a recipe argument that is not text");
    out.push_back(arg.get<std::string>());
  }
  return out;
}

// Counts a run at its first non-space character, so leading, trailing and doubled spaces add
// nothing: " a  b " gives 2.
std::size_t WhiteSpaceRuns(std::string_view text) {
  std::size_t runs = 0;
  bool inside = false;
  for (const char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
    if (!space && !inside) ++runs;
    inside = !space;
  }
  return runs;
}

Result<RealSpeech> ReadRealSpeech(const Json& fixture) {
  RealSpeech speech;
  speech.narration = TRY(ReadText(fixture, "narration"));
  speech.said = TRY(ReadTimings(fixture, "said"));
  speech.transcript = TRY(ReadTimings(fixture, "transcript"));
  speech.voice = RealSpeechDir() / TRY(ReadText(fixture, "voice"));
  speech.recipe = TRY(ReadRecipe(fixture));
  return speech;
}

}  // namespace

std::vector<std::string> RealSpeechNames() {
  std::vector<std::string> names;
  std::error_code ec;
  // With ec, a folder that can't be opened yields an empty range instead of an exception, so the
  // list comes back empty.
  for (const fs::directory_entry& entry : fs::directory_iterator(RealSpeechDir(), ec)) {
    if (entry.path().extension() == ".json") names.push_back(entry.path().stem().string());
  }
  // Directory order is unspecified; sorting keeps the order of the tests stable.
  std::sort(names.begin(), names.end());
  return names;
}

Result<RealSpeech> LoadRealSpeech(std::string_view name) {
  const fs::path file = RealSpeechDir() / (std::string(name) + ".json");
  std::ifstream in(file, std::ios::binary);
  if (!in) return Fail(fmt::format("no real speech named {}", name));
  std::ostringstream text;
  text << in.rdbuf();
  const Json fixture = TRY(ParseJson(text.str()));
  Result<RealSpeech> speech = ReadRealSpeech(fixture);
  // Handled by hand, not with TRY, so that the file's path goes before the message.
  if (!speech) return Fail(fmt::format("{}: {}", file.string(), speech.error().message));
  speech->name = std::string(name);
  // The entries of said are matched to the narration's words by index, so a fixture whose counts
  // differ is refused here.
  if (speech->said.size() != WhiteSpaceRuns(speech->narration)) {
    return Fail(fmt::format("{}: {} words said for a narration of {}", file.string(),
                            speech->said.size(), WhiteSpaceRuns(speech->narration)));
  }
  return speech;
}

Result<void> MakeRecording(const RealSpeech& speech, const fs::path& out) {
  ProcessOptions options;
  options.program = fs::path(RB_RUNTIME_DIR) / "ffmpeg";
  // ffmpeg can't ask about an existing file under -nostdin, so -y is what lets a second run
  // replace the recording.
  options.args = {"-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  for (const std::string& arg : speech.recipe) {
    // A placeholder is replaced only when it is the whole argument; "{out}" inside a longer one is
    // passed on as it stands.
    if (arg == "{voice}") {
      options.args.push_back(FfmpegInputPath(speech.voice));
    } else if (arg == "{out}") {
      options.args.push_back(FfmpegInputPath(out));
    } else {
      options.args.push_back(arg);
    }
  }
  options.keep_stdout = false;
  options.stderr_tail = kFfmpegLogTail;
  const ProcessOutcome outcome = TRY(RunProcess(std::move(options)));
  if (!outcome.success()) {
    return Fail(fmt::format("ffmpeg could not make {}: {}", speech.name,
                            last_log_lines(outcome.stderr_text)));
  }
  return Ok();
}

}  // namespace rb::testing
