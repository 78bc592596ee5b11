/*
 * Reads, replaces and empties one shared slot, each under its own lock, so a read followed by a
 * store is not a single step.
 */
#include "render_model/encoder_status.h"

#include <utility>

#include "core/cache_shelf.h"
#include "core/poisonable_mutex.h"

namespace rb {

namespace {

// The caches are asked for this type, which is how all three functions reach the same slot.
struct EncoderSlotHolder {
  PoisonableMutex<std::optional<EncoderStatus>> slot;
};

PoisonableMutex<std::optional<EncoderStatus>>& EncoderSlot(const AppContext& app) {
  return app.caches->Get<EncoderSlotHolder>().slot;
}

}  // namespace

std::optional<EncoderStatus> cached_encoder_status(const AppContext& app) {
  auto guard = EncoderSlot(app).Lock();
  if (!guard) return std::nullopt;
  // The copy is made before the guard is released.
  return **guard;
}

void store_encoder_status(const AppContext& app, EncoderStatus record) {
  auto guard = EncoderSlot(app).Lock();
  if (!guard) return;
  **guard = std::move(record);
}

void clear_encoder_status(const AppContext& app) {
  auto guard = EncoderSlot(app).Lock();
  if (!guard) return;
  (*guard)->reset();
}

}  // namespace rb
