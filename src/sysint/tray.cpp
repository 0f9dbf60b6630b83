/*
 * Keeps the tray menu as plain data and mirrors it in a GTK indicator on the main thread. Start,
 * SetTooltip, SetLimitChecked and Stop change the shared state under its mutex, release it, then
 * hand a closure to the main thread; the closures for the tooltip and the mark reread the state,
 * so updates that pile up end at the newest value. Clicks from GTK and from Click meet in one
 * function, which copies the callback under the lock and starts it outside. The started and
 * stopped flags are never cleared, so a tray cannot be restarted.
 */
#include "sysint/tray.h"

#include <gio/gio.h>

#include <thread>

#include "sysint/main_thread.h"
#include "sysint/tray_internal.h"

namespace corvel::sysint {
namespace {

constexpr const char* kAppName = "Corvel Download Manager";
constexpr const char* kIndicatorId = "brisko";

// An empty entry becomes a separator. Order matters, as the first entry with an action is also the
// middle-click target. At most one entry may be checkable, because buildGtk keeps a single item
// and handler for the mark.
std::vector<TrayItem> menuModel() {
  return {
      {"Open Corvel Download Manager", "", TrayAction::show},
      {},
      {"Resume all", "", TrayAction::resumeAll},
      {"Pause all", "", TrayAction::pauseAll},
      {"Speed limit", "Toggle the speed limit set in Settings", TrayAction::toggleLimit, true},
      {},
      {"Quit Corvel Download Manager", "Stop all downloads and exit", TrayAction::quit},
  };
}

// The callback a click starts, on a thread of its own so the main loop never waits for it.
void call(const Tray::Callback& cb) {
  // The thread holds its own copy of the callback, so the caller's may go away meanwhile.
  if (cb) std::thread(cb).detach();
}

// The caller must hold s.mu.
Tray::Callback callbackFor(const Tray::Impl& s, TrayAction action) {
  switch (action) {
    case TrayAction::show: return s.onShow;
    case TrayAction::resumeAll: return s.onResumeAll;
    case TrayAction::pauseAll: return s.onPauseAll;
    case TrayAction::toggleLimit: return s.onToggleLimit;
    case TrayAction::quit: return s.onQuit;
  }
  return {};
}

void click(Tray::Impl& s, TrayAction action) {
  Tray::Callback cb;
  {
    std::lock_guard lock(s.mu);
    if (!s.started || s.stopped) return;
    cb = callbackFor(s, action);
  }
  call(cb);
}

// Main thread: shows the check mark the tray was last asked for. GTK's set_active emits
// "activate" on a check item, so the click handler is held back meanwhile.
void showLimitMark(Tray::Impl& s) {
  // Without an item the request is not lost: buildGtk applies limitChecked when it makes one.
  if (!s.limit) return;
  bool on;
  {
    std::lock_guard lock(s.mu);
    on = s.limitChecked;
  }
  g_signal_handler_block(s.limit, s.limitHandler);
  gtk_check_menu_item_set_active(s.limit, on);
  g_signal_handler_unblock(s.limit, s.limitHandler);
}

// Data of one item's click handler. Its reference keeps the state alive after the Tray object is
// gone, and forms a cycle with gtkMenu that destroyGtk breaks.
struct ItemClick {
  std::shared_ptr<Tray::Impl> tray;
  TrayAction action;
};

void onActivate(GtkMenuItem* item, gpointer data) {
  // With the limit off, a click makes GTK turn the mark on; showLimitMark turns it off again, the
  // callback starts, and a later SetLimitChecked(true) turns it on.
  auto* c = static_cast<ItemClick*>(data);
  // GTK toggled the mark before this handler ran; the mark follows SetLimitChecked only.
  if (GTK_IS_CHECK_MENU_ITEM(item)) showLimitMark(*c->tray);
  click(*c->tray, c->action);
}

// Main thread: the indicator and its menu, from the model.
void buildGtk(const std::shared_ptr<Tray::Impl>& s) {
  if (!GtkReady()) return;
  std::vector<TrayItem> model;
  std::string tooltip;
  TrayIcon icon;
  {
    std::lock_guard lock(s->mu);
    // Stop on the main thread runs destroyGtk at once, perhaps ahead of a build queued by another
    // thread; building after that would leave an icon with nothing to remove it.
    if (s->stopped) return;
    model = s->menu;
    tooltip = s->tooltip;
    icon = s->icon;
  }
  s->gtkMenu = gtk_menu_new();
  // Takes a reference of our own, given back in destroyGtk.
  g_object_ref_sink(s->gtkMenu);
  GtkWidget* first = nullptr;
  for (const auto& it : model) {
    GtkWidget* w;
    if (!it.action) {
      w = gtk_separator_menu_item_new();
    } else {
      w = it.checkable ? gtk_check_menu_item_new_with_label(it.title.c_str())
                       : gtk_menu_item_new_with_label(it.title.c_str());
      if (!it.tooltip.empty()) gtk_widget_set_tooltip_text(w, it.tooltip.c_str());
      gulong handler = g_signal_connect_data(
          w, "activate", G_CALLBACK(onActivate), new ItemClick{s, *it.action},
          [](gpointer data, GClosure*) { delete static_cast<ItemClick*>(data); }, GConnectFlags(0));
      if (it.checkable) {
        s->limit = GTK_CHECK_MENU_ITEM(w);
        s->limitHandler = handler;
      }
      if (!first) first = w;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(s->gtkMenu), w);
  }
  // Rereads limitChecked, so a change made since the model was copied also counts.
  showLimitMark(*s);
  gtk_widget_show_all(s->gtkMenu);

  s->indicator = app_indicator_new_with_path(kIndicatorId, icon.name.c_str(),
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             icon.themePath.c_str());
  app_indicator_set_title(s->indicator, tooltip.c_str());
  app_indicator_set_menu(s->indicator, GTK_MENU(s->gtkMenu));
  // Indicators have no plain click; hosts send a middle click here, and "Open" is first in the menu.
  if (first) app_indicator_set_secondary_activate_target(s->indicator, first);
  // Activated last, so the icon appears with its title and menu in place.
  app_indicator_set_status(s->indicator, APP_INDICATOR_STATUS_ACTIVE);
}

// Main thread: removes the icon and frees the menu (which holds the last references to s).
void destroyGtk(Tray::Impl& s) {
  if (s.indicator) {
    app_indicator_set_status(s.indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(s.indicator);
    s.indicator = nullptr;
  }
  // Points into the menu destroyed below without owning a reference; once null, a late
  // showLimitMark returns early.
  s.limit = nullptr;
  if (s.gtkMenu) {
    // Destroying the items drops their handlers, which deletes the ItemClick data and its
    // references to s.
    gtk_widget_destroy(s.gtkMenu);
    g_object_unref(s.gtkMenu);
    s.gtkMenu = nullptr;
  }
}

}  // namespace

// Blocks the caller for the bus round trip, with a two-second limit on the call; a missing bus or
// a failed call counts as no host.
bool TrayHostPresent() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      2000, nullptr, nullptr);
  // Must be a gboolean, not a bool: g_variant_get writes a whole int for "b".
  gboolean present = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &present);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return present;
}

Tray::Tray() : impl_(std::make_shared<Impl>()) { impl_->tooltip = kAppName; }

Tray::~Tray() { Stop(); }

void Tray::Start(const TrayIcon& icon) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->started || impl_->stopped) return;
    impl_->started = true;
    impl_->icon = icon;
    // Copied under the lock, so click never reads the public fields and assigning them after Start
    // has no effect.
    impl_->onShow = OnShow;
    impl_->onPauseAll = OnPauseAll;
    impl_->onResumeAll = OnResumeAll;
    impl_->onQuit = OnQuit;
    impl_->onToggleLimit = OnToggleLimit;
    impl_->menu = menuModel();
    // A SetLimitChecked before Start found an empty menu and could only store limitChecked.
    for (auto& it : impl_->menu)
      if (it.checkable) it.checked = impl_->limitChecked;
  }
  // The lock must be free here: on the main thread buildGtk runs at once and takes it again.
  RunOnMain([s = impl_] { buildGtk(s); });
}

void Tray::SetTooltip(const std::string& text) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->tooltip = text;
  }
  RunOnMain([s = impl_] {
    // Not built yet or already removed; a build still to come picks up the stored tooltip.
    if (!s->indicator) return;
    std::string title;
    {
      std::lock_guard lock(s->mu);
      title = s->tooltip;
    }
    app_indicator_set_title(s->indicator, title.c_str());
  });
}

void Tray::SetLimitChecked(bool on) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->limitChecked = on;
    for (auto& it : impl_->menu)
      if (it.checkable) it.checked = on;
  }
  RunOnMain([s = impl_] { showLimitMark(*s); });
}

void Tray::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    // Nothing was built, but stopped stays set and makes a later Start do nothing.
    if (!impl_->started) return;
  }
  RunOnMain([s = impl_] { destroyGtk(*s); });
}

std::vector<TrayItem> Tray::Menu() const {
  std::lock_guard lock(impl_->mu);
  return impl_->menu;
}

std::string Tray::Tooltip() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tooltip;
}

void Tray::Click(TrayAction action) { click(*impl_, action); }

}  // namespace corvel::sysint
