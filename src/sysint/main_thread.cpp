#include "sysint/main_thread.h"

#include <gtk/gtk.h>

namespace corvel::sysint {

bool RunOnMain(std::function<void()> fn) {
  GMainContext* main = g_main_context_default();
  if (g_main_context_is_owner(main)) {
    fn();
    return true;
  }
  // g_main_context_invoke_full would run fn right here when nobody owns the context; GTK must
  // never be called from this thread, so the work is always queued instead. Nobody owning it
  // means either a loop about to start (GTK is initialised: queue for it) or no loop at all.
  if (g_main_context_acquire(main)) {
    g_main_context_release(main);
    if (!GtkReady()) return false;
  }
  auto* work = new std::function<void()>(std::move(fn));
  GSource* idle = g_idle_source_new();
  g_source_set_priority(idle, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      idle,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      work, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(idle, main);
  g_source_unref(idle);
  return true;
}

bool GtkReady() { return gdk_display_get_default() != nullptr; }

}  // namespace corvel::sysint
