/*
 * Hands work to GLib's default main context; the heap copy outlives the caller and is deleted by
 * the destroy callback after its one run.
 */
#include "shell/main_thread.h"

#include <glib.h>

namespace rb {

void RunOnMainThread(std::function<void()> work) {
  auto* heap = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace rb
