// Working with recordings the user brings: finding the pauses of a recording,
// cutting it into one clip per scene, mending an inconsistent WAV header,
// telling a file's length and importing a narration recording into a project.
// The pause search, the clip cut and the "voiceover://progress" emitter are
// shared with the transcription, which cuts long recordings at pauses.
//
// Thread-safe: every call runs its own ffmpeg child and keeps no state, except
// the import, which takes a per-project lock so two imports into one project
// run one after the other.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel_token.h"
#include "core/command.h"
#include "core/command_table.h"
#include "core/error.h"
#include "core/json.h"

namespace rb {

// The log target of the recording commands.
inline constexpr std::string_view kAudioLogTarget = "reelbinder_lib::commands::audio";

// One pause of a recording, milliseconds from its start; end_ms > start_ms.
struct Pause {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  bool operator==(const Pause&) const = default;
};

// The pauses ffmpeg's silencedetect filter reported in `log`, in log order.
// A start left open when the log ends gives no pause.
std::vector<Pause> parse_silence_log(std::string_view log);

// Runs silencedetect (-35 dB, pauses of at least `min_ms`) over the whole
// recording. ffmpeg's exit status is not consulted: a recording ffmpeg can't
// read gives no pauses (and a warning in the log).
// Failure: run_ffmpeg's texts; "could not read that audio file: {}" at once
// when the path names something other than a regular file (a named pipe).
Result<std::vector<Pause>> detect_silences(const AppContext& app, const std::filesystem::path& path,
                                           std::uint64_t min_ms,
                                           const CancelToken& cancel = CancelToken::Never());

// The first alternative of the first channel of a speech-to-text answer
// ("/results/channels/0/alternatives/0"); nullptr when any step is missing or
// of another kind. The answer points into `value`.
const Json* transcript_pointer(const Json& value);

// Cuts [start_ms, end_ms) of `source` into `output` (overwritten), leaving out
// video, with `extra_args` (codec options) before the output path.
// Failure: run_ffmpeg's texts; "could not cut the narration: {}" with the
// last lines of ffmpeg's log when it fails.
Result<void> cut_audio_clip(const AppContext& app, const std::filesystem::path& source,
                            const std::filesystem::path& output, std::uint64_t start_ms,
                            std::uint64_t end_ms, const std::vector<std::string>& extra_args,
                            const CancelToken& cancel = CancelToken::Never());

// The correction a WAV header needs: the byte rate and block align its own
// channels, rate and sample size call for, and where they go.
struct WavHeaderFix {
  std::uint64_t offset = 0;  // of the byte rate; the block align follows it
  std::uint32_t byte_rate = 0;
  std::uint16_t block_align = 0;
};

// Reads the first "fmt " chunk of an open file (by position, the descriptor's
// offset untouched) and answers the fix it needs; none when the file is not a
// RIFF/WAVE file of integer or float PCM, or its header already agrees.
// Failure: the system's error text of an impossible position.
Result<std::optional<WavHeaderFix>> inspect_wav_header(int fd);

// Mends the byte rate and block align of a WAV file whose header disagrees
// with itself, in place; answers whether it changed the file. Nothing else is
// touched. Failure: the system's error text (a missing or read-only file).
Result<bool> repair_wav_header(const std::filesystem::path& path);

// Emits {phase, value, message} on "voiceover://progress"; nothing when the
// context has no event sink.
void emit_voiceover_progress(const AppContext& app, std::string_view phase,
                             std::string_view message, double value);

// Binds audio_silences, audio_slice, audio_probe and audio_import, and the
// AudioSliceRequest record.
void RegisterAudioToolCommands(CommandTable& table);

}  // namespace rb
