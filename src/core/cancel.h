// The cancel registry of job tags. The interface may give a long job (image
// generation, stock search, stock download) a tag; `visuals_cancel` marks a tag
// cancelled for the rest of the process, which stops every job whose tag is
// that tag or continues it after a '/' ("a" reaches "a/b" and "a/b/c", not
// "ab"). The program holds one registry in its services context; nothing is
// ever removed from it. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <memory>

#include "core/cancel_token.h"
#include "core/error.h"

namespace rb {

class CancelRegistry {
 public:
  CancelRegistry();
  ~CancelRegistry();
  CancelRegistry(const CancelRegistry&) = delete;
  CancelRegistry& operator=(const CancelRegistry&) = delete;

  // Marks `tag` cancelled and wakes every waiter, even when the tag already was
  // cancelled. An empty tag changes nothing and wakes nobody.
  void Cancel(std::string_view tag);

  // True when the tag, or one of its ancestors (the prefixes ending just
  // before one of its '/'), has been cancelled. False while the registry's
  // lock is unusable.
  bool IsCancelled(std::string_view tag) const;

  // Blocks until IsCancelled(tag) holds; never returns for a tag that is never
  // cancelled. A cancel that lands between the check and the wait is not lost.
  void WaitCancelled(std::string_view tag) const;

 private:
  friend class TagCancelWatch;
  struct State;
  std::unique_ptr<State> state_;
};

// A cancel token that follows a tag for the lifetime of this object: it is
// cancelled as soon as the tag is (at once when it already is), so the HTTP
// transfers, sleeps and child processes the job hands it to stop early.
class TagCancelWatch {
 public:
  TagCancelWatch(CancelRegistry& registry, std::string tag);
  ~TagCancelWatch();
  TagCancelWatch(const TagCancelWatch&) = delete;
  TagCancelWatch& operator=(const TagCancelWatch&) = delete;

  const CancelToken& token() const { return token_; }

 private:
  CancelRegistry& registry_;
  CancelToken token_;
  std::uint64_t id_;
};

// Runs a tagged job's work the way every tagged job runs it: without a tag, or
// with an empty one, the work runs and cannot be cancelled; with a cancelled
// tag the answer is "cancelled" and the work never starts; otherwise the work
// runs with a token that follows the tag, and once the tag is cancelled the
// answer is "cancelled" whatever the work made of it. The work is expected to
// stop at its next wait on the token and clean up after itself.
// `work` is called as Result<T>(const CancelToken&).
template <typename Work>
auto RaceCancelled(CancelRegistry& registry, const std::optional<std::string>& tag, Work&& work)
    -> decltype(work(std::declval<const CancelToken&>())) {
  if (!tag || tag->empty()) return work(CancelToken::Never());
  if (registry.IsCancelled(*tag)) return Fail("cancelled");
  TagCancelWatch watch(registry, *tag);
  auto answer = work(watch.token());
  if (watch.token().IsCancelled()) return Fail("cancelled");
  return answer;
}

}  // namespace rb
