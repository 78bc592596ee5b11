#include "core/cancel.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "core/poisonable_mutex.h"

namespace rb {
namespace {

// Wakes every waiter at once. A waiter notes the generation when it registers
// and counts any later generation as its wake, so a wake that comes before it
// starts to wait is not lost.
class CancelNotifier {
 public:
  std::uint64_t Register() {
    std::lock_guard lock(mu_);
    return generation_;
  }
  void WaitPast(std::uint64_t registered) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return generation_ != registered; });
  }
  void WakeAll() {
    {
      std::lock_guard lock(mu_);
      ++generation_;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t generation_ = 0;
};

struct TagWatcher {
  std::string tag;
  CancelToken token;
};

// Whether cancelling `cancelled` reaches a job tagged `tag`: the same tag, or
// `cancelled` followed by a '/' at the start of `tag`.
bool Reaches(std::string_view cancelled, std::string_view tag) {
  if (!tag.starts_with(cancelled)) return false;
  return tag.size() == cancelled.size() || tag[cancelled.size()] == '/';
}

}  // namespace

struct CancelRegistry::State {
  PoisonableMutex<std::set<std::string, std::less<>>> tags;
  CancelNotifier notifier;

  // The tokens of TagCancelWatch, under a lock of their own. A watch adds
  // itself before it checks the set and a cancel inserts before it scans the
  // watches, so one of the two always sees the other.
  std::mutex watchers_mu;
  std::uint64_t next_watcher_id = 1;
  std::map<std::uint64_t, TagWatcher> watchers;
};

CancelRegistry::CancelRegistry() : state_(std::make_unique<State>()) {}
CancelRegistry::~CancelRegistry() = default;

void CancelRegistry::Cancel(std::string_view tag) {
  if (tag.empty()) return;
  State& registry = *state_;
  bool recorded = false;
  if (auto guard = registry.tags.Lock()) {
    (*guard)->emplace(tag);
    recorded = true;
  }
  if (recorded) {
    std::vector<CancelToken> reached;
    {
      std::lock_guard lock(registry.watchers_mu);
      for (auto it = registry.watchers.begin(); it != registry.watchers.end();) {
        if (Reaches(tag, it->second.tag)) {
          reached.push_back(it->second.token);
          it = registry.watchers.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Outside the lock: cancelling runs the jobs' callbacks (killing a child,
    // aborting a transfer).
    for (const CancelToken& token : reached) token.Cancel();
  }
  registry.notifier.WakeAll();
}

bool CancelRegistry::IsCancelled(std::string_view tag) const {
  auto guard = state_->tags.Lock();
  if (!guard) return false;
  const auto& tags = **guard;
  if (tags.contains(tag)) return true;
  for (std::size_t at = 0; at < tag.size(); ++at) {
    if (tag[at] == '/' && tags.contains(tag.substr(0, at))) return true;
  }
  return false;
}

void CancelRegistry::WaitCancelled(std::string_view tag) const {
  CancelNotifier& notifier = state_->notifier;
  for (;;) {
    const std::uint64_t registered = notifier.Register();
    if (IsCancelled(tag)) return;
    notifier.WaitPast(registered);
  }
}

TagCancelWatch::TagCancelWatch(CancelRegistry& registry_in, std::string tag)
    : registry_(registry_in) {
  CancelRegistry::State& registry = *registry_.state_;
  {
    std::lock_guard lock(registry.watchers_mu);
    id_ = registry.next_watcher_id++;
    registry.watchers.emplace(id_, TagWatcher{tag, token_});
  }
  // Checked only once registered: a cancel from now on finds the watch.
  if (registry_.IsCancelled(tag)) token_.Cancel();
}

TagCancelWatch::~TagCancelWatch() {
  CancelRegistry::State& registry = *registry_.state_;
  std::lock_guard lock(registry.watchers_mu);
  registry.watchers.erase(id_);
}

}  // namespace rb
