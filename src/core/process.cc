// Placeholder until the process layer lands.
#include "core/process.h"

#include <cstring>

#include <fmt/format.h>

namespace rb {
struct ChildProcess::Impl {};
ChildProcess::~ChildProcess() = default;
void ChildProcess::Kill() {}
std::string OsErrorText(int error_number) {
  return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}
std::string ProcessOutcome::StatusText() const {
  return exit_code ? fmt::format("exit Some({})", *exit_code) : "exit None";
}
}  // namespace rb
