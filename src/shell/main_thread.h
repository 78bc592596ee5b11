// The one way work reaches the GTK main thread from elsewhere. Thread-safe.
#pragma once

#include <functional>

namespace rb {

// Runs `work` on the main thread: at once when called there, else from the
// main loop as soon as it is idle.
void RunOnMainThread(std::function<void()> work);

}  // namespace rb
