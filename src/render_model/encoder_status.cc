#include "render_model/encoder_status.h"

#include <utility>

#include "core/poisonable_mutex.h"

namespace rb {

namespace {
PoisonableMutex<std::optional<EncoderStatus>>& EncoderSlot() {
  static auto* slot = new PoisonableMutex<std::optional<EncoderStatus>>();
  return *slot;
}
}  // namespace

std::optional<EncoderStatus> cached_encoder_status() {
  auto guard = EncoderSlot().Lock();
  if (!guard) return std::nullopt;
  return **guard;
}

void store_encoder_status(EncoderStatus record) {
  auto guard = EncoderSlot().Lock();
  if (!guard) return;
  **guard = std::move(record);
}

void clear_encoder_status() {
  auto guard = EncoderSlot().Lock();
  if (!guard) return;
  (*guard)->reset();
}

}  // namespace rb
