// The caches that last as long as the program, held by the services context
// so each program (and each test's) has its own: one object of each type,
// made on first use. Core keeps them without knowing their types, so the
// subsystems above it keep theirs here too. Thread-safe; the objects guard
// their own state.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace rb {

class CacheShelf {
 public:
  // The shelf's T, made by `make()` (which answers a std::shared_ptr<T>) the
  // first time it is asked for. The reference lives as long as the shelf.
  template <typename T, typename Make>
  T& Get(Make&& make) {
    std::lock_guard lock(mu_);
    std::shared_ptr<void>& slot = items_[std::type_index(typeid(T))];
    if (!slot) slot = std::shared_ptr<T>(std::forward<Make>(make)());
    return *static_cast<T*>(slot.get());
  }
  template <typename T>
  T& Get() {
    return Get<T>([] { return std::make_shared<T>(); });
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> items_;
};

}  // namespace rb
