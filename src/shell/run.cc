// Placeholder until the window lands.
#include "shell/run.h"

#include "startup/wiring.h"

namespace rb {

int Run(int, char**) {
  RegisterAllCommands();
  return 0;
}

}  // namespace rb
