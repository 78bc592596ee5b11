/*
 * Turns a text into one MP3 through Deepgram's speech service. synthesize_deepgram settles the
 * voice first, then its speed, then cuts the text and sends the chunks in order, each answer
 * appended to one shared scratch file; several chunks end with an ffmpeg pass over that file. The
 * voice table is expanded on first use from compact runs, and ids carry the meaning: their prefix
 * and last part decide the family, the endpoint and the speed range. A failure at any chunk ends
 * the whole synthesis, so no partial audio is returned.
 */
#include "narration/deepgram.h"

#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "core/ffmpeg.h"
#include "core/files.h"
#include "core/http.h"
#include "core/log.h"
#include "core/number_text.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/util.h"
#include "narration/speech_services.h"

namespace rb {
namespace {

// Counted in decoded characters, not bytes: a chunk of 2,000 two-byte letters is 4,000 bytes long.
constexpr std::size_t kChunkCharacters = 2000;
constexpr std::string_view kLogTarget = "reelbinder_lib::providers::tts";

struct FluxRun {
  std::string_view code;
  std::string_view language;
  std::string_view names;  // ", "-separated
};

struct AuraRun {
  std::string_view family;
  std::string_view code;
  std::string_view language;
  std::string_view names;  // "name G[:language]; ..."
};

#include "narration/deepgram_runs.inc"

// The parts are views into `text`, which must outlive them. There is at least one part, an empty
// one for an empty text. The return comes before remove_prefix because `at` is no usable position
// once the separator is not found.
std::vector<std::string_view> Split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + separator.size());
  }
}

// The first character must be a lower-case ASCII letter, since it is shifted by the fixed distance
// from 'a' to 'A' without a check.
std::string Capitalised(std::string_view name) {
  std::string out(name);
  if (!out.empty()) out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

std::vector<DeepgramVoice> BuildCatalogue() {
  std::vector<DeepgramVoice> voices;
  for (const FluxRun& run : kFluxRuns) {
    for (std::string_view name : Split(run.names, ", ")) {
      voices.push_back({fmt::format("flux-{}-{}", name, run.code), Capitalised(name), "", std::string(run.language)});
    }
  }
  for (const AuraRun& run : kAuraRuns) {
    for (std::string_view entry : Split(run.names, "; ")) {
      // An entry needs its space: "name F:French" gives the name, the letter F and a language that
      // replaces the run's own, while "name F" keeps the run's.
      const std::size_t space = entry.find(' ');
      const std::string_view name = entry.substr(0, space);
      std::string_view rest = entry.substr(space + 1);
      std::string_view language = run.language;
      if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
        language = rest.substr(colon + 1);
        rest = rest.substr(0, colon);
      }
      voices.push_back({fmt::format("{}-{}-{}", run.family, name, run.code), Capitalised(name),
                        rest == "F" ? "Female" : "Male", std::string(language)});
    }
  }
  return voices;
}

bool IsSentenceEnd(char32_t c) {
  return c == '\n' || c == '!' || c == '.' || c == '?' || c == U'\u2026' || c == U'\u3002' || c == U'\uFF01' ||
         c == U'\uFF1F';
}

// Leading Unicode white space removed.
std::string_view TrimStart(std::string_view text) {
  while (!text.empty()) {
    std::size_t i = 0;
    // NextChar moves `i` past one whole character, so white space of several bytes is removed
    // entire and the view never starts inside a character.
    if (!IsUnicodeWhiteSpace(NextChar(text, i))) break;
    text.remove_prefix(i);
  }
  return text;
}

// Reads a refusal's reason: "err_msg", else "message", of a JSON object body.
std::optional<std::string> Reason(std::string_view body) {
  Result<Json> parsed = ParseJson(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  for (const char* key : {"err_msg", "message"}) {
    const auto it = parsed->find(key);
    if (it != parsed->end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

// Adds the audio of one chunk to `audio`; all chunks together are held to
// kMediaAnswerCap.
Result<void> SpeakChunk(const AppContext& app, const std::string& key, const std::string& voice,
                        const std::string& chunk, std::optional<std::string> speed,
                        ScratchFile& audio) {
  // Runs at most twice: the only way round again clears `speed`, and a second 400 then falls
  // through to the failures below.
  while (true) {
    HttpClient client = TRY(http_client(app.environment.certificates, 120));
    std::string query = fmt::format("model={}&encoding=mp3&bit_rate=48000", form_urlencode(voice));
    if (speed) query += fmt::format("&speed={}", *speed);
    const std::string path = voice.starts_with("flux-") ? "/v2/speak" : "/v1/speak";
    const HttpRequest post =
        JsonPost(fmt::format("{}?{}", app.bases.Url("deepgram", path), query), Json{{"text", chunk}})
            .WithHeader("Authorization", fmt::format("Token {}", key));
    ReceivedAnswer received =
        ReceiveAnswerToFile(client, post, CancelToken::Never(), MediaAnswerCap("deepgram"), audio);
    // A refusal passes on its message as it stands; other transport errors get the service's name
    // and the whole chain of causes.
    if (received.error && AnswerRefused(*received.error)) return Fail(received.error->message);
    if (received.error)
      return Fail(fmt::format("deepgram request failed: {}", error_chain_text(*received.error)));
    const HttpResponse& answer = received.response;
    if (answer.IsSuccess()) return Ok();
    const int status = answer.status;
    // A 400 is taken as a refusal of the speed while one was sent. `speed` is this call's own
    // copy, so the next chunk tries the chosen speed again.
    if (status == 400 && speed) {
      Log(LogLevel::kWarn, kLogTarget, fmt::format("deepgram refused speed for {}; speaking at normal speed", voice));
      speed.reset();
      continue;
    }
    // The key is blanked out before the body is read for a reason, so neither message below can
    // show it.
    const std::string body = RedactSecret(answer.body, key);
    const std::optional<std::string> reason = Reason(body);
    // These statuses get the shared status text even when the body gives a reason; so does any
    // answer whose body has none.
    if (status == 401 || status == 402 || status == 403 || status == 429 || !reason) {
      return Fail(http_status_message("deepgram", status, body));
    }
    return Fail(fmt::format("deepgram returned {}: {}", status, *reason));
  }
}

// MP3 answers joined byte after byte hold one header per chunk, and ffmpeg
// then guesses the length from the first chunk's bitrate; copying the frames
// into one stream gives a file whose length reads true.
Result<ScratchFile> JoinMp3Chunks(const AppContext& app, const ScratchFile& joined) {
  const std::filesystem::path name = TRY(app.folders->scratch_path("deepgram_join.mp3"));
  const std::filesystem::path in = UniqueSiblingPath(name, ".in.mp3");
  const std::filesystem::path out = UniqueSiblingPath(name, ".out.mp3");
  // Set up before the first write, so that each return below, those hidden in TRY included,
  // removes whatever is left at the two paths. The error_code form of remove reports a missing
  // file without throwing from the destructor.
  struct Cleanup {
    std::filesystem::path a, b;
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::remove(a, ignored);
      std::filesystem::remove(b, ignored);
    }
  } cleanup{in, out};
  if (auto wrote = WriteDocument(in, joined); !wrote) {
    return Fail(fmt::format("failed to join the deepgram audio: {}", wrote.error().error.message));
  }
  const FfmpegRun run =
      TRY(run_ffmpeg(app, {"-y", "-i", FfmpegInputPath(in), "-c", "copy", "-f", "mp3", FfmpegInputPath(out)}));
  if (!run.ok) return Fail(fmt::format("failed to join the deepgram audio: {}", last_log_lines(run.log)));
  Result<ScratchFile> audio = ScratchFile::Adopt(out);
  if (!audio)
    return Fail(fmt::format("failed to join the deepgram audio: {}", audio.error().message));
  return std::move(*audio);
}

}  // namespace

const std::vector<DeepgramVoice>& deepgram_voice_catalogue() {
  static const std::vector<DeepgramVoice> catalogue = BuildCatalogue();
  return catalogue;
}

std::string deepgram_voice_family(std::string_view id) {
  // The language is what follows the last dash, as names and prefixes hold dashes too. An id
  // without any dash counts as its own language: "x" gives "aura-1-x".
  const std::size_t dash = id.rfind('-');
  const std::string_view language = dash == std::string_view::npos ? id : id.substr(dash + 1);
  if (id.starts_with("flux-")) return fmt::format("flux-{}", language);
  if (id.starts_with("aura-2-")) return fmt::format("aura-2-{}", language);
  return fmt::format("aura-1-{}", language);
}

std::optional<std::string> deepgram_speed(std::string_view voice, float speed) {
  float lower = 0;
  if (voice.starts_with("flux-")) {
    lower = 0.5f;
  } else if (voice.starts_with("aura-2-") && voice.ends_with("-en")) {
    lower = 0.7f;
  } else {
    return std::nullopt;
  }
  // Tested before rounding: 1.005 sends no speed, while 1.02 is rounded to 1.00 and sent.
  if (std::fabs(speed - 1.0f) <= 0.01f) return std::nullopt;
  // Held to the voice's range, then rounded to steps of 0.05: 1.23 becomes 24.6 twentieths,
  // rounded to 25, and is sent as "1.25"; a flux voice asked for 0.3 gets "0.50".
  const float limited = std::min(std::max(speed, lower), 1.5f);
  const float stepped = std::round(limited * 20.0f) / 20.0f;
  return FixedText(static_cast<double>(stepped), 2);
}

std::vector<std::string> split_for_deepgram(std::string_view text) {
  std::vector<std::string> chunks;
  std::string_view rest = TrimWhiteSpace(text);
  const auto keep = [&](std::string_view chunk) {
    chunk = TrimWhiteSpace(chunk);
    if (!chunk.empty()) chunks.emplace_back(chunk);
  };
  while (true) {
    // The head: the first 2,000 characters, if there are more.
    std::size_t head_bytes = 0;
    std::size_t characters = 0;
    std::optional<std::size_t> sentence_cut;
    std::optional<std::size_t> space_at;
    while (head_bytes < rest.size() && characters < kChunkCharacters) {
      const std::size_t at = head_bytes;
      const char32_t c = NextChar(rest, head_bytes);
      ++characters;
      // The position after the mark, so the mark stays with its sentence; a later one in the head
      // replaces it.
      if (IsSentenceEnd(c)) sentence_cut = head_bytes;
      // The position before the white space, and not 0, so a cut there takes at least one
      // character and the loop moves on.
      if (IsUnicodeWhiteSpace(c) && at > 0) space_at = at;
      if (IsUnicodeWhiteSpace(c) && at == 0) space_at.reset();
    }
    // The rest fits in one chunk, exactly 2,000 characters included; it is kept after the loop.
    if (head_bytes >= rest.size()) break;
    std::size_t cut = head_bytes;
    // The third is measured in bytes: in a head of 2,000 ASCII characters a sentence end at 700 is
    // used, one at 600 is passed over for the last space, so that no chunk is needlessly short.
    if (sentence_cut && *sentence_cut > head_bytes / 3) {
      cut = *sentence_cut;
    } else if (space_at) {
      cut = *space_at;
    }
    keep(rest.substr(0, cut));
    rest = TrimStart(rest.substr(cut));
  }
  keep(rest);
  return chunks;
}

Result<SynthesizedAudio> synthesize_deepgram(const AppContext& app, const SpeechRequest& request) {
  std::string voice(TrimWhiteSpace(request.voice));
  const std::vector<DeepgramVoice>& catalogue = deepgram_voice_catalogue();
  if (voice.empty()) {
    if (request.model.empty()) {
      voice = catalogue.front().id;
    } else {
      // The family's first voice in catalogue order is its default.
      for (const DeepgramVoice& row : catalogue) {
        if (deepgram_voice_family(row.id) == request.model) {
          voice = row.id;
          break;
        }
      }
      if (voice.empty()) return Fail(fmt::format("deepgram: no voices for {}", request.model));
    }
  }
  // Also checks a voice the caller named, before any request is sent.
  if (!request.model.empty() && deepgram_voice_family(voice) != request.model) {
    return Fail(fmt::format(
        "deepgram: the voice {} does not speak the chosen language — pick a voice from its list", voice));
  }
  const std::optional<std::string> speed = deepgram_speed(voice, request.speed);
  const std::vector<std::string> chunks = split_for_deepgram(request.text);
  ScratchFile joined = TRY(ScratchFile::Create(*app.folders));
  for (const std::string& chunk : chunks)
    TRY_VOID(SpeakChunk(app, request.key, voice, chunk, speed, joined));
  // Reached without a request when the text is empty or all white space, since it then gives no
  // chunks.
  if (joined.size() == 0) return Fail("deepgram returned no audio");
  // A single answer is already one stream, so it is returned as received and ffmpeg is not run.
  if (chunks.size() > 1) joined = TRY(JoinMp3Chunks(app, joined));
  return SynthesizedAudio{std::move(joined), "mp3"};
}

}  // namespace rb
