// The file manager and the default handler, through GIO: paths travel as file URIs in D-Bus
// messages and launch requests, never through a shell.
#include <gio/gio.h>

#include <memory>

#include "app/desktop.h"
#include "base/files.h"

namespace corvel::app {

namespace {

struct GFree {
  void operator()(gchar* p) const { g_free(p); }
};
using GText = std::unique_ptr<gchar, GFree>;

Error takeError(GError* err, std::string_view what) {
  Error e = Errorf("%s: %s", what, err && err->message ? err->message : "unknown error");
  if (err) g_error_free(err);
  return e;
}

Result<std::string> fileURI(const std::string& path) {
  GError* err = nullptr;
  GText uri(g_filename_to_uri(path.c_str(), nullptr, &err));
  if (!uri) return takeError(err, "couldn't open " + path);
  return std::string(uri.get());
}

}  // namespace

Error OpenWithDefaultHandler(const std::string& path) {
  auto uri = fileURI(path);
  if (!uri.ok()) return uri.error();
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri->c_str(), nullptr, &err)) {
    return takeError(err, "couldn't open " + path);
  }
  return {};
}

Error ShowInFileManager(const std::string& path) {
  auto uri = fileURI(path);
  if (!uri.ok()) return uri.error();
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus) {
    const gchar* uris[] = {uri->c_str(), nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    g_object_unref(bus);
    if (reply) {
      g_variant_unref(reply);
      return {};
    }
  }
  if (err) g_error_free(err);
  // No file manager answers on the bus: open the folder instead.
  return OpenWithDefaultHandler(DirName(path));
}

}  // namespace corvel::app
