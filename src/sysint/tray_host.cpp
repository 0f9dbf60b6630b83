/*
 * Finds out whether a tray host is there in two ways: one blocking question, and a watch driven by
 * the main loop. The watch follows the owner of the watcher's bus name; each new owner gets signal
 * subscriptions and an asynchronous property read, and all answers meet in report(), which passes
 * on changes. When the owner goes, forget() drops what was tied to it. The shared State outlives
 * the watch object while GLib still holds callbacks, and its ended flag silences them.
 */
#include "sysint/tray_host.h"

#include <gio/gio.h>

#include <string>

namespace corvel::sysint {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";

// Reads IsStatusNotifierHostRegistered from a Get reply ("(v)" holding a boolean).
bool hostRegistered(GVariant* reply) {
  // A call that failed or timed out gives no reply, which counts as no host.
  if (!reply) return false;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // The call checks just the outer "(v)", so the type inside the variant is tested before it is
  // read as a boolean.
  bool registered = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  if (value) g_variant_unref(value);
  return registered;
}

GVariant* getHostProperty(GDBusConnection* bus, const char* destination, int timeoutMs) {
  return g_dbus_connection_call_sync(bus, destination, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                                     g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered"),
                                     G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutMs, nullptr,
                                     nullptr);
}

}  // namespace

bool TrayHostPresent() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = getHostProperty(bus, kWatcherName, 2000);
  bool present = hostRegistered(reply);
  if (reply) g_variant_unref(reply);
  g_object_unref(bus);
  return present;
}

// Shared with the bus callbacks, which hold a reference of their own until they have run, so a
// reply arriving after the watch is gone finds the state and sees that it has ended.
struct TrayHostWatch::State : std::enable_shared_from_this<TrayHostWatch::State> {
  std::function<void(bool)> onChange;
  bool ended = false;
  bool present = false;
  // Tells "no answer yet" from "no host": present starts false, so without this flag a first
  // answer of false would look like no change and never reach onChange.
  bool reported = false;
  guint nameWatch = 0;
  GDBusConnection* bus = nullptr;  // while the watcher's name has an owner
  // Calls and subscriptions are addressed to this owner, not to the well-known name, so a
  // successor's messages don't mix with its own.
  std::string owner;
  guint registered = 0, unregistered = 0;
  GCancellable* pending = nullptr;  // the property read in flight

  void report(bool now) {
    if (ended || (reported && now == present)) return;
    reported = true;
    // Stored before the call, so Present() gives the new state inside onChange.
    present = now;
    if (onChange) onChange(now);
  }

  // Asks the watcher again; the answer replaces any question still in flight.
  void ask() {
    if (!bus) return;
    if (pending) g_cancellable_cancel(pending);
    g_clear_object(&pending);
    pending = g_cancellable_new();
    g_dbus_connection_call(
        bus, owner.c_str(), kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, pending,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          // Takes over the reference made by ref() and frees it on every path, cancelled or not.
          std::unique_ptr<std::shared_ptr<State>> self(static_cast<std::shared_ptr<State>*>(data));
          GError* err = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
          bool cancelled = err && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
          g_clear_error(&err);
          // A cancelled read must leave pending alone, since it may already belong to the newer
          // question. Any other error leaves reply null and reports false.
          if (!cancelled) {
            (*self)->report(hostRegistered(reply));
            g_clear_object(&(*self)->pending);
          }
          if (reply) g_variant_unref(reply);
        },
        ref());
  }

  // Bus callbacks may still come after their source was removed: each holds a reference.
  gpointer ref() { return new std::shared_ptr<State>(shared_from_this()); }
  static void unref(gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); }
  static State* of(gpointer data) { return static_cast<std::shared_ptr<State>*>(data)->get(); }

  static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*,
                       gpointer data) {
    State* s = of(data);
    if (s->ended) return;
    if (g_strcmp0(signal, "StatusNotifierHostRegistered") == 0)
      s->report(true);
    else
      s->ask();  // another host may still be there
  }

  static void onAppeared(GDBusConnection* connection, const gchar*, const gchar* nameOwner, gpointer data) {
    State* s = of(data);
    if (s->ended) return;
    // Run before the ids below are overwritten, or older subscriptions could no longer be removed.
    s->forget();
    s->bus = G_DBUS_CONNECTION(g_object_ref(connection));
    s->owner = nameOwner;
    for (auto [signal, id] : {std::pair{"StatusNotifierHostRegistered", &s->registered},
                              std::pair{"StatusNotifierHostUnregistered", &s->unregistered}})
      *id = g_dbus_connection_signal_subscribe(connection, nameOwner, kWatcherInterface, signal, kWatcherPath,
                                               nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &State::onSignal, s->ref(), &State::unref);
    // Asked after subscribing, so a host that registers in between is still noticed through its
    // signal.
    s->ask();
  }

  // GLib also calls this when the name has no owner at the start or the bus can't be reached, so
  // the first report comes then too.
  static void onVanished(GDBusConnection*, const gchar*, gpointer data) {
    State* s = of(data);
    if (s->ended) return;
    s->forget();
    s->report(false);
  }

  // Drops what belongs to the watcher that owned the name.
  void forget() {
    if (pending) g_cancellable_cancel(pending);
    g_clear_object(&pending);
    // Unsubscribing needs the connection, so it is released last.
    if (bus) {
      for (guint* id : {&registered, &unregistered})
        if (*id) g_dbus_connection_signal_unsubscribe(bus, *id);
      g_clear_object(&bus);
    }
    registered = unregistered = 0;
    owner.clear();
  }
};

TrayHostWatch::TrayHostWatch(std::function<void(bool present)> onChange) : s_(std::make_shared<State>()) {
  s_->onChange = std::move(onChange);
  s_->nameWatch = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                   &State::onAppeared, &State::onVanished, s_->ref(), &State::unref);
}

TrayHostWatch::~TrayHostWatch() {
  // Set first, so a callback already queued returns without calling onChange.
  s_->ended = true;
  g_bus_unwatch_name(s_->nameWatch);
  s_->forget();
}

bool TrayHostWatch::Present() const { return s_->present; }

}  // namespace corvel::sysint
