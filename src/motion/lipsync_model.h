// The mouth-shape network: two recurrent layers of 80 units over 26 voice
// features and 12 output scores, plus the mel filterbank and the feature
// normalisation the analysis uses. The whole model is one table of 68,489
// little-endian floats compiled into the program (data/lipsync_model.bin, made
// by tools/lipsync/train.py); it is unpacked once, on first use, into a
// process-wide read-only model that every analysis shares.
// Thread-safe: the model is immutable once built; gru_step writes only the
// caller's state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace rb {

inline constexpr std::size_t kLipSyncFeatures = 26;
inline constexpr std::size_t kLipSyncHidden = 80;
inline constexpr std::size_t kLipSyncGateRows = 3 * kLipSyncHidden;
inline constexpr std::size_t kLipSyncClasses = 12;
inline constexpr std::size_t kLipSyncBins = 201;
inline constexpr std::size_t kLipSyncBands = 13;
inline constexpr std::size_t kLipSyncTableFloats = 68489;

struct GruLayer {
  std::vector<float> w_ih;  // 240 rows x input_size, row-major; rows: reset, update, candidate
  std::vector<float> w_hh;  // 240 rows x 80
  std::vector<float> b_ih;  // 240
  std::vector<float> b_hh;  // 240
  std::size_t input_size = 0;
};

struct LipSyncModel {
  std::vector<float> norm_scale;  // 26
  std::vector<float> norm_shift;  // 26
  std::vector<float> norm_mean;   // 26
  std::vector<float> norm_var;    // 26
  GruLayer gru1;                  // input 26
  GruLayer gru2;                  // input 80: gru1's new state
  std::vector<float> out_w;       // 12 rows x 80
  std::vector<float> out_b;       // 12
  std::vector<float> mel_fb;      // 201 bins x 13 bands, bin-major
};

// The compiled-in table's bytes (273,956 of them; no alignment assumed).
std::span<const std::uint8_t> LipSyncWeightTable();

// Splits a table into the model's parts, reading each float as one
// little-endian word. Nothing is checked: the layout is fixed at build time.
LipSyncModel UnpackLipSyncModel(std::span<const std::uint8_t> table);

// The process-wide model, built from the compiled-in table by the first
// caller; callers arriving during the build wait for it.
const LipSyncModel& lipsync_model();

// Sum of a[i]*b[i] over the shorter length, in index order, in single
// precision, starting from -0.0f (what an empty product gives back).
float dot_f32(std::span<const float> a, std::span<const float> b);

// One recurrent step: all 480 gate sums from the old state, then each unit.
// `x` has layer.input_size floats; `h` (80 floats) is updated in place.
void gru_step(const GruLayer& layer, std::span<const float> x, std::span<float> h);

// y[j] = ((x[j] - mean[j]) / sqrt(var[j] + 1e-5)) * scale[j] + shift[j].
std::array<float, kLipSyncFeatures> NormaliseFeatures(const LipSyncModel& model,
                                                      std::span<const float> x);

// Both layers and the output rows for one analysis frame's features: the
// states carry on, and the 12 raw scores are answered.
std::array<float, kLipSyncClasses> LipSyncNetworkStep(const LipSyncModel& model,
                                                      std::span<const float> features,
                                                      std::span<float> h1, std::span<float> h2);

}  // namespace rb
