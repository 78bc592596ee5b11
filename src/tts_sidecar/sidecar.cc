/*
 * Runs one command from start to finish and turns each outcome, good or bad, into a JSON answer.
 * RunSidecar picks the command; both commands start espeak before reading its voices. Synthesize
 * then takes the job through voice choice, settings, reading, MP3 writing and word timing, and the
 * first step that fails ends the run with its sentence. The sample rate from StartEspeak is
 * carried through to the encoder and to the timings, so audio and captions share one clock.
 */
#include "tts_sidecar/sidecar.h"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string_view>

#include <espeak-ng/speak_lib.h>

#include "tts_sidecar/espeak_reading.h"
#include "tts_sidecar/espeak_voices.h"
#include "tts_sidecar/mp3_file.h"
#include "tts_sidecar/speech_words.h"
#include "writing/sentences.h"

namespace rb::sidecar {
namespace {

using Answer = nlohmann::ordered_json;

Answer Failure(const std::string& sentence) { return Answer{{"ok", false}, {"error", sentence}}; }

// espeak's sample rate, or 0 when it cannot start (its data is missing).
int StartEspeak() {
  // Synchronous mode hands the samples to the program instead of playing them. DONT_EXIT makes
  // espeak return an error when its data is missing; otherwise it would end the process before an
  // answer could be printed.
  const int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT);
  return rate > 0 ? rate : 0;
}

constexpr std::string_view kNoEspeak = "espeak-ng could not start: its voice data is missing";

struct Job {
  std::string text, voice, rate, pitch, out_path;
};

// Returns an empty string on success. All five fields must be present as strings, and other keys
// are ignored; after a failure the job may be partly filled.
std::string ReadJob(const std::string& path, Job& job) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "failed to read the job file " + path;
  std::stringstream bytes;
  bytes << in.rdbuf();
  // With exceptions off, malformed JSON yields a discarded value, which is not an object, so the
  // next test covers both cases.
  const nlohmann::json value = nlohmann::json::parse(bytes.str(), nullptr, false);
  if (!value.is_object()) return "the job file is not a JSON object";
  const std::pair<const char*, std::string*> fields[] = {{"text", &job.text},   {"voice", &job.voice},
                                                         {"rate", &job.rate},   {"pitch", &job.pitch},
                                                         {"outPath", &job.out_path}};
  for (const auto& [key, target] : fields) {
    const auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::string("the job file has no text `") + key + "`";
    *target = it->get<std::string>();
  }
  return "";
}

Answer Synthesize(const std::string& job_path) {
  Job job;
  if (std::string failed = ReadJob(job_path, job); !failed.empty()) return Failure(failed);
  // ReadJob accepts empty strings, so an empty path is caught here, before espeak is started.
  if (job.out_path.empty()) return Failure("the job file names no outPath");
  const int rate = StartEspeak();
  if (rate == 0) return Failure(std::string(kNoEspeak));
  const std::vector<EspeakVoice> voices = ReadEspeakVoices();
  const std::optional<std::string> voice = ResolveVoice(job.voice, voices);
  if (!voice) return Failure("unknown voice: " + job.voice + " is not one of the offline eSpeak NG voices");
  if (espeak_SetVoiceByName(voice->c_str()) != EE_OK) {
    return Failure("the eSpeak NG voice " + *voice + " could not be loaded");
  }
  // The final 0 makes the value absolute rather than a change to the current setting.
  espeak_SetParameter(espeakRATE, RateWordsPerMinute(job.rate), 0);
  espeak_SetParameter(espeakPITCH, PitchSetting(job.pitch), 0);

  CollectEspeakOutput();
  const Reading reading = ReadText(job.text);
  // This return comes before WriteMp3File, so a text that could not be read through leaves any
  // earlier output file alone.
  if (!reading.spoken) {
    // The voice as the user picked it, as the program names it when the
    // companion itself stops: the label of a listed voice, else the id.
    return Failure("The offline voice \u201C" + FriendlyVoiceName(job.voice, voices) +
                   "\u201D stopped while reading this sentence: \u201C" + QuotedSentence(reading.unread_sentence) +
                   "\u201D. Reword it or split it into shorter sentences, or choose another voice, and "
                   "try again.");
  }
  const Spoken& spoken = *reading.spoken;

  if (std::string failed = WriteMp3File(job.out_path, spoken.samples, rate); !failed.empty()) {
    return Failure(failed);
  }
  // The events hold character positions in the text that was read, so the same job.text has to be
  // passed here. The spans group the words by event, and TimeWords then uses the samples to set
  // where each word ends.
  const std::vector<SpokenSpan> spans = MapWordEvents(job.text, spoken.events);
  Answer timed = Answer::array();
  for (const TimedWord& word : TimeWords(spans, spoken.samples, rate)) {
    timed.push_back(Answer{{"word", word.word}, {"startMs", word.start_ms}, {"endMs", word.end_ms}});
  }
  // The duration is counted from the samples, not from the MP3: 33075 samples at 22050 a second
  // give 1500 ms.
  return Answer{{"ok", true},
                {"durationMs", SamplesToMs(spoken.samples.size(), rate)},
                {"words", std::move(timed)}};
}

Answer ListVoices() {
  if (StartEspeak() == 0) return Failure(std::string(kNoEspeak));
  return Answer{{"ok", true}, {"voices", VoiceListJson(ReadEspeakVoices())}};
}

}  // namespace

// The count is tested before any argument is indexed, so an empty list is fine; a wrong count or
// an unknown option gets the usage sentence as an ordinary failure.
Answer RunSidecar(const std::vector<std::string>& args) {
  if (args.size() == 2 && args[0] == "--synthesize") return Synthesize(args[1]);
  if (args.size() == 1 && args[0] == "--list-voices") return ListVoices();
  return Failure("usage: tts-sidecar --synthesize JOB_FILE | --list-voices");
}

}  // namespace rb::sidecar
