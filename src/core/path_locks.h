// Locks taken by name (a folder, a file, a scene's stem): users of one name
// take turns, users of different names never wait for each other. A name is
// remembered only while someone holds or waits for its lock, so a registry
// never grows with the names a long session has seen. Thread-safe.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace rb {

class PathLocks {
  struct Entry {
    std::mutex mu;
    int users = 0;  // holders and waiters
  };
  // std::map: an entry never moves while a guard points at it.
  using Entries = std::map<std::string, Entry>;

 public:
  // Holds the lock of one name until it is dropped.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(other.owner_), entry_(other.entry_) {
      other.owner_ = nullptr;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard();

   private:
    friend class PathLocks;
    Guard(PathLocks& owner, Entries::iterator entry) : owner_(&owner), entry_(entry) {}
    PathLocks* owner_;
    Entries::iterator entry_;
  };

  // Waits until no one else holds `name`'s lock, then holds it.
  [[nodiscard]] Guard Lock(const std::string& name);

  // How many names are remembered now.
  std::size_t size();

 private:
  std::mutex mu_;
  Entries entries_;
};

}  // namespace rb
