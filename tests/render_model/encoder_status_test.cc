/*
 * Tests the slot in the app's cache shelf that holds one encoder status. A single test walks it
 * through its states in turn: empty, filled, overwritten and emptied again. Each step builds on
 * the one before, so their order matters.
 */
#include "render_model/encoder_status.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "core/cache_shelf.h"

namespace rb {
namespace {

// Callers vary the codec alone, so two samples differ in nothing else.
EncoderStatus SampleStatus(std::string codec) {
  EncoderStatus status;
  status.gpus = {{"NVIDIA", "GeForce RTX 3060"}};
  status.label = "NVIDIA NVENC";
  status.codec = std::move(codec);
  status.preference = "auto";
  status.note = "chosen by test";
  status.extra = Json::object({{"hardware", true}});
  return status;
}

TEST(EncoderStatusSlot, StoreReplacesClearEmpties) {
  AppContext app;
  app.caches = std::make_shared<CacheShelf>();
  // Clearing a slot that holds nothing must leave it empty.
  clear_encoder_status(app);
  EXPECT_EQ(cached_encoder_status(app), std::nullopt);

  store_encoder_status(app, SampleStatus("h264_nvenc"));
  auto copy = cached_encoder_status(app);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(*copy, SampleStatus("h264_nvenc"));

  // The copy is independent of the slot.
  copy->gpus.clear();
  copy->note.reset();
  EXPECT_EQ(cached_encoder_status(app), SampleStatus("h264_nvenc"));

  store_encoder_status(app, SampleStatus("libx264"));
  EXPECT_EQ(cached_encoder_status(app)->codec, "libx264");

  clear_encoder_status(app);
  EXPECT_EQ(cached_encoder_status(app), std::nullopt);
}

}  // namespace
}  // namespace rb
