/*
 * Plays the panel's side of the tray protocol on a session bus, so an item under test has
 * something to register with. A private thread connects, claims the watcher name and then serves
 * registrations and property reads from its own GLib main context until the destructor quits the
 * loop. The constructor waits for the connection attempt to end, so its outcome is known once the
 * object exists. Registrations arrive on that thread while tests read them from theirs, which is
 * why the list sits behind a mutex. Host announcements are handed to the thread, but calls to an
 * item are made from the caller's.
 */
#include "status_notifier_watcher.h"

#include <gio/gio.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

namespace corvel::testing {

namespace {

// GDBus checks incoming calls against this description before dispatching them, so the handlers
// need not test argument types or unknown names.
constexpr const char* kIntrospection = R"xml(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)xml";

}  // namespace

struct StatusNotifierWatcher::State {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread thread;
  GDBusConnection* bus = nullptr;
  std::string error;

  // Guards hostRegistered and items. The fields error and bus are set before the constructor
  // returns, so they are read without it.
  mutable std::mutex mu;
  bool hostRegistered = true;
  // Kept in order of registration, so the last entry is the newest; an item that registers twice
  // is listed twice.
  std::vector<std::pair<std::string, std::string>> items;  // bus name, object path

  // Runs fn on the watcher's thread and waits for it.
  void OnThread(const std::function<void()>& fn) {
    std::promise<void> done;
    auto work = [&] {
      fn();
      done.set_value();
    };
    // The callback gets a pointer to work on this stack frame, so the function must wait below
    // until fn has run.
    g_main_context_invoke(
        context,
        [](gpointer p) -> gboolean {
          (*static_cast<decltype(work)*>(p))();
          return G_SOURCE_REMOVE;
        },
        &work);
    done.get_future().wait();
  }

  static void OnMethod(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                       GVariant* params, GDBusMethodInvocation* call, gpointer data) {
    auto* s = static_cast<State*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      // "&s" borrows the text from params instead of copying it, so service is not to be freed.
      g_variant_get(params, "(&s)", &service);
      // Items give their object path (the name is the caller's) or a bus name (the path is the
      // usual one).
      std::string name = sender, path = service;
      // From sender ":1.7", "/org/x/Item" is stored as (":1.7", "/org/x/Item"), while "org.x.Item"
      // becomes ("org.x.Item", "/StatusNotifierItem").
      if (!g_str_has_prefix(service, "/")) {
        name = service;
        path = "/StatusNotifierItem";
      }
      {
        std::lock_guard lock(s->mu);
        s->items.emplace_back(name, path);
      }
      // Sent after the item is stored, so a listener that reads the property in response finds it
      // there.
      g_dbus_connection_emit_signal(s->bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                    "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", (name + path).c_str()), nullptr);
    }
    // Each call is answered, or its caller would wait for a timeout; RegisterStatusNotifierHost
    // gets this empty reply and changes nothing.
    g_dbus_method_invocation_return_value(call, nullptr);
  }

  static GVariant* OnGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                         gpointer data) {
    auto* s = static_cast<State*>(data);
    std::lock_guard lock(s->mu);
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(s->hostRegistered);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    // Only RegisteredStatusNotifierItems is left of the declared properties; with no items it
    // yields an empty array.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& [name, path] : s->items) g_variant_builder_add(&b, "s", (name + path).c_str());
    return g_variant_builder_end(&b);
  }

  void Start() {
    // Must come before the connection and the object are set up: GDBus delivers to the context
    // that is the thread's default at registration. Pushing also acquires the context, so OnThread
    // from another thread queues its work even before the loop runs.
    g_main_context_push_thread_default(context);
    GError* err = nullptr;
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // A connection of its own, not the process-wide one of g_bus_get_sync, so it can be closed
    // without cutting off the code under test.
    bus = g_dbus_connection_new_for_address_sync(
        address ? address : "", GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!bus) {
      error = std::string("can't reach the session bus: ") + err->message;
      g_error_free(err);
      return;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {&State::OnMethod, &State::OnGet, nullptr, {}};
    g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    g_dbus_node_info_unref(node);
    // The name is requested only after the object is registered, so whoever sees the name appear
    // can already call it.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
    guint32 answer = 0;
    if (reply) {
      g_variant_get(reply, "(u)", &answer);
      g_variant_unref(reply);
    }
    // A failed call leaves answer at 0 and err set; a name owned by someone else gives 3 without
    // err. Both end here, the second without a detail.
    if (answer != 1 /* PRIMARY_OWNER */)
      error = "can't own org.kde.StatusNotifierWatcher" + (err ? std::string(": ") + err->message : std::string());
    g_clear_error(&err);
  }
};

StatusNotifierWatcher::StatusNotifierWatcher(bool hostRegistered) : s_(std::make_shared<State>()) {
  s_->hostRegistered = hostRegistered;
  std::promise<void> started;
  s_->thread = std::thread([s = s_.get(), &started] {
    s->Start();
    started.set_value();
    // Runs even when Start failed, so the destructor can quit and join in the same way.
    g_main_loop_run(s->loop);
    if (s->bus) {
      // Closing the connection releases the name at once; the item sees its host go.
      g_dbus_connection_close_sync(s->bus, nullptr, nullptr);
      g_object_unref(s->bus);
    }
    g_main_context_pop_thread_default(s->context);
  });
  started.get_future().wait();
}

StatusNotifierWatcher::~StatusNotifierWatcher() {
  g_main_loop_quit(s_->loop);
  // The thread uses the loop and context to its very end, so both are released only after the
  // join.
  s_->thread.join();
  // What the connection still had queued for this context goes with it.
  while (g_main_context_iteration(s_->context, FALSE)) {
  }
  g_main_loop_unref(s_->loop);
  g_main_context_unref(s_->context);
}

const std::string& StatusNotifierWatcher::Error() const { return s_->error; }

void StatusNotifierWatcher::HostRegistered() {
  s_->OnThread([s = s_.get()] {
    {
      std::lock_guard lock(s->mu);
      s->hostRegistered = true;
    }
    g_dbus_connection_emit_signal(s->bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierHostRegistered", nullptr, nullptr);
  });
}

std::vector<std::string> StatusNotifierWatcher::Items() const {
  std::lock_guard lock(s_->mu);
  std::vector<std::string> out;
  for (const auto& [name, path] : s_->items) out.push_back(name + path);
  return out;
}

// The synchronous call blocks only the calling thread, so the watcher can still answer the item
// meanwhile. The entry is copied and the lock dropped first, because the handlers need that lock.
// An item that stays silent gives an error after 10 seconds.
std::string StatusNotifierWatcher::CallItem(const std::string& method) {
  std::pair<std::string, std::string> item;
  {
    std::lock_guard lock(s_->mu);
    if (s_->items.empty()) return "no item has registered";
    item = s_->items.back();
  }
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(s_->bus, item.first.c_str(), item.second.c_str(),
                                                "org.kde.StatusNotifierItem", method.c_str(),
                                                g_variant_new("(ii)", 10, 10), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                10000, nullptr, &err);
  if (reply) g_variant_unref(reply);
  std::string out = err ? err->message : "";
  g_clear_error(&err);
  return out;
}

}  // namespace corvel::testing
