#include "narration/transcription.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <memory>
#include <limits>

#include "core/cache_shelf.h"
#include "core/clock.h"
#include "core/ffmpeg.h"
#include "core/files.h"
#include "core/http.h"
#include "core/keychain.h"
#include "core/log.h"
#include "core/number_text.h"
#include "core/pool.h"
#include "core/process.h"
#include "core/record_reader.h"
#include "core/retry.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/util.h"
#include "narration/voice_measure.h"
#include "narration/word_alignment.h"
#include "narration/word_timing.h"

namespace fs = std::filesystem;

namespace rb {
namespace {

constexpr std::uint64_t kShortRecordingMs = 720000;
constexpr std::uint64_t kPartTargetMs = 480000;
constexpr std::uint64_t kCutReachMs = 120000;
constexpr std::uint64_t kCutAfterStartMs = 1000;
constexpr std::uint64_t kSplitPauseMs = 600;
constexpr std::size_t kBodyExcerptChars = 300;
constexpr std::chrono::seconds kTranscribeTimeout{900};
constexpr std::chrono::seconds kAlignTimeout{120};
// How far past the recording's end a word time is taken back to the end.
constexpr std::uint64_t kPastTheEndMs = 5000;
// The latest word time taken when the recording cannot be measured: a day.
constexpr std::uint64_t kLongestRecordingMs = 24 * 3600 * 1000;
constexpr std::string_view kWhisperLog = "reelbinder_lib::commands::whisper";

const std::vector<std::string> kUploadFormat = {"-ac",  "1",          "-ar",  "16000",
                                                "-c:a", "libmp3lame", "-b:a", "32k"};

// The last stamp handed out, kept with the program's caches.
struct ScratchStamps {
  std::atomic<std::uint64_t> last{0};
};

// Stamps for temporary file names: the clock's milliseconds, but never one
// handed out before, so two calls in one millisecond never share a file.
std::uint64_t NextStamp(const AppContext& app) {
  std::atomic<std::uint64_t>& last = app.caches->Get<ScratchStamps>().last;
  const std::uint64_t now = app.clock->UnixMs();
  std::uint64_t seen = last.load();
  std::uint64_t next = 0;
  do {
    next = std::max(now, seen + 1);
  } while (!last.compare_exchange_weak(seen, next));
  return next;
}

// An audio file opened once for the upload. The request reads it through
// /proc/self/fd, so every attempt sends the same file from its first byte and
// the path is never looked up again.
class AudioFile {
 public:
  static Result<AudioFile> Open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Fail(fmt::format("failed to read audio {}: {}", path, OsErrorText(errno)));
    AudioFile file(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
      return Fail(fmt::format("failed to read audio {}: {}", path, OsErrorText(errno)));
    }
    if (S_ISDIR(info.st_mode)) {
      return Fail(fmt::format("failed to read audio {}: {}", path, OsErrorText(EISDIR)));
    }
    if (!S_ISREG(info.st_mode)) {
      return Fail(fmt::format("failed to read audio {}: not a regular file", path));
    }
    return file;
  }
  AudioFile(AudioFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  AudioFile& operator=(AudioFile&&) = delete;
  ~AudioFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  fs::path ProcPath() const { return fmt::format("/proc/self/fd/{}", fd_); }

 private:
  explicit AudioFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

std::uint64_t SecondsToMs(double seconds) {
  return RoundHalfAway<std::uint64_t>(std::max(seconds, 0.0) * 1000.0);
}

// A word's start and end in milliseconds: a missing or non-number start is
// 0, a missing or non-number end is the start.
std::optional<WordTiming> ReadWord(const Json& value, std::string_view text_key) {
  if (!value.is_object()) return std::nullopt;
  auto text = value.find(std::string(text_key));
  if (text == value.end() || !text->is_string()) return std::nullopt;
  const std::string_view word = TrimWhiteSpace(text->get_ref<const std::string&>());
  if (word.empty()) return std::nullopt;
  double start = 0;
  if (auto it = value.find("start"); it != value.end() && it->is_number())
    start = it->get<double>();
  double end = start;
  if (auto it = value.find("end"); it != value.end() && it->is_number()) end = it->get<double>();
  return WordTiming{std::string(word), SecondsToMs(start), SecondsToMs(end)};
}

std::string TrimmedText(const Json& value) {
  return std::string(TrimWhiteSpace(value.get_ref<const std::string&>()));
}

Transcription ReadDeepgramAnswer(const Json& answer) {
  Transcription out;
  const Json* alternative = transcript_pointer(answer);
  if (alternative == nullptr || !alternative->is_object()) return out;
  if (auto text = alternative->find("transcript");
      text != alternative->end() && text->is_string()) {
    out.text = TrimmedText(*text);
  }
  if (auto words = alternative->find("words"); words != alternative->end() && words->is_array()) {
    for (const Json& word : *words) {
      if (auto read = read_deepgram_word(word)) out.words.push_back(*std::move(read));
    }
  }
  return out;
}

Transcription ReadWhisperAnswer(const Json& answer) {
  Transcription out;
  if (!answer.is_object()) return out;
  const auto segments = answer.find("segments");
  const bool have_segments = segments != answer.end() && segments->is_array();
  if (auto text = answer.find("text"); text != answer.end() && text->is_string()) {
    out.text = TrimmedText(*text);
  } else if (have_segments) {
    for (const Json& segment : *segments) {
      if (!segment.is_object()) continue;
      auto part = segment.find("text");
      if (part == segment.end() || !part->is_string()) continue;
      const std::string trimmed = TrimmedText(*part);
      if (trimmed.empty()) continue;
      if (!out.text.empty()) out.text += ' ';
      out.text += trimmed;
    }
  }
  if (auto words = answer.find("words"); words != answer.end() && words->is_array()) {
    read_whisper_words(*words, out.words);
  }
  if (out.words.empty() && have_segments) {
    for (const Json& segment : *segments) {
      if (!segment.is_object()) continue;
      if (auto words = segment.find("words"); words != segment.end() && words->is_array()) {
        read_whisper_words(*words, out.words);
      }
    }
  }
  return out;
}

HttpRequest BuildRequest(const AppContext& app, const TranscriptionProvider& row,
                         const std::string& key, const AudioFile& audio,
                         const std::optional<std::string>& language) {
  const std::string url = app.bases.Url(row.service, row.path);
  if (row.deepgram) {
    std::string query =
        fmt::format("?model={}&smart_format=true&punctuate=true", form_urlencode(row.model));
    query += language ? "&language=" + form_urlencode(*language) : "&detect_language=true";
    HttpRequest request;
    request.method = "POST";
    request.url = url + query;
    request.headers.emplace_back("Authorization", "Token " + key);
    request.headers.emplace_back("Content-Type", "audio/mpeg");
    request.body_file = audio.ProcPath();
    return request;
  }
  MultipartPart file = MultipartPart::File("file", audio.ProcPath(), "audio/mpeg");
  file.filename = "audio.mp3";
  std::vector<MultipartPart> parts = {std::move(file), MultipartPart::Field("model", row.model),
                                      MultipartPart::Field("response_format", "verbose_json"),
                                      MultipartPart::Field("timestamp_granularities[]", "word")};
  if (language) parts.push_back(MultipartPart::Field("language", *language));
  return HttpRequest::PostMultipart(url, std::move(parts))
      .WithHeader("Authorization", "Bearer " + key);
}

std::optional<std::string> TrimmedLanguage(const std::optional<std::string>& language) {
  if (!language) return std::nullopt;
  const std::string_view trimmed = TrimWhiteSpace(*language);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Result<std::string> ReadKey(const AppContext& app, const TranscriptionProvider& row) {
  return keychain_read(app.keys, row.key_name);
}

struct WhisperAlignRequest {
  std::string provider;
  std::string audioPath;
  std::string narration;
  static const RecordSpec<WhisperAlignRequest>& Spec() {
    static const RecordSpec<WhisperAlignRequest> spec(
        "WhisperAlignRequest", {
                                   Required("provider", &WhisperAlignRequest::provider),
                                   Required("audioPath", &WhisperAlignRequest::audioPath),
                                   Required("narration", &WhisperAlignRequest::narration),
                               });
    return spec;
  }
};

// What a command refuses a transcript with whose times lie out of all
// reach of the recording: the alignment cannot match it to the narration,
// and a transcription cannot be kept.
enum class TimesFor { kAlignment, kTranscription };

// The transcript's times as a recording of `length_ms` can hold them: a
// time a little past its end (the services round, and pad the last word) is
// taken back to the end; one further out, or out of all reach (a service's
// 1e30 reads as the largest time there is), means the service's times cannot
// be trusted: one such word would push every later word to the end, or
// squeeze a scene's captions into a moment. A word never ends before it
// starts. Without a length (ffmpeg cannot read what the service could),
// times up to a day are taken as they are.
Result<std::vector<WordTiming>> TimesWithin(const TranscriptionProvider& row,
                                            std::optional<std::uint64_t> length_ms,
                                            std::vector<WordTiming> words, TimesFor use) {
  const std::uint64_t limit =
      length_ms ? SaturatingAdd(*length_ms, kPastTheEndMs) : kLongestRecordingMs;
  for (const WordTiming& word : words) {
    if (word.start_ms > limit || word.end_ms > limit) {
      if (use == TimesFor::kTranscription) {
        return Fail(fmt::format(
            "{} answered word times past the end of the recording. Try again, or choose another "
            "transcription service.",
            provider_label(row.id)));
      }
      return Fail(
          fmt::format("{} answered word times past the end of the recording, so its transcript "
                      "cannot be matched to "
                      "the narration. Try again, or choose another transcription service.",
                      provider_label(row.id)));
    }
  }
  return TimesTheRecordingHolds(std::move(words), length_ms);
}

// The pauses the alignment learns the voice from: shorter than the pauses a
// long recording is cut at, since it wants every pause between sentences,
// but longer than a stop consonant or a breath inside a phrase.
constexpr std::uint64_t kVoicePauseMs = 250;

Result<Json> WhisperAlign(const AppContext& app, const WhisperAlignRequest& req) {
  const TranscriptionProvider row = TRY(transcription_provider(req.provider));
  const std::string key = TRY(ReadKey(app, row));
  // The recording is measured while the service transcribes it, so the
  // alignment waits for no ffmpeg run of its own. Neither its length nor its
  // silences are needed to align: a measure that fails or is stopped leaves
  // the transcript to time the narration alone.
  const CancelToken stop_measuring;
  auto measuring = std::make_shared<std::promise<Result<Voice>>>();
  std::future<Result<Voice>> measured = measuring->get_future();
  ElasticPool::Blocking().Submit([&app, path = req.audioPath, stop_measuring, measuring] {
    try {
      measuring->set_value(measure_voice(app, path, kVoicePauseMs, stop_measuring));
    } catch (...) {
      measuring->set_value(Fail(DescribeJobFault(std::current_exception())));
    }
  });
  Result<Transcription> heard =
      transcribe_audio(app, row, key, req.audioPath, std::nullopt, kAlignTimeout);
  if (!heard) {
    // Nothing will be aligned: the measure is stopped and not worth a line.
    stop_measuring.Cancel();
    measured.wait();
    return Fail(std::move(heard.error()));
  }
  // The measure is waited for as long as it delivers: it stops itself when
  // it stalls, so the answer never depends on how fast the service was.
  Voice voice;
  if (Result<Voice> got = measured.get()) {
    voice = *std::move(got);
  } else {
    Log(LogLevel::kWarn, kWhisperLog,
        fmt::format("word alignment goes on without the recording's measure: {}",
                    got.error().message));
  }
  const std::vector<NarrationWord> words = narration_words(req.narration);
  Json answer = Json::object();
  if (words.empty()) {
    word_timings_to_json(answer, {});
    return answer;
  }
  const std::vector<WordTiming> transcript =
      TRY(TimesWithin(row, voice.length_ms, heard->words, TimesFor::kAlignment));
  word_timings_to_json(answer, snap_words(words, transcript, voice));
  return answer;
}

}  // namespace

const RecordSpec<TranscribeRequest>& TranscribeRequest::Spec() {
  static const RecordSpec<TranscribeRequest> spec(
      "TranscribeRequest", {
                               Required("provider", &TranscribeRequest::provider),
                               Required("audioPath", &TranscribeRequest::audioPath),
                               Defaulted("language", &TranscribeRequest::language),
                           });
  return spec;
}

Result<TranscriptionProvider> transcription_provider(std::string_view id) {
  if (id == "groq") {
    return TranscriptionProvider{
        "groq",         "groq", "/openai/v1/audio/transcriptions", "whisper-large-v3",
        "GROQ_API_KEY", false};
  }
  if (id == "openai") {
    return TranscriptionProvider{"openai",    "openai",         "/v1/audio/transcriptions",
                                 "whisper-1", "OPENAI_API_KEY", false};
  }
  if (id == "deepgram" || id == "deepgram-nova2") {
    return TranscriptionProvider{"deepgram",         "deepgram",
                                 "/v1/listen",       id == "deepgram" ? "nova-3" : "nova-2",
                                 "DEEPGRAM_API_KEY", true};
  }
  return Fail(fmt::format("unknown transcription provider: {}", id));
}

Result<Transcription> transcribe_audio(const AppContext& app, const TranscriptionProvider& row,
                                       const std::string& key, const std::string& audio_path,
                                       const std::optional<std::string>& language,
                                       std::chrono::seconds timeout, const CancelToken& cancel) {
  const AudioFile audio = TRY(AudioFile::Open(audio_path));
  HttpClient client = TRY(HttpClient::Make(HttpClientOptions{
      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout),
      .user_agent = "",
      .certificates = app.environment.certificates,
  }));
  const HttpRequest request = BuildRequest(app, row, key, audio, language);
  RetryLoop retry(*app.clock, cancel);
  for (;;) {
    auto sent = client.Send(request, cancel, JsonAnswerCap(row.id));
    if (!sent) {
      const std::string reason = error_chain_text(sent.error());
      if (sent.error().kind == HttpErrorKind::kCancelled) return Fail("cancelled");
      if (AnswerRefused(sent.error())) return Fail(sent.error().message);
      // A request that can't be built (a key with a line break) fails the
      // same way however often it is sent.
      const RetryWait waited = sent.error().kind == HttpErrorKind::kInvalidRequest
                                   ? RetryWait::kGiveUp
                                   : retry.AfterFailedSend();
      if (waited == RetryWait::kWaited) continue;
      if (waited == RetryWait::kCancelled) return Fail("cancelled");
      return Fail(fmt::format("transcription request failed: {}", reason));
    }
    const std::string body = LossyUtf8(sent->body);
    if (!sent->IsSuccess()) {
      if (RetryableStatus(sent->status)) {
        const RetryWait waited = retry.AfterRefusal(sent->headers, body);
        if (waited == RetryWait::kWaited) continue;
        if (waited == RetryWait::kCancelled) return Fail("cancelled");
        return Fail(retry.GiveUpText(row.id, sent->status));
      }
      // Services sometimes quote a refused key back.
      const std::string told = RedactSecret(body, key);
      if (row.deepgram) return Fail(deepgram_error_text(sent->status, told));
      return Fail(fmt::format("transcription returned {}: {}", sent->status,
                              FirstCodePoints(told, kBodyExcerptChars)));
    }
    auto answer = ParseJson(body);
    if (!answer) {
      return Fail(fmt::format("unexpected transcription response: {}", answer.error().message));
    }
    return row.deepgram ? ReadDeepgramAnswer(*answer) : ReadWhisperAnswer(*answer);
  }
}

std::string deepgram_error_text(int status, std::string_view body) {
  if (status == 401 || status == 403) return "Deepgram refused the API key. Check it in Settings.";
  if (status == 402) return "Deepgram: the account is out of credit.";
  std::optional<std::string> message;
  if (auto parsed = ParseJson(body); parsed && parsed->is_object()) {
    for (const char* name : {"err_msg", "message"}) {
      if (auto it = parsed->find(name); it != parsed->end() && it->is_string()) {
        message = it->get<std::string>();
        break;
      }
    }
  }
  return fmt::format("Deepgram returned {}: {}", status,
                     message ? *message : std::string(FirstCodePoints(body, kBodyExcerptChars)));
}

std::optional<WordTiming> read_deepgram_word(const Json& value) {
  if (value.is_object() && value.contains("punctuated_word"))
    return ReadWord(value, "punctuated_word");
  return ReadWord(value, "word");
}

void read_whisper_words(const Json& words, std::vector<WordTiming>& out) {
  for (const Json& word : words) {
    if (auto read = ReadWord(word, "word")) out.push_back(*std::move(read));
  }
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> plan_transcription_parts(
    std::uint64_t total_ms, const std::vector<Pause>& pauses) {
  if (total_ms <= kShortRecordingMs) return {{0, total_ms}};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> parts;
  std::uint64_t start = 0;
  std::uint64_t cut = 0;
  for (;;) {
    const std::uint64_t target = start + kPartTargetMs;
    std::optional<std::uint64_t> best;
    cut = target;
    for (const Pause& pause : pauses) {
      const std::uint64_t mid = pause.start_ms + (pause.end_ms - pause.start_ms) / 2;
      if (mid <= start + kCutAfterStartMs) continue;
      const std::uint64_t distance = mid > target ? mid - target : target - mid;
      if ((!best || distance < *best) && distance <= kCutReachMs) {
        cut = mid;
        best = distance;
      }
    }
    parts.emplace_back(start, cut);
    if ((total_ms > cut ? total_ms - cut : 0) <= kShortRecordingMs) break;
    start = cut;
  }
  parts.emplace_back(cut, total_ms);
  return parts;
}

Result<Json> whisper_transcribe(const AppContext& app, const TranscribeRequest& req,
                                std::uint64_t split_above_bytes) {
  const TranscriptionProvider row = TRY(transcription_provider(req.provider));
  const std::string key = TRY(ReadKey(app, row));
  const std::optional<std::string> language = TrimmedLanguage(req.language);
  emit_voiceover_progress(app, "preparing", "Preparing the audio\u2026", 0.04);
  const std::uint64_t duration_ms = TRY(audio_duration_ms(app, req.audioPath));
  if (duration_ms == 0) return Fail("that recording has no audio in it");

  // Every temporary file goes when the command ends, whatever the outcome.
  const TempFileGuard converted(
      TRY(app.folders->scratch_path(fmt::format("vo_{}.mp3", NextStamp(app)))));
  std::vector<std::string> args = {"-y", "-i", FfmpegInputPath(req.audioPath), "-vn"};
  args.insert(args.end(), kUploadFormat.begin(), kUploadFormat.end());
  args.push_back(converted.path().string());
  const FfmpegRun run = TRY(run_ffmpeg(app, args));
  if (!run.ok)
    return Fail(fmt::format("could not read that audio file: {}", last_log_lines(run.log)));

  std::vector<std::pair<std::uint64_t, std::uint64_t>> parts = {{0, duration_ms}};
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(converted.path(), ec);
  if (!ec && size > split_above_bytes) {
    emit_voiceover_progress(app, "preparing", "Finding the pauses to split on\u2026", 0.08);
    const std::vector<Pause> pauses = TRY(detect_silences(app, converted.path(), kSplitPauseMs));
    parts = plan_transcription_parts(duration_ms, pauses);
  }

  const std::size_t count = parts.size();
  std::string text;
  std::vector<WordTiming> words;
  for (std::size_t k = 0; k < count; ++k) {
    const auto [start_ms, end_ms] = parts[k];
    emit_voiceover_progress(
        app, "transcribing",
        count == 1 ? std::string("Transcribing the narration\u2026")
                   : fmt::format("Transcribing the narration\u2026 part {} of {}", k + 1, count),
        0.1 + (0.85 * static_cast<double>(k)) / static_cast<double>(count));
    std::optional<TempFileGuard> part_file;
    const fs::path* upload = &converted.path();
    if (count > 1) {
      part_file.emplace(
          TRY(app.folders->scratch_path(fmt::format("vo_{}_{}.mp3", NextStamp(app), k))));
      TRY_VOID(cut_audio_clip(app, converted.path(), part_file->path(), start_ms, end_ms,
                              kUploadFormat));
      upload = &part_file->path();
    }
    const Transcription heard =
        TRY(transcribe_audio(app, row, key, upload->string(), language, kTranscribeTimeout));
    if (!heard.text.empty()) {
      if (!text.empty()) text += ' ';
      text += heard.text;
    }
    for (const WordTiming& word :
         TRY(TimesWithin(row, end_ms - start_ms, heard.words, TimesFor::kTranscription))) {
      words.push_back(WordTiming{word.word, word.start_ms + start_ms, word.end_ms + start_ms});
    }
  }
  if (TrimWhiteSpace(text).empty()) return Fail("we could not hear any speech in that recording");
  emit_voiceover_progress(app, "transcribing", "Transcribed.", 1.0);
  Json answer = Json::object();
  answer["text"] = text;
  word_timings_to_json(answer, words);
  answer["durationMs"] = duration_ms;
  return answer;
}

void RegisterTranscriptionCommands(CommandTable& table) {
  table.BindRecord("TranscribeRequest", [](const Json& value) -> Result<void> {
    TRY(Read<TranscribeRequest>(value));
    return Ok();
  });
  table.BindRecord("WhisperAlignRequest", [](const Json& value) -> Result<void> {
    TRY(Read<WhisperAlignRequest>(value));
    return Ok();
  });
  table.Bind("whisper_transcribe", [](CommandContext& ctx, const Args& args) -> Result<Json> {
    const TranscribeRequest req = TRY(Read<TranscribeRequest>(args.Value("req")));
    return whisper_transcribe(*ctx.app, req);
  });
  table.Bind("whisper_align", [](CommandContext& ctx, const Args& args) -> Result<Json> {
    const WhisperAlignRequest req = TRY(Read<WhisperAlignRequest>(args.Value("req")));
    return WhisperAlign(*ctx.app, req);
  });
}

}  // namespace rb
