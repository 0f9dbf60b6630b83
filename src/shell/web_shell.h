// The web front end: serves the page and carries its calls and events over HTTP(S) (libsoup 3 on
// a GLib main loop of its own; no display needed). By default on 127.0.0.1.
//
// Security: only the holder of the start address gets in. Its one-time token is exchanged for an
// HttpOnly SameSite=Strict session cookie and a key that the page keeps in its own storage and
// sends with every call and on the event socket (a cookie reaches every server on this host,
// whatever its port, and could be replayed from there); every request must name the listening
// address in its Host header (DNS rebinding); calls and the event socket must come from the
// page's own origin; calls are JSON POSTs (a cross-site form cannot send one); every answer
// carries a Content-Security-Policy that forbids framing.
//
// With a password there is no token: people log in on a login page of ours (a plain form that
// password managers fill), whose POST must come from our own origin; each client's failed logins
// make it wait, longer with every failure, before the next try is even checked, and only two
// passwords are checked at a time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/password.h"
#include "shell/shell.h"
#include "shell/web_listen.h"

namespace corvel::shell {

enum class DialogKind { folder, openFile, saveFile };

// Answers a dialog in place of a person: the chosen path, "" when cancelled.
using DialogResponder = std::function<Result<std::string>(DialogKind, const DialogOptions&)>;

struct WebShellOptions {
  // An IP address (0.0.0.0 and :: mean every interface) or a name that resolves to addresses.
  std::string host = "127.0.0.1";
  int port = 0;  // 0: an ephemeral port
  // Set: people log in with this password instead of the start address's token.
  std::optional<PasswordHash> password;
  // Both set: HTTPS with this certificate and key (PEM files), TLS 1.2 at least.
  std::string tlsCert, tlsKey;
  ConnectionLimits limits;
  // Answers the dialogs in place of a person (tests). Empty: the page shows its own picker, where
  // the user types a path (event "shell.pick", answered by the call "shell.answerPick").
  DialogResponder dialogs;
  // One line per event worth knowing (listening, refused requests); stderr when empty.
  std::function<void(const std::string& line)> log;
};

// A finished download the page may fetch: where it is on disk and the name the browser saves it as.
struct ServedFile {
  std::string path;
  std::string name;
};
// The finished file of the job with this id, or why there is none (the error's text is answered).
using FileSource = std::function<Result<ServedFile>(const std::string& jobId)>;

// The Content-Disposition of a file saved as name: a plain fallback and the exact UTF-8 name.
std::string AttachmentHeader(const std::string& name);

// One call of the page as it arrives: POST /call/<name, percent-encoded> with the arguments as a
// JSON array (within the limits for outside input).
struct WebCall {
  std::string name;
  Json args;
};
Result<WebCall> DecodeCall(std::string_view path, std::string_view body);

class WebShell final : public Shell {
 public:
  explicit WebShell(WebShellOptions options = {});
  ~WebShell() override;

  // Serves options.assetRoot until Quit. onStartup runs once the server listens, so
  // StartAddress() is known there; onBeforeClose is never called (there is no window).
  Error Run(WindowOptions options) override;

  // "http://127.0.0.1:PORT/?token=..." once Run listens, "" before. The token works once. With a
  // password: the address of the login page.
  std::string StartAddress() const;
  // A fresh one-time address while Run serves (for a second browser): it works once, as the
  // start address does, and the addresses given before stay valid until used (the newest 16
  // unused ones). With a password: the address to log in at, as every time.
  Result<std::string> NewStartAddress();

  void Emit(const std::string& name, const Json& payload) override;
  // Serves GET /file/<job id>?session=<key> from source: the job's finished file as a download,
  // to a logged-in page only (its cookie and key, as its calls), with byte ranges. Set before Run.
  void ServeFiles(FileSource source);

  // A browser tab cannot be moved or shown from here: the window operations do nothing.
  void Show() override {}
  void Hide() override {}
  void Minimise() override {}
  void ToggleMaximise() override {}
  void SetAlwaysOnTop(bool) override {}
  void Quit() override;

  Result<std::string> ChooseFolder(const DialogOptions& options) override;
  Result<std::string> ChooseOpenFile(const DialogOptions& options) override;
  Result<std::string> ChooseSaveFile(const DialogOptions& options) override;

  // Always "notifications are unavailable in the web front end".
  Error InitNotifications() override;
  Error Notify(const std::string& id, const std::string& title, const std::string& body) override;
  void ReleaseNotifications() override {}

  Error OpenURL(const std::string& url) override;
  // The browser's page writes its clipboard itself; the server cannot, and says so.
  Error SetClipboardText(const std::string& text) override;

  struct State;

 private:
  Result<std::string> Ask(DialogKind kind, const DialogOptions& d);

  WebShellOptions options_;
  std::shared_ptr<State> state_;
};

}  // namespace corvel::shell
