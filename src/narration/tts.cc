#include "narration/tts.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "core/cache_shelf.h"
#include "core/ffmpeg.h"
#include "core/files.h"
#include "core/path_locks.h"
#include "core/keychain.h"
#include "core/number_text.h"
#include "core/process.h"
#include "core/settings.h"
#include "core/text.h"
#include "narration/tts_providers.h"
#include "narration/tts_sidecar_runner.h"
#include "narration/voices/voice_commands.h"
#include "narration/word_timing.h"
#include "projects/project_store.h"
#include "writing/sentences.h"

namespace rb {
namespace {

namespace fs = std::filesystem;

// Runs share a job file when their cleaned scene ids agree, even across
// projects; each name's runs take turns so one never reads another's job.
// Kept with the program's caches.
struct JobFileTurns {
  PathLocks turns;
};

Json NarrationAudio(const std::string& path, std::uint64_t duration_ms, const std::vector<WordTiming>& words) {
  Json answer = Json::object();
  answer["path"] = path;
  answer["durationMs"] = duration_ms;
  word_timings_to_json(answer, words);
  return answer;
}

bool NonEmptyRegularFile(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}

// How long the search for the sentence the companion stopped on may take.
constexpr std::chrono::seconds kStoppedSearchTime{5};
// How long the companion may take to list its voices for the voice's name
// (it takes a twentieth of a second).
constexpr std::chrono::seconds kVoiceNameTime{1};

// The offline voice as the companion names it when it stops on a sentence
// itself: the voice picker's label of the voice asked for, or its id when
// it is no voice of the list (an online voice's id, read by a voice of its
// language) or the list cannot be had.
std::string OfflineVoiceName(const AppContext& app, const std::string& voice) {
  if (Result<std::vector<VoiceInfo>> voices = sidecar_voices(app, kVoiceNameTime)) {
    for (const VoiceInfo& listed : *voices) {
      if (listed.shortName == voice && !listed.friendly.empty()) return listed.friendly;
    }
  }
  return voice;
}

// The companion stopped before it answered (it ended on a signal, or printed
// no answer): the text is read again a sentence at a time, each in a new run
// on the same job file, into a scratch file that is removed, until one run
// stops too or kStoppedSearchTime has passed. Answers the sentence for the
// user, naming the first sentence that stopped the companion when one did.
std::string StoppedReading(const AppContext& app, const TtsRequest& request, Json job,
                           const fs::path& job_path) {
  std::vector<std::string_view> sentences;
  for (std::string_view sentence : SplitSentences(request.text)) {
    if (!IsBlank(sentence)) sentences.push_back(TrimWhiteSpace(sentence));
  }
  std::optional<std::string_view> stopped_on;
  if (sentences.size() == 1) stopped_on = sentences.front();
  Result<fs::path> out = app.folders->scratch_path(fmt::format("tts_{}_sentence.mp3", request.sceneId));
  const auto deadline = std::chrono::steady_clock::now() + kStoppedSearchTime;
  for (std::size_t i = 0; out && !stopped_on && sentences.size() > 1 && i < sentences.size(); ++i) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) break;
    job["text"] = std::string(sentences[i]);
    job["outPath"] = PathText(*out);
    if (!write_file_bytes(job_path, WriteJsonCompact(job))) break;
    const SidecarRun run = RunSidecar(app, {"--synthesize", PathText(job_path)},
                                      std::min(left, std::chrono::milliseconds(sidecar_time_limit(sentences[i]))));
    std::error_code ignored;
    fs::remove(*out, ignored);
    if (run.stopped) stopped_on = sentences[i];
    if (run.timed_out) break;
  }
  const std::string voice = fmt::format("\u201C{}\u201D", OfflineVoiceName(app, request.voice));
  if (!stopped_on) {
    return fmt::format(
        "The offline voice {} stopped while reading this text. Split it into shorter sentences or "
        "scenes, or choose another voice, and try again.",
        voice);
  }
  return fmt::format(
      "The offline voice {} stopped while reading this sentence: \u201C{}\u201D. Reword it or split it "
      "into shorter sentences, or choose another voice, and try again.",
      voice, QuotedSentence(*stopped_on));
}

Result<Json> SynthesizeWithSidecar(const AppContext& app, const TtsRequest& request) {
  const fs::path out = TRY(project_audio_path(*app.folders, request.projectId, request.sceneId, "mp3"));
  const std::string out_text = PathText(out);
  Json job = Json::object();
  job["text"] = request.text;
  job["voice"] = request.voice;
  job["rate"] = request.rate;
  job["pitch"] = request.pitch;
  job["outPath"] = out_text;
  const fs::path job_path = TRY(app.folders->scratch_path(fmt::format("tts_{}.json", request.sceneId)));

  const PathLocks::Guard turn = app.caches->Get<JobFileTurns>().turns.Lock(job_path.string());
  if (Result<void> wrote = write_file_bytes(job_path, WriteJsonCompact(job)); !wrote) {
    return Fail(fmt::format("failed to write tts request: {}", wrote.error().message));
  }
  SidecarRun run = RunSidecar(app, {"--synthesize", PathText(job_path)}, sidecar_time_limit(request.text));
  if (run.stopped) {
    // The companion's standard error stays with the sentence, for the log.
    run.answer = Fail(Error(StoppedReading(app, request, job, job_path), std::move(run.stopped_detail)));
  }
  std::error_code ignored;
  fs::remove(job_path, ignored);
  Result<Json>& answer = run.answer;
  if (!answer) return Fail(answer.error());
  // An answer of success without a file would leave the scene silent while
  // claiming a narration.
  if (!NonEmptyRegularFile(out)) return Fail("tts sidecar returned no audio");

  std::uint64_t duration_ms = 0;
  if (const auto it = answer->find("durationMs"); it != answer->end() && it->is_number_unsigned()) {
    duration_ms = it->get<std::uint64_t>();
  }
  std::vector<WordTiming> words;
  if (const auto it = answer->find("words"); it != answer->end()) words = read_sidecar_words(*it);
  return NarrationAudio(out_text, duration_ms, words);
}

Result<Json> SynthesizeWithService(const AppContext& app, const TtsRequest& request,
                                   const SpeechDispatch& dispatch) {
  std::string key;
  if (const std::optional<std::string_view> key_name = tts_key_name(request.provider)) {
    key = TRY(keychain_read(app.keys, *key_name));
  } else if (!tts_provider_keyless(request.provider)) {
    return Fail(fmt::format("unknown TTS provider: {}", request.provider));
  }
  SpeechRequest speech;
  speech.provider = request.provider;
  speech.key = std::move(key);
  speech.model = request.model;
  speech.voice = request.voice;
  speech.text = request.text;
  speech.speed = speed_from_rate(request.rate);
  speech.stability = request.stability;
  speech.similarity = request.similarity;
  speech.style = request.style;
  speech.temperature = request.temperature;
  speech.speaker_boost = request.speakerBoost;
  const SynthesizedAudio audio = TRY(dispatch(app, speech));

  const fs::path out = TRY(project_audio_path(*app.folders, request.projectId, request.sceneId, audio.extension));
  // The audio is measured before it replaces the scene's narration, so an
  // answer that is not audio never destroys the one the scene had.
  std::uint64_t duration_ms = 0;
  DocumentWriteOptions options;
  options.check = [&](const fs::path& written) -> Result<void> {
    duration_ms = TRY(audio_duration_ms(app, written));
    return Ok();
  };
  auto saved = WriteDocument(out, audio.audio, options);
  if (!saved) {
    if (saved.error().step == WriteStep::kCheck) return Fail(std::move(saved.error().error));
    return Fail(fmt::format("failed to save narration audio: {}", saved.error().error.message));
  }
  return NarrationAudio(PathText(out), duration_ms, {});
}

}  // namespace

const RecordSpec<TtsRequest>& TtsRequest::Spec() {
  static const RecordSpec<TtsRequest> spec(
      "TtsRequest", {
                        Required("projectId", &TtsRequest::projectId),
                        Required("sceneId", &TtsRequest::sceneId),
                        Defaulted("provider", &TtsRequest::provider, std::string("edge")),
                        Defaulted("model", &TtsRequest::model, std::string()),
                        Required("text", &TtsRequest::text),
                        Required("voice", &TtsRequest::voice),
                        Defaulted("rate", &TtsRequest::rate, std::string("+0%")),
                        Defaulted("pitch", &TtsRequest::pitch, std::string("+0Hz")),
                        Defaulted("stability", &TtsRequest::stability, 0.5f),
                        Defaulted("similarity", &TtsRequest::similarity, 0.75f),
                        Defaulted("style", &TtsRequest::style, 0.0f),
                        Defaulted("speakerBoost", &TtsRequest::speakerBoost, true),
                        Defaulted("temperature", &TtsRequest::temperature, 0.7f),
                    });
  return spec;
}

float speed_from_rate(std::string_view rate) {
  std::string_view text = TrimWhiteSpace(rate);
  while (text.ends_with('%')) text.remove_suffix(1);
  const std::optional<double> amount = ParsePlainDecimal(text);
  const double speed = amount && std::isfinite(*amount) ? 1 + *amount / 100 : 1.0;
  return static_cast<float>(std::clamp(speed, 0.5, 2.0));
}

Result<Json> TtsSynthesize(const AppContext& app, const TtsRequest& request, const SpeechDispatch& dispatch) {
  if (request.provider == "edge") return SynthesizeWithSidecar(app, request);
  return SynthesizeWithService(app, request, dispatch);
}

}  // namespace rb
