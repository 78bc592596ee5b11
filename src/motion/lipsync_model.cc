/*
 * Unpacks the compiled-in weights and runs the network one analysis frame at a time. The parts lie
 * back to back in the table, so the order of the reads is the layout. Each step normalises a
 * feature row, passes it through the first layer, passes that layer's new state through the second
 * and scores the outcome. The caller owns both states, so frames of one recording must come in
 * time order and a new recording needs zeroed states.
 */
#include "motion/lipsync_model.h"

#include <cmath>
#include <cstring>

namespace rb {

extern const std::uint8_t kLipSyncTableBytes[];
extern const std::size_t kLipSyncTableSize;

std::span<const std::uint8_t> LipSyncWeightTable() {
  return {kLipSyncTableBytes, kLipSyncTableSize};
}

namespace {

// Reads the table's floats in order; a word is copied byte-wise, never read
// through a float pointer, since the bytes have no alignment.
class TableReader {
 public:
  explicit TableReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::vector<float> Take(std::size_t count) {
    std::vector<float> out(count);
    for (float& value : out) {
      std::uint32_t word = 0;
      // A table that ends early gives 0.0 for each missing float instead of a read past its end.
      // The bytes 00 00 80 3F make the word 0x3F800000, which is 1.0f.
      if (at_ + 4 <= bytes_.size()) {
        word = static_cast<std::uint32_t>(bytes_[at_]) |
               static_cast<std::uint32_t>(bytes_[at_ + 1]) << 8 |
               static_cast<std::uint32_t>(bytes_[at_ + 2]) << 16 |
               static_cast<std::uint32_t>(bytes_[at_ + 3]) << 24;
      }
      std::memcpy(&value, &word, sizeof value);
      at_ += 4;
    }
    return out;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

GruLayer TakeLayer(TableReader& reader, std::size_t input_size) {
  GruLayer layer;
  layer.w_ih = reader.Take(kLipSyncGateRows * input_size);
  layer.w_hh = reader.Take(kLipSyncGateRows * kLipSyncHidden);
  layer.b_ih = reader.Take(kLipSyncGateRows);
  layer.b_hh = reader.Take(kLipSyncGateRows);
  layer.input_size = input_size;
  return layer;
}

float Sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

}  // namespace

// The statements must keep this order, as the reader only moves forward. The floats add up to 4 *
// 26 + 25,920 (gru1) + 38,880 (gru2) + 972 (output) + 2,613 (filterbank) = 68,489.
LipSyncModel UnpackLipSyncModel(std::span<const std::uint8_t> table) {
  TableReader reader(table);
  LipSyncModel model;
  model.norm_scale = reader.Take(kLipSyncFeatures);
  model.norm_shift = reader.Take(kLipSyncFeatures);
  model.norm_mean = reader.Take(kLipSyncFeatures);
  model.norm_var = reader.Take(kLipSyncFeatures);
  model.gru1 = TakeLayer(reader, kLipSyncFeatures);
  model.gru2 = TakeLayer(reader, kLipSyncHidden);
  model.out_w = reader.Take(kLipSyncClasses * kLipSyncHidden);
  model.out_b = reader.Take(kLipSyncClasses);
  model.mel_fb = reader.Take(kLipSyncBins * kLipSyncBands);
  return model;
}

const LipSyncModel& lipsync_model() {
  static const LipSyncModel model = UnpackLipSyncModel(LipSyncWeightTable());
  return model;
}

float dot_f32(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  // Adding to -0.0f leaves every value as it is, even -0.0f, which a start of +0.0f would turn
  // into +0.0f.
  float sum = -0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

void gru_step(const GruLayer& layer, std::span<const float> x, std::span<float> h) {
  std::array<float, kLipSyncGateRows> gi;
  std::array<float, kLipSyncGateRows> gh;
  const std::size_t in = layer.input_size;
  // Finished before the next loop starts, because that loop overwrites h, which each of these sums
  // reads.
  for (std::size_t j = 0; j < kLipSyncGateRows; ++j) {
    gi[j] = dot_f32(std::span(layer.w_ih).subspan(j * in, in), x) + layer.b_ih[j];
    gh[j] = dot_f32(std::span(layer.w_hh).subspan(j * kLipSyncHidden, kLipSyncHidden), h) +
            layer.b_hh[j];
  }
  for (std::size_t k = 0; k < kLipSyncHidden; ++k) {
    const float r = Sigmoid(gi[k] + gh[k]);
    const float z = Sigmoid(gi[kLipSyncHidden + k] + gh[kLipSyncHidden + k]);
    // Unit k owns rows k, 80 + k and 160 + k. The reset gate scales the state's sum after its bias
    // b_hh is added, so weights trained with the reset applied to h beforehand would not fit.
    const float n = std::tanh(gi[2 * kLipSyncHidden + k] + r * gh[2 * kLipSyncHidden + k]);
    // The update gate is the share of the old state that is kept: z = 0.75, h = 0.4 and n = -0.4
    // give 0.3 - 0.1 = 0.2.
    h[k] = z * h[k] + (1.0f - z) * n;
  }
}

std::array<float, kLipSyncFeatures> NormaliseFeatures(const LipSyncModel& model,
                                                      std::span<const float> x) {
  std::array<float, kLipSyncFeatures> y;
  for (std::size_t j = 0; j < kLipSyncFeatures; ++j) {
    // The small term keeps a feature with zero variance from dividing by zero.
    y[j] = ((x[j] - model.norm_mean[j]) / std::sqrt(model.norm_var[j] + 0.00001f)) *
               model.norm_scale[j] +
           model.norm_shift[j];
  }
  return y;
}

std::array<float, kLipSyncClasses> LipSyncNetworkStep(const LipSyncModel& model,
                                                      std::span<const float> features,
                                                      std::span<float> h1, std::span<float> h2) {
  const std::array<float, kLipSyncFeatures> y = NormaliseFeatures(model, features);
  gru_step(model.gru1, y, h1);
  gru_step(model.gru2, h1, h2);
  std::array<float, kLipSyncClasses> logits;
  for (std::size_t c = 0; c < kLipSyncClasses; ++c) {
    // No softmax follows: it would not change which score is largest, and LipSyncClassOf needs
    // only that.
    logits[c] = dot_f32(std::span(model.out_w).subspan(c * kLipSyncHidden, kLipSyncHidden), h2) +
                model.out_b[c];
  }
  return logits;
}

}  // namespace rb
