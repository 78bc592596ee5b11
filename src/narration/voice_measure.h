// What a recording tells of its voice, read by one ffmpeg run: its length and
// where it sounds (SpeechFinder), from its samples decoded to 8 kHz mono and
// streamed through a pipe, so a recording of any length costs a few
// megabytes. The run is watched from a thread of its own and stopped when it
// stalls, so a measure is either whole or none: never cut off by a clock
// while it still delivers. Thread-safe: every call runs its own child.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/cancel_token.h"
#include "core/command.h"
#include "core/error.h"
#include "narration/hearing_model.h"
#include "narration/word_alignment.h"

namespace rb {

// The length of the recording at `path`, its silences of at least
// `min_pause_ms`, and what it cannot tell (its music, and the time past its
// samples). The length is the longer of what ffmpeg states and what its
// samples hold (a VBR MP3 without its header states too little); the
// silences lie within the samples, so samples that end early leave the rest
// unmeasured, never silent. ffmpeg is killed when it delivers no samples for
// the context's `voice_measure_stall`, when it runs past that plus
// `voice_measure_share` of the recording's length, and at once on a cancel.
// Failure (for the log: the alignment goes on without the measure):
// "cancelled"; "it delivered no sound for {N} s"; "it had read {X} s of the
// recording after {Y} s"; the ffmpeg runner's sentences; "could not read
// that audio file: {}" for a path that names no regular file; "ffmpeg {how
// it ended}: {the last lines of its log}" when it fails or is killed;
// "ffmpeg did not tell the recording's length: {the last lines of its log}"
// when it neither states one nor decodes a sample. `model` tells speech,
// silence and music apart.
Result<Voice> measure_voice(const AppContext& app, const std::filesystem::path& path,
                            std::uint64_t min_pause_ms, const CancelToken& cancel,
                            const FinderModel& model = {});

}  // namespace rb
