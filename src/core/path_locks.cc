/*
 * Counts each caller into its name's entry under the registry mutex before it blocks, so the last
 * guard out can erase the entry.
 */
#include "core/path_locks.h"

namespace rb {

PathLocks::Guard PathLocks::Lock(const std::string& name) {
  Entries::iterator entry;
  {
    std::lock_guard lock(mu_);
    entry = entries_.try_emplace(name).first;
    ++entry->second.users;
  }
  entry->second.mu.lock();
  return Guard(*this, entry);
}

PathLocks::Guard::~Guard() {
  if (owner_ == nullptr) return;
  // Unlock first: the erase below destroys this mutex.
  entry_->second.mu.unlock();
  std::lock_guard lock(owner_->mu_);
  if (--entry_->second.users == 0) owner_->entries_.erase(entry_);
}

std::size_t PathLocks::size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace rb
