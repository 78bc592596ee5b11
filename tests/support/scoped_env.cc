/*
 * Saves a piece of process state on construction, changes it, and restores it on destruction, so
 * nested scopes must end in reverse order.
 */
#include "support/scoped_env.h"

#include <cstdlib>

namespace rb::testing {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied at once, as setenv may invalidate the pointer getenv gave.
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedWorkingDir::ScopedWorkingDir(const std::filesystem::path& dir)
    : previous_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

ScopedWorkingDir::~ScopedWorkingDir() {
  // The ec overload keeps a vanished folder from throwing out of a destructor.
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
}

}  // namespace rb::testing
