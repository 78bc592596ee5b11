// Turning a recording into text with word timings through a cloud
// transcription service (Groq or OpenAI Whisper, or Deepgram): the provider
// table, one upload with its retries, the readers of the services' answers,
// and the command that converts a recording to a small mono MP3, cuts a long
// one at pauses into parts of about eight minutes and joins their
// transcripts. The word alignment reuses the table and the upload, and
// while the service transcribes, measures the recording and finds its
// pauses, so that no time it answers lies past its end and its words keep
// to the voice.
//
// Thread-safe: calls share nothing but the stamp source of the temporary
// files, which never hands out one stamp twice.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancel_token.h"
#include "core/command.h"
#include "core/command_table.h"
#include "core/error.h"
#include "core/json.h"
#include "narration/audio_tools.h"
#include "render_model/scene.h"

namespace rb {

// One row of the provider table.
struct TranscriptionProvider {
  std::string id;        // the service's id in messages and the retry sentence
  std::string service;   // the service-base id the address is built from
  std::string path;      // appended to the service's base
  std::string model;
  std::string key_name;  // where the key store keeps its key
  bool deepgram = false; // Deepgram's raw upload instead of a multipart form
};

// "groq", "openai", "deepgram" and "deepgram-nova2", matched exactly.
// Failure: "unknown transcription provider: {}".
Result<TranscriptionProvider> transcription_provider(std::string_view id);

struct Transcription {
  std::string text;
  std::vector<WordTiming> words;  // times from the start of the file sent
};

// Uploads one file whole and reads the transcript, retrying refusals for the
// moment and failed sends under the shared retry policy (waits on the
// context's clock). The file is opened once and streamed from it.
// Failure: "failed to read audio {}: {}", "http client error: {}",
// "transcription request failed: {}", "unexpected transcription response:
// {}", "transcription returned {}: {}", the Deepgram sentences, the retry
// policy's give-up sentence.
Result<Transcription> transcribe_audio(const AppContext& app, const TranscriptionProvider& row,
                                       const std::string& key, const std::string& audio_path,
                                       const std::optional<std::string>& language,
                                       std::chrono::seconds timeout,
                                       const CancelToken& cancel = CancelToken::Never());

// The sentence for a refused Deepgram request.
std::string deepgram_error_text(int status, std::string_view body);

// A word of a Deepgram answer ("punctuated_word" over "word"); none when
// unusable.
std::optional<WordTiming> read_deepgram_word(const Json& value);
// Appends the usable words of a Whisper "words" array.
void read_whisper_words(const Json& words, std::vector<WordTiming>& out);

// The parts a long recording is transcribed in: cuts at the pause mid-point
// nearest each 8-minute mark (within 2 minutes), else at the mark; the last
// part at most 12 minutes.
std::vector<std::pair<std::uint64_t, std::uint64_t>> plan_transcription_parts(
    std::uint64_t total_ms, const std::vector<Pause>& pauses);

// A converted recording larger than this is cut at pauses into parts.
inline constexpr std::uint64_t kSplitAboveBytes = 20971520;  // 20 MiB

// The whole command over a read request; `split_above_bytes` is the size
// from which the converted recording is searched for pauses.
struct TranscribeRequest {
  std::string provider;
  std::string audioPath;
  std::optional<std::string> language;
  static const RecordSpec<TranscribeRequest>& Spec();
};
Result<Json> whisper_transcribe(const AppContext& app, const TranscribeRequest& req,
                                std::uint64_t split_above_bytes = kSplitAboveBytes);

// Binds whisper_transcribe and whisper_align and their request records.
void RegisterTranscriptionCommands(CommandTable& table);

}  // namespace rb
