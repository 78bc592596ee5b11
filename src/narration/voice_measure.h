// What a recording tells of its voice, read by one ffmpeg run: its length,
// as ffmpeg's log states it, and where it sounds (SpeechFinder), from its
// samples decoded to 8 kHz mono and streamed through a pipe, so a recording
// of any length costs a few megabytes. Thread-safe: every call runs its own
// child.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/cancel_token.h"
#include "core/command.h"
#include "core/error.h"
#include "narration/word_alignment.h"

namespace rb {

// The length of the recording at `path` and its silences of at least
// `min_pause_ms`. A cancel kills ffmpeg at once.
// Failure (for the log: the alignment goes on without the measure):
// "cancelled"; the ffmpeg runner's sentences; "could not read that audio
// file: {}" for a path that names no regular file; "ffmpeg {how it ended}:
// {the last lines of its log}" when it fails or is killed; "ffmpeg did not
// tell the recording's length: {the last lines of its log}".
Result<Voice> measure_voice(const AppContext& app, const std::filesystem::path& path,
                            std::uint64_t min_pause_ms, const CancelToken& cancel);

}  // namespace rb
