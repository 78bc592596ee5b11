// Narrations said by espeak-ng and made into the recordings users upload
// (clean, under music, quiet over a noise floor, with an ad-lib), with when
// each word was truly said and what a real, weak recogniser (pocketsphinx)
// heard in the recording. Written by bench/alignment_real_speech.py
// --export-fixtures into tests/narration/data/real_speech: a JSON file each,
// beside the speech companion's MP3 it is made from. The recording itself is
// not kept; ffmpeg makes it again from the MP3 with the stored arguments, so
// a test judges an alignment on the very sound the transcript was heard in.
// Thread-safe: nothing is shared.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "render_model/scene.h"

namespace rb::testing {

struct RealSpeech {
  std::string name;
  std::string narration;
  // One per white-space run of the narration, in order: when it was said in
  // the recording.
  std::vector<WordTiming> said;
  // What the recogniser heard in the recording, one entry a word, lower
  // case; mostly other words than the narration's.
  std::vector<WordTiming> transcript;
  // The speech companion's MP3 the recording is made from.
  std::filesystem::path voice;
  // ffmpeg's arguments that make the recording; "{voice}" and "{out}" stand
  // for the voice and the recording.
  std::vector<std::string> recipe;
};

// The fixtures there are, by name ("short_us_clean", ...), sorted.
std::vector<std::string> RealSpeechNames();

// Failure: "no real speech named {}", or what is wrong with its file.
Result<RealSpeech> LoadRealSpeech(std::string_view name);

// Makes the recording at `out` with the build's ffmpeg. Failure: "ffmpeg
// could not make {name}: {its last lines}", or why it could not start.
Result<void> MakeRecording(const RealSpeech& speech, const std::filesystem::path& out);

}  // namespace rb::testing
