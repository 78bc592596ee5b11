// The one managed render state: the cancel token of the current render and the
// slot of its running ffmpeg children (empty when no render step runs; a
// render runs several steps at once). Created idle by the program's assembly
// and lent to handlers through AppContext::render_state. A render's token is
// taken the moment `render_video` arrives (Arm), before its task starts, so
// that a `render_cancel` sent right after it reaches that render; the render
// makes it current once it holds the render lock (BeginRender), hands it to
// every child it runs and every wait it makes, and puts each step's child in
// the slot; `render_cancel` cancels the current and every armed token and
// kills the children. What makes a render's work final (the finished video
// moved over the output) happens under the same lock as a cancel's first
// step, so a cancel comes either before it, and nothing is changed, or after.
// Thread-safe; the lock is held only to look at, put in or take out the child
// or the token, and across that final step, never across a wait.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/cancel_token.h"
#include "core/error.h"
#include "core/process.h"

namespace rb {

class RenderState {
 public:
  // The current render's token; cancelled once `render_cancel` ran.
  CancelToken cancel_token() const;
  bool IsCancelled() const;

  // A fresh token for a render that has just been asked for: a cancel from
  // now on reaches it, and the cancel of an earlier render does not.
  CancelToken Arm();
  // The render holding `token` (from Arm) starts: its token becomes the
  // current one. A render that is refused drops it (Disarm).
  void BeginRender(const CancelToken& token);
  void Disarm(const CancelToken& token);
  // Arm and BeginRender at once, for a render asked for without an arrival.
  CancelToken BeginRender();

  // Cancels the current token first, then takes every child out of the slot
  // and kills them all: a step that starts after the children were taken sees
  // the cancel and does not start another child.
  void Cancel();

  // Runs `finish` unless the current render is cancelled, or a cancel has
  // begun: a cancel that arrives while it runs waits for it.
  // REQUIRES: `finish` is short and does not call into this state (it runs
  // under the lock).
  // Failure: "cancelled", or `finish`'s own.
  Result<void> FinishUnlessCancelled(const std::function<Result<void>()>& finish);

  // Whether a render step's child is in the slot, that is a render is running.
  bool HasChild() const;
  // Puts a step's child in the slot beside the children of steps running at
  // the same time. Answers false, and leaves the slot as it was, once the
  // render is cancelled: the step must stop (and end the child it started).
  bool PutChild(std::shared_ptr<ChildProcess> child);
  // Takes one step's child out of the slot once it has ended; the others stay.
  void RemoveChild(const std::shared_ptr<ChildProcess>& child);
  // Empties the slot and answers the child put in last (none when empty).
  std::shared_ptr<ChildProcess> TakeChild();

 private:
  mutable std::mutex mu_;
  CancelToken token_;                                  // guarded by mu_
  // The token a cancel has begun on (its callbacks run outside the lock).
  std::optional<CancelToken> cancelling_;              // guarded by mu_
  std::vector<CancelToken> armed_;                     // guarded by mu_
  std::vector<std::shared_ptr<ChildProcess>> children_;  // guarded by mu_
};

// Failure: "cancelled" once the render was cancelled; a step checks it before
// it starts work.
Result<void> CheckCancelled(const RenderState& state);

}  // namespace rb
