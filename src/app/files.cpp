// File actions (the file manager and the default handler) and link-list files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "app/app.h"
#include "base/files.h"
#include "base/json.h"
#include "platform/platform.h"

namespace corvel::app {

namespace {

// Follows symbolic links, so a dangling link counts as absent. So does a file that stat cannot
// reach, for example behind a folder without search permission.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool isFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Error unavailable() { return Error::New("opening files is not available on this desktop"); }

}  // namespace

// The desktop hook may be an empty std::function, and calling that would throw, so it is tested
// first and its absence becomes an ordinary error.
Error App::openPath(const std::string& path) {
  return opts.desktop.openPath ? opts.desktop.openPath(path) : unavailable();
}

// Selects the job's file when it is on disk. A job without a file name, or whose file is gone,
// gets its folder opened instead.
Error App::OpenFolder(const std::string& id) {
  auto job = mgr->Get(id);
  if (!job) return Errorf("no such job: %s", id);
  // With an empty name JoinPath would give "dir/", which exists, and the folder itself would be
  // passed to showItem as the item to select.
  if (!job->Filename.empty()) {
    std::string path = JoinPath(job->Dir, job->Filename);
    if (exists(path)) return opts.desktop.showItem ? opts.desktop.showItem(path) : unavailable();
  }
  return openPath(job->Dir);
}

// The status is checked before the disk, so a partial file is refused even if it already has its
// final name. Existence holds only at the moment of the call; the file can still vanish before the
// caller opens it.
Result<App::FinishedFile> App::FileToServe(const std::string& id) {
  auto job = mgr->Get(id);
  if (!job) return Errorf("no such job: %s", id);
  if (job->Status != core::StatusDone) return Error::New("download isn't finished yet");
  std::string path = JoinPath(job->Dir, job->Filename);
  if (!exists(path)) return Errorf("file is no longer at %s", path);
  return FinishedFile{path, job->Filename};
}

Error App::OpenFile(const std::string& id) {
  auto file = FileToServe(id);
  if (!file) return file.error();
  return openPath(file->path);
}

Error App::OpenDownloadsFolder() { return openPath(settings().DownloadDir); }

Error App::OpenExtensionFolder() {
  auto exe = opts.executablePath ? opts.executablePath() : platform::ExecutablePath();
  if (!exe.ok()) return exe.error();
  namespace fs = std::filesystem;
  // For /opt/c/bin/corvel the candidates are /opt/c/bin/extension, /opt/c/share/corvel/extension
  // and /opt/extension, and the first that is a folder wins.
  fs::path dir = fs::path(*exe).parent_path();
  // A build tree keeps the extension beside the program; an installed program finds it under
  // the prefix's share folder (bin/corvel → share/corvel/extension).
  for (const fs::path& candidate : {dir / "extension", dir / ".." / "share" / "corvel" / "extension",
                                    dir / ".." / ".." / "extension"}) {
    // Removes the ".." parts by text alone, without consulting the disk or resolving links.
    std::string folder = candidate.lexically_normal().string();
    if (isFolder(folder)) return openPath(folder);
  }
  return Error::New("extension folder not found next to Corvel Download Manager — reinstall to restore it");
}

// An empty string means that no file was chosen, but an empty file gives the same result.
Result<std::string> App::ImportList() {
  shell::Shell* s = shellHandle();
  if (!s) return Error::New("the window is not open yet");
  shell::DialogOptions d;
  d.title = "Import links";
  d.filters = {{"Text files (*.txt)", {"*.txt"}}, {"All files", {"*"}}};
  auto path = s->ChooseOpenFile(d);
  if (!path.ok()) return path.error();
  if (path->empty()) return std::string();

  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", *path, errno);
  struct stat st;
  // Asks the open descriptor rather than the path, so the size belongs to the file about to be
  // read even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return SysError("stat", *path, e);
  }
  const Error tooLarge = Error::New("file is too large to be a link list");
  if (st.st_size > kMaxImportBytes) {
    ::close(fd);
    return tooLarge;
  }
  // Reads one byte past the limit, so a file that grew since the check is refused as well.
  std::string text(static_cast<size_t>(kMaxImportBytes) + 1, '\0');
  size_t got = 0;
  // A read may return less than asked for, so this goes on until end of file or until the buffer,
  // limit plus one byte, is full.
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return SysError("read", *path, e);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got > static_cast<size_t>(kMaxImportBytes)) return tooLarge;
  text.resize(got);
  // The page gets text: bytes that are not UTF-8 become replacement characters.
  return ToValidUTF8(text);
}

// An empty ids exports every job. Otherwise ids only filters: lines follow the manager's order,
// and an id without a job is ignored. Returns the path written, or an empty string when no file
// was chosen.
Result<std::string> App::ExportList(const std::vector<std::string>& ids) {
  shell::Shell* s = shellHandle();
  if (!s) return Error::New("the window is not open yet");
  shell::DialogOptions d;
  d.title = "Export links";
  d.filename = "corvel-links.txt";
  d.filters = {{"Text files (*.txt)", {"*.txt"}}};
  auto path = s->ChooseSaveFile(d);
  if (!path.ok()) return path.error();
  if (path->empty()) return std::string();

  std::string text;
  for (const core::Job& job : mgr->List()) {
    if (!ids.empty() && std::find(ids.begin(), ids.end(), job.ID) == ids.end()) continue;
    text += job.URL + "\r\n";
  }
  // A failed write leaves an existing file at the chosen path as it was.
  if (Error e = WriteFileAtomic(*path, text)) return e;
  return *path;
}

}  // namespace corvel::app
