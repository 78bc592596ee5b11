// The program's entry: prepares the process, opens the window and runs the
// event loop until the user closes it.
#pragma once

namespace rb {

// Returns the process exit status.
int Run(int argc, char** argv);

}  // namespace rb
