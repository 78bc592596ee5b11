// The soundtrack of a render: the inputs of the three premixed groups (voice
// clips, sound layers, pen clips), the premix that folds a group too large
// for one command line into 32-bit float WAV pieces, and the argument list of
// the final mix, which lays narration or voice clips, sound layers, music,
// the sound-effect track and pen sounds over a silent bed as long as the
// video, ducks the music and the pens under the voice, optionally brings the
// loudness to its target (a measured gain and a true-peak limiter) and hands
// its samples to the AAC encoder beside it; then the mux of that sound with
// the picture by stream copy. How a render runs these is in sound.h.
//
// build_audio_mix and the group builders are pure (no I/O), so their texts
// can be compared with golden ones; premix_audio_inputs runs ffmpeg.
// Paths from the job are written into the argv through FfmpegInputPath, so a
// name can never select another of ffmpeg's protocols; the inputs keep the
// path as written, which is what their weight counts.
//
// Thread-safe: nothing is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "render/audio_mix.h"
#include "render/render_jobs.h"
#include "render_model/sound_layers.h"

namespace rb {

// The mix length in seconds: the video's length, `total_ms` (the picture's,
// whole frames: RenderFacts::video_ms), ÷ 1000. The sound ends with the
// last frame, however short the video.
double mix_seconds(std::uint64_t total_ms);

std::vector<AudioInput> voice_group_inputs(const std::vector<NarrationClipSpec>& clips);
std::vector<AudioInput> layer_group_inputs(const std::vector<AudioClipSpec>& layers,
                                           std::uint64_t total_ms);
std::vector<AudioInput> pen_group_inputs(const std::vector<PenClipSpec>& pens);

// Whether a group goes through the premix: more than 16 inputs, or a weight
// above 6000.
bool group_needs_premix(const std::vector<AudioInput>& inputs);

// Premix pieces back into records of the group's own type.
std::vector<NarrationClipSpec> voice_clips_from_pieces(const std::vector<AudioInput>& pieces);
std::vector<AudioClipSpec> layers_from_pieces(const std::vector<AudioInput>& pieces,
                                              std::uint64_t total_ms);
std::vector<PenClipSpec> pens_from_pieces(const std::vector<AudioInput>& pieces);

// The chunks of one premix pass, in order: at most 32 inputs and a weight of
// at most 12000 each (an input heavier than that alone), sorted by delay.
std::vector<std::vector<AudioInput>> premix_chunks(std::vector<AudioInput> inputs);

// The arguments of one premix piece.
std::vector<std::string> premix_piece_args(const std::vector<AudioInput>& chunk,
                                           const std::string& piece_path);

// Folds the inputs into "{prefix}_{pass}_{k:05}.wav" pieces until the list is
// small enough. Failure: "cancelled" before a piece, or the runner's text.
Result<std::vector<AudioInput>> premix_audio_inputs(const PremixJob& job);

// The whole argument list of the final mix (or of its loudness measure, see
// AudioMixRequest). Cannot fail.
std::vector<std::string> build_audio_mix(const AudioMixRequest& request);

// How the AAC encoder codes the sound. kUsual: with all its tools, as every
// sound is made first. kWaveform: without the tools that stand in for the
// waveform (noise substitution, intensity stereo, temporal noise shaping),
// which put peaks of their own into harsh sound, several decibels over the
// mix on noise and square bursts, and in a narrower band (16 kHz), so the
// bits go to the waveform it keeps; a make again of such a sound uses it.
enum class AacCoding { kUsual, kWaveform };

// The run that encodes a mix's raw samples (AudioMixRequest::raw_samples,
// read from `samples`) into the AAC stream the final mix writes.
std::vector<std::string> sound_encode_args(const std::filesystem::path& samples, std::uint64_t total_ms,
                                           const std::filesystem::path& output,
                                           AacCoding coding = AacCoding::kUsual);

// The run that puts the picture of `video` and the sound of `sound` into
// `output` by stream copy, cut at the mix's length.
std::vector<std::string> sound_mux_args(const std::filesystem::path& video, const std::filesystem::path& sound,
                                        std::uint64_t total_ms, const std::filesystem::path& output);

// The ceiling the loudness treatment holds the encoded sound's true peak
// under, in dBTP; the loudness it brings the sound to, in LUFS; and the
// ceiling its limiter holds the mix under, lower by the encoder's usual
// headroom and, in a make again, by the remake's cut.
double true_peak_ceiling_db();
double loudness_target_lufs();
double limiter_ceiling_db(const AudioMixRequest& request);

// The run that measures the true peak of an encoded sound (`sound`, read
// from its file), and the figure in dBTP it prints to standard error (as
// does the mix's own run in a make again, of the samples it hands the
// encoder): none when there is none or it is not finite (silence).
std::vector<std::string> true_peak_measure_args(const std::filesystem::path& sound);
std::optional<double> read_true_peak(std::string_view log);

// The run that measures a make again of the sound: the true peak as above
// and the integrated loudness, which read_loudness_measure reads.
std::vector<std::string> sound_make_measure_args(const std::filesystem::path& sound);

// What one make of the encoded sound measured: its true peak in dBTP
// (minus infinity for silence) and its integrated loudness in LUFS (none
// when it was not measured or is silence).
struct SoundMake {
  double true_peak_db = 0;
  std::optional<double> loudness_lufs;
};

// Whether a make's true peak is at or under the ceiling as the meters read
// it, in hundredths of a decibel (-1.00 dBTP is at the ceiling: speech often
// ends thousandths above it).
bool under_true_peak_ceiling(const SoundMake& make);

// The make to keep: of those under the ceiling, the one nearest the loudness
// target (one without a loudness figure farthest); when none is under, the
// one with the lowest true peak. Ties keep the earlier make. `makes` is not
// empty.
std::size_t pick_sound_make(const std::vector<SoundMake>& makes);

// The integrated loudness in a measuring run's standard error: the "I:"
// figure of the last summary the meter printed (ffmpeg sets the graph up
// once before the run, and that meter prints an empty summary too). None
// when there is none, or when the mix is at or under the meter's gate of
// -70 LUFS (silence: nothing to lift).
std::optional<LoudnessMeasure> read_loudness_measure(std::string_view log);

}  // namespace rb
