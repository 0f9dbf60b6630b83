#include "sysint/tray.h"

#include <gio/gio.h>

#include <cstring>
#include <thread>

#include "sysint/main_thread.h"
#include "sysint/tray_internal.h"

namespace corvel::sysint {
namespace {

constexpr const char* kAppName = "Corvel Download Manager";
constexpr const char* kIndicatorId = "brisko";
// Where libayatana-appindicator exports the item of kIndicatorId.
constexpr const char* kItemPath = "/org/ayatana/NotificationItem/brisko";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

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

// A dark GTK theme is taken to mean a dark panel.
bool darkDesktop() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return false;
  gboolean preferDark = FALSE;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &preferDark, "gtk-theme-name", &theme, nullptr);
  gchar* lower = theme ? g_ascii_strdown(theme, -1) : nullptr;
  bool dark = preferDark || (lower && std::strstr(lower, "dark"));
  g_free(lower);
  g_free(theme);
  return dark;
}

std::string iconNameFor(const TrayIcon& icon) {
  return darkDesktop() && !icon.darkName.empty() ? icon.darkName : icon.name;
}

void onThemeChanged(GtkSettings*, GParamSpec*, gpointer data) {
  auto* s = static_cast<Tray::Impl*>(data);
  if (!s->indicator) return;
  TrayIcon icon;
  {
    std::lock_guard lock(s->mu);
    icon = s->icon;
  }
  app_indicator_set_icon_full(s->indicator, iconNameFor(icon).c_str(), kAppName);
}

// The host's Activate call (a plain click on the icon), which the indicator library does not
// answer, is caught on its way in and answered here; everything else passes. Runs on GDBus's
// own thread.
struct ActivateFilter {
  std::weak_ptr<Tray::Impl> tray;
};

GDBusMessage* catchActivate(GDBusConnection* bus, GDBusMessage* message, gboolean incoming, gpointer data) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
      g_strcmp0(g_dbus_message_get_path(message), kItemPath) != 0 ||
      g_strcmp0(g_dbus_message_get_interface(message), kItemInterface) != 0 ||
      g_strcmp0(g_dbus_message_get_member(message), "Activate") != 0)
    return message;
  GDBusMessage* reply = g_dbus_message_new_method_reply(message);
  g_dbus_connection_send_message(bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref(reply);
  g_object_unref(message);
  if (auto s = static_cast<ActivateFilter*>(data)->tray.lock()) click(*s, TrayAction::show);
  return nullptr;
}

// Main thread: the indicator and its menu, from the model.
void buildGtk(const std::shared_ptr<Tray::Impl>& s) {
  if (!GtkReady() || s->indicator) return;
  std::vector<TrayItem> model;
  std::string tooltip;
  TrayIcon icon;
  {
    std::lock_guard lock(s->mu);
    if (s->stopped) return;
    model = s->menu;
    tooltip = s->tooltip;
    icon = s->icon;
  }
  s->gtkMenu = gtk_menu_new();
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
  showLimitMark(*s);
  gtk_widget_show_all(s->gtkMenu);

  // Caught before the indicator exports its item, so no early click is lost.
  s->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (s->bus)
    s->activateFilter = g_dbus_connection_add_filter(s->bus, catchActivate, new ActivateFilter{s},
                                                     [](gpointer f) { delete static_cast<ActivateFilter*>(f); });
  s->indicator = app_indicator_new_with_path(kIndicatorId, iconNameFor(icon).c_str(),
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             icon.themePath.c_str());
  app_indicator_set_title(s->indicator, tooltip.c_str());
  app_indicator_set_menu(s->indicator, GTK_MENU(s->gtkMenu));
  // A middle click comes as SecondaryActivate, which the library turns into this item's click.
  if (first) app_indicator_set_secondary_activate_target(s->indicator, first);
  app_indicator_set_status(s->indicator, APP_INDICATOR_STATUS_ACTIVE);
  if (GtkSettings* settings = gtk_settings_get_default()) {
    s->themeHandlers[0] = g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(onThemeChanged), s.get());
    s->themeHandlers[1] =
        g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(onThemeChanged), s.get());
  }
  std::lock_guard lock(s->mu);
  s->shown = !s->stopped;
}

// Main thread: removes the icon and frees the menu (which holds the last references to s).
void destroyGtk(Tray::Impl& s) {
  if (GtkSettings* settings = gtk_settings_get_default()) {
    for (gulong& h : s.themeHandlers)
      if (h) g_signal_handler_disconnect(settings, h);
  }
  s.themeHandlers[0] = s.themeHandlers[1] = 0;
  if (s.bus) {
    if (s.activateFilter) g_dbus_connection_remove_filter(s.bus, s.activateFilter);
    s.activateFilter = 0;
    g_clear_object(&s.bus);
  }
  {
    std::lock_guard lock(s.mu);
    s.shown = false;
  }
  if (s.indicator) {
    app_indicator_set_status(s.indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(s.indicator);
    s.indicator = nullptr;
  }
  s.limit = nullptr;
  if (s.gtkMenu) {
    gtk_widget_destroy(s.gtkMenu);
    g_object_unref(s.gtkMenu);
    s.gtkMenu = nullptr;
  }
}

// Main thread: follows the tray host, making the indicator whenever one is there.
void watchHost(const std::shared_ptr<Tray::Impl>& s) {
  {
    std::lock_guard lock(s->mu);
    if (s->stopped) return;
  }
  std::weak_ptr<Tray::Impl> weak = s;
  s->hostWatch = std::make_unique<TrayHostWatch>([weak](bool present) {
    auto tray = weak.lock();
    if (!tray) return;
    if (present)
      buildGtk(tray);
    else
      destroyGtk(*tray);
  });
}

}  // namespace

Tray::Tray() : impl_(std::make_shared<Impl>()) { impl_->tooltip = kAppName; }

Tray::~Tray() { Stop(); }

void Tray::Start(const TrayIcon& icon) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->started || impl_->stopped) return;
    impl_->started = true;
    impl_->icon = icon;
    impl_->onShow = OnShow;
    impl_->onPauseAll = OnPauseAll;
    impl_->onResumeAll = OnResumeAll;
    impl_->onQuit = OnQuit;
    impl_->onToggleLimit = OnToggleLimit;
    impl_->menu = menuModel();
    for (auto& it : impl_->menu)
      if (it.checkable) it.checked = impl_->limitChecked;
  }
  RunOnMain([s = impl_] { watchHost(s); });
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
    impl_->shown = false;  // the icon goes with the next turn of the main loop
    if (!impl_->started) return;
  }
  RunOnMain([s = impl_] {
    s->hostWatch.reset();
    destroyGtk(*s);
  });
}

bool Tray::Shown() const {
  std::lock_guard lock(impl_->mu);
  return impl_->shown;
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
