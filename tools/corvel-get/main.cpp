// corvel-get: downloads links with the engine from the command line, several at a time.
//
// `corvel-get --help` has the whole usage (packaging/man/corvel-get.1 says the same). Each link
// runs the engine's Download on a thread of its own, at most -j at once, all in this process so
// that connections to a server are reused from one file to the next. The main thread starts
// them, folds their progress reports into the view and prints each result as it comes.
//
// The connections and the speed limit given on the command line are each download's own values;
// the proxy is the engine's process-wide setting and holds for every download of the run.
#include <getopt.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "core/checksum.h"
#include "core/download.h"
#include "core/error_kind.h"
#include "core/limit.h"
#include "core/meta.h"
#include "core/naming.h"
#include "core/proxy.h"
#include "core/transport.h"
#include "torrent/torrent.h"

using namespace corvel;
using namespace corvel::core;

namespace {

// usageError prints this after the message that says what was wrong.
constexpr const char* kUsage =
    "usage: corvel-get [OPTION]... URL...\n"
    "       corvel-get [OPTION]... -i FILE\n"
    "Try 'corvel-get --help' for the options.\n";

constexpr const char* kHelp = R"(Usage: corvel-get [OPTION]... URL...
       corvel-get [OPTION]... -i FILE
Downloads each URL (http, https, ftp; HLS video playlists too) into the current folder, with
several connections per file. An interrupted download resumes when the same command runs again.
A magnet link or a .torrent (a path, a file:// link or an http(s) link) downloads the torrent:
a folder torrent into a folder of its name.

Input and output:
  -i, --input-file=FILE  read links from FILE, one a line ("-" = standard input); blank lines
                         and lines starting with # are skipped
  -d, --dir=DIR          save into DIR, created when missing (default: .)
  -o, --output=PATH      save the download as PATH, a relative PATH taken from -d; its folder
                         must exist and PATH must not (one link only)
  -O, --remote-name      name the file as the server or the link does (the default); a name
                         already taken gets a number: "name (1).ext"
  -c, --continue         accepted for habit's sake: resuming is always on

Connections:
  -j, --jobs=N           download N files at a time, 1 to 100 (default: 5)
  -s, --split=N          connections per file, 1 to 32 (default: 8; at most one per MiB)
      --limit=RATE       cap the speed of each download: KiB per second, or with a suffix
                         K, M or G (500K, 2M, 1.5G); 0 = no cap (default: 0)
      --mirror=URL       another http or https link to the same file (repeatable; one link
                         only): the file's ranges are shared out over the link and its
                         mirrors; a mirror whose file differs from the link's is not used, and
                         one that fails leaves its ranges to the others

Requests:
  -H, --header="NAME: VALUE"  send an extra request header (repeatable)
  -U, --user-agent=TEXT  the User-Agent to send (default: a current browser's)
      --referer=URL      the Referer to send (default: none)
      --proxy=URL        connect through this proxy (http://, https://, socks5://)
      --no-proxy         connect directly (default: the desktop's proxy settings, then the
                         http_proxy, https_proxy and no_proxy variables)
      --checksum=ALGO:HEX  verify the finished file; ALGO is md5, sha1, sha256 or sha512
                         (one link only)

Torrents:
      --seed-ratio=RATIO  after a torrent finishes, upload until RATIO times its size went out
                         (e.g. 1.0), then stop; 0 = stop at completion (default: 0)
      --bt-listen=ADDRESS:PORT  take peers only on this address (port 0: any free one), with
                         DHT, local peer discovery, UPnP and NAT-PMP off: a private swarm
                         (default: port 6881 on every address, with DHT)
  The resume data of a torrent is kept in .corvel-get/ inside the folder of -d until the
  torrent is complete.

What it prints:
  -q, --quiet            print nothing but errors
      --json             print one JSON object a line on standard output instead: "progress"
                         every second, then "done", "error" or "stopped" for each link, and a
                         closing "summary"
  -h, --help             show this help and exit
  -V, --version          show the version and exit
  On a terminal: a live line for each running download, each result, and a summary. Otherwise:
  one line for each finished or failed download on standard error, nothing else.

Stopping: Ctrl-C (or SIGTERM) stops cleanly; files and their resume data are kept, and running
the same command again resumes them. A second Ctrl-C quits at once.

Exit status:
  0    every download finished
  1    a download failed for another reason
  2    bad usage (nothing was downloaded), or a download timed out
  3    not found (404)
  6    network problem: the server could not be reached
  7    stopped by SIGTERM or SIGHUP before every download finished
  9    not enough disk space
  13   the file named with -o already exists
  24   refused by the server: sign-in needed, forbidden or expired link (401, 403, 410)
  32   checksum mismatch
  130  stopped with Ctrl-C before every download finished
  When several downloads fail, the status is that of the first failed link in the list.
)";

// Bad usage and a timeout share status 2. The table at the end of kHelp gives the same numbers, so
// a change here needs one there.
constexpr int kExitFailed = 1, kExitUsage = 2, kExitTimeout = 2, kExitNotFound = 3, kExitNetwork = 6,
              kExitUnfinished = 7, kExitDiskFull = 9, kExitExists = 13, kExitForbidden = 24, kExitChecksum = 32,
              kExitInterrupted = 130;

// What parseArgs gathers. Run keeps a reference to it, so it has to outlive the run.
struct Options {
  std::vector<std::string> urls;
  std::string dir = ".";
  std::string output;  // -o as given
  bool remoteName = false;
  int jobs = 5;
  int split = 0;        // 0: the engine's default
  int64_t limit = 0;    // bytes per second for each download, 0 = no cap
  std::vector<std::string> mirrors;
  Header headers;
  std::string checksum;
  // "system", "manual" (--proxy) or "none" (--no-proxy); main hands it to SetProxy together with
  // proxyURL.
  std::string proxyMode = "system";
  std::string proxyURL;
  bool quiet = false;
  bool json = false;
  bool help = false;
  bool version = false;
  // A ratio of 1.5 is kept as 150.
  int64_t seedRatioPercent = 0;  // --seed-ratio × 100
  std::string btListen;
};

// Reads a whole number in lo..hi. The parse has to reach the end of the text, so "5x" and "" are
// refused, and a number too large for int comes back as an error from from_chars.
Result<int> parseCount(std::string_view flag, std::string_view s, int lo, int hi) {
  int n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size() || n < lo || n > hi)
    return Errorf("%s: want a number from %d to %d, got %q", flag, lo, hi, s);
  return n;
}

// "100" (KiB/s), "500K", "2M", "1.5G" -> bytes per second.
Result<int64_t> parseRate(std::string_view s) {
  auto bad = [&] { return Errorf("--limit: want KiB per second or a number with K, M or G (e.g. 2M), got %q", s); };
  // KiB is the unit without a suffix, and K leaves it as it is: "100" and "100K" both give 102400.
  double unit = 1024;
  std::string_view digits = s;
  if (!s.empty()) {
    switch (s.back()) {
      case 'k': case 'K': digits.remove_suffix(1); break;
      case 'm': case 'M': unit = 1024.0 * 1024; digits.remove_suffix(1); break;
      case 'g': case 'G': unit = 1024.0 * 1024 * 1024; digits.remove_suffix(1); break;
      default: break;
    }
  }
  // from_chars alone would also take "-1", "inf" or ".5"; asking for a leading digit turns them
  // away, along with a bare "M".
  if (digits.empty() || !(std::isdigit(static_cast<unsigned char>(digits.front())))) return bad();
  double v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The cap of 1e15 bytes per second keeps the product well inside int64_t, where the cast below
  // is defined.
  if (ec != std::errc() || p != digits.data() + digits.size() || !std::isfinite(v) || v * unit > 1e15) return bad();
  // "1.5G" becomes 1.5 × 1073741824 = 1610612736; a fraction of a byte is dropped.
  return static_cast<int64_t>(v * unit);
}

// Adds one "Name: value" to h. The flag is there for the error messages alone.
Error addHeader(Header& h, std::string_view flag, std::string_view text) {
  auto colon = text.find(':');
  // A missing colon is turned into an empty name, so that both mistakes end in the same error. An
  // empty value ("Name:") is accepted.
  std::string_view name = colon == std::string_view::npos ? std::string_view() : TrimSpace(text.substr(0, colon));
  if (name.empty()) return Errorf("%s: want \"Name: value\", got %q", flag, text);
  // The whole text is checked, name and value: a line break would end the header early and start
  // another one in the request.
  for (char c : text)
    if (c == '\r' || c == '\n') return Errorf("%s: a header cannot hold a line break: %q", flag, text);
  // The canonical key brings different spellings of a name together, and emplace_back keeps the
  // earlier values, so a repeated -H adds a value and does not replace one.
  h[canonicalHeaderKey(name)].emplace_back(TrimSpace(text.substr(colon + 1)));
  return {};
}

// Links from -i: one a line, blank lines and # comments skipped; "-" reads standard input.
Result<std::vector<std::string>> readLinks(const std::string& file) {
  std::string text;
  if (file == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    auto r = ReadFile(file);
    if (!r) return Errorf("-i: %w", r.error());
    text = std::move(*r);
  }
  std::vector<std::string> out;
  for (const auto& line : Split(text, '\n')) {
    // Trimmed before the tests, so a line of spaces counts as blank and an indented # still starts
    // a comment.
    std::string_view l = TrimSpace(line);
    if (!l.empty() && l.front() != '#') out.emplace_back(l);
  }
  return out;
}

// Codes for the options that have no letter. They start at 256, above any char value, so none can
// be mistaken for a short option in the switch of parseArgs.
enum : int { kLimit = 256, kReferer, kChecksum, kProxy, kNoProxy, kJson, kMirror, kSeedRatio, kBtListen };

// Collects the options first, then the links, and checks last what depends on several options
// together, so the order on the command line does not matter to those checks. Any error comes back
// as text that main prints with the usage.
Result<Options> parseArgs(int argc, char** argv) {
  static const option longOptions[] = {
      {"input-file", required_argument, nullptr, 'i'}, {"dir", required_argument, nullptr, 'd'},
      {"output", required_argument, nullptr, 'o'},     {"remote-name", no_argument, nullptr, 'O'},
      {"continue", no_argument, nullptr, 'c'},         {"jobs", required_argument, nullptr, 'j'},
      {"split", required_argument, nullptr, 's'},      {"limit", required_argument, nullptr, kLimit},
      {"header", required_argument, nullptr, 'H'},     {"user-agent", required_argument, nullptr, 'U'},
      {"referer", required_argument, nullptr, kReferer}, {"checksum", required_argument, nullptr, kChecksum},
      {"proxy", required_argument, nullptr, kProxy},   {"no-proxy", no_argument, nullptr, kNoProxy},
      {"quiet", no_argument, nullptr, 'q'},            {"json", no_argument, nullptr, kJson},
      {"help", no_argument, nullptr, 'h'},             {"version", no_argument, nullptr, 'V'},
      {"mirror", required_argument, nullptr, kMirror}, {"seed-ratio", required_argument, nullptr, kSeedRatio},
      {"bt-listen", required_argument, nullptr, kBtListen}, {nullptr, 0, nullptr, 0}};
  Options o;
  std::vector<std::string> inputs;
  std::string userAgent, referer;
  // Set by either proxy option, so giving both is refused, and so is giving one of them twice.
  bool proxyGiven = false;
  // getopt's own messages are switched off in favour of the errors returned here. The leading ':'
  // in the option string makes a missing value come back as ':' and not as '?', which tells it
  // from an unknown option.
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, ":i:d:o:Ocj:s:H:U:qhV", longOptions, nullptr)) != -1;) {
    // optarg is null for an option without a value, and a string_view must not be built from a
    // null pointer.
    std::string_view arg = optarg ? optarg : "";
    switch (c) {
      case 'i': inputs.emplace_back(arg); break;
      case 'd': o.dir = arg; break;
      case 'o': o.output = arg; break;
      case 'O': o.remoteName = true; break;
      case 'c': break;  // resuming is always on
      case 'j': {
        auto n = parseCount("-j", arg, 1, 100);
        if (!n) return n.error();
        o.jobs = *n;
        break;
      }
      case 's': {
        auto n = parseCount("-s", arg, 1, 32);
        if (!n) return n.error();
        o.split = *n;
        break;
      }
      case kLimit: {
        auto r = parseRate(arg);
        if (!r) return r.error();
        o.limit = *r;
        break;
      }
      case 'H':
        if (Error e = addHeader(o.headers, "-H", arg)) return e;
        break;
      case 'U': userAgent = arg; break;
      case kReferer: referer = arg; break;
      case kChecksum:
        // Checked here so that a malformed value is a usage error before anything is downloaded.
        if (Error e = CheckChecksum(arg)) return Errorf("--checksum: %s", e.message());
        o.checksum = arg;
        break;
      case kProxy:
      case kNoProxy:
        if (proxyGiven) return Error::New("--proxy and --no-proxy exclude each other");
        proxyGiven = true;
        // --no-proxy takes no value, so arg is empty and proxyURL is cleared with it.
        o.proxyMode = c == kProxy ? "manual" : "none";
        o.proxyURL = arg;
        break;
      case kMirror:
        if (Error e = checkLink(std::string(arg))) return Errorf("--mirror: want an http or https link, got %q", arg);
        o.mirrors.emplace_back(arg);
        break;
      case kSeedRatio: {
        double r = 0;
        auto [p, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), r);
        if (ec != std::errc() || p != arg.data() + arg.size() || !std::isfinite(r) || r < 0 || r > 1000)
          return Errorf("--seed-ratio: want a number from 0 to 1000 (e.g. 1.5), got %q", arg);
        // Rounded, because the product can fall just below the whole number: 0.29 × 100 is 28.999…
        // in a double, and a plain cast would make it 28.
        o.seedRatioPercent = static_cast<int64_t>(std::llround(r * 100));
        break;
      }
      case kBtListen: {
        // The last colon splits off the port, so an address may hold colons of its own: "[::1]:0"
        // gives port 0.
        const auto colon = arg.rfind(':');
        int port = -1;
        if (colon != std::string_view::npos) {
          auto [p, ec] = std::from_chars(arg.data() + colon + 1, arg.data() + arg.size(), port);
          // Text left after the number, or no number at all, puts port back to -1, which the range
          // check below refuses along with the rest.
          if (ec != std::errc() || p != arg.data() + arg.size()) port = -1;
        }
        if (colon == std::string_view::npos || colon == 0 || port < 0 || port > 65535)
          return Errorf("--bt-listen: want ADDRESS:PORT (e.g. 127.0.0.1:0), got %q", arg);
        o.btListen = arg;
        break;
      }
      case 'q': o.quiet = true; break;
      case kJson: o.json = true; break;
      case 'h': o.help = true; break;
      case 'V': o.version = true; break;
      case ':': return Errorf("%s needs a value", argv[optind - 1]);
      default:
        // getopt leaves optopt at 0 for a long option it does not know or finds ambiguous; the
        // word itself is then the argument just passed.
        if (optopt != 0) return Errorf("unknown option -%s", std::string(1, static_cast<char>(optopt)));
        return Errorf("unknown or ambiguous option %s", argv[optind - 1]);
    }
  }
  // Returned before the links are looked at, so --help and --version work without a URL.
  if (o.help || o.version) return o;
  // getopt_long has moved the plain arguments behind the options, so a link may stand before an
  // option. Links from the command line come first, then those of each -i file in turn; this order
  // decides which failure gives the exit status.
  for (int i = optind; i < argc; i++) o.urls.emplace_back(argv[i]);
  for (const auto& file : inputs) {
    auto links = readLinks(file);
    if (!links) return links.error();
    o.urls.insert(o.urls.end(), links->begin(), links->end());
  }
  // An -i file that holds no links is no mistake: urls stays empty, and main says so and exits
  // with 0.
  if (o.urls.empty() && inputs.empty()) return Error::New("no URL given");
  // These two did not pass through addHeader, so they get the same line break check here.
  for (const auto& text : {userAgent, referer}) {
    for (char c : text)
      if (c == '\r' || c == '\n') return Errorf("a header cannot hold a line break: %q", text);
  }
  // Assigned after the loop, so -U replaces a User-Agent given with -H, wherever the two stood.
  // The same goes for --referer.
  if (!userAgent.empty()) o.headers["User-Agent"] = {userAgent};
  if (!referer.empty()) o.headers["Referer"] = {referer};
  if (!o.output.empty() && o.remoteName) return Error::New("-o and -O exclude each other");
  // The links are counted as listed, before main drops repeated ones, so the same link given twice
  // is refused here too. The checks for --checksum and --mirror count in the same way.
  if (!o.output.empty() && o.urls.size() > 1)
    return Error::New("-o names one file, and there are several links: give the folder with -d instead");
  if (!o.checksum.empty() && o.urls.size() > 1)
    return Error::New("--checksum is for one file, and there are several links: check them one by one");
  // A torrent brings its own names and piece checks, so the options that name, verify or mirror a
  // single file are refused for it. Later code relies on this: a torrent's job has the folder of
  // -d and no checksum.
  for (const auto& url : o.urls) {
    if (!torrent::IsTorrentLink(url)) continue;
    if (!o.output.empty())
      return Errorf("-o names one file, and %s is a torrent, named by its own metadata: give the folder with -d",
                    url);
    if (!o.checksum.empty() || !o.mirrors.empty())
      return Errorf("--checksum and --mirror are for http, https and ftp links, and %s is a torrent (its pieces "
                    "are checked on their own)",
                    url);
  }
  if (!o.mirrors.empty() && o.urls.size() > 1)
    return Error::New("--mirror names further links to one file, and there are several links: give one link "
                      "with its mirrors");
  return o;
}

// Where -o puts the file: the folder (which must exist, unless it is -d itself, which the
// engine creates) and the name.
struct Target {
  std::string dir, name;
};
// With -d dl, "a.bin" goes to dl, "sub/a.bin" to dl/sub, and "/tmp/a.bin" to /tmp whatever -d
// says.
Result<Target> outputTarget(const Options& o) {
  const std::string& p = o.output;
  if (p == "-") return Error::New("-o -: writing to standard output is not supported; give a file name");
  std::string name = BaseName(p);
  if (name.empty() || name == "." || name == "..")
    return Errorf("-o %s names a folder: give a file name (and the folder with -d)", p);
  bool hasFolder = p.find('/') != std::string::npos;
  std::string folder = !hasFolder ? o.dir : p.front() == '/' ? DirName(p) : JoinPath(o.dir, DirName(p));
  struct stat st;
  // Checked when PATH has a slash in it; without one the folder is that of -d, which may still be
  // missing at this point.
  if (hasFolder && (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
    return Errorf("-o %s: the folder %s does not exist: create it first", p, folder);
  return Target{folder, name};
}

// lstat does not follow links, so a symbolic link whose target is gone still counts as a name that
// is taken.
bool pathExists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Text from a server or a link made safe for a terminal and for a line of a log: control
// characters (escape sequences, line breaks) become "?".
std::string printable(std::string_view s) {
  std::string out(s);
  // Bytes from 0x80 up pass through, so names in UTF-8 stay whole.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

// Divides by 1024 until the value is below that or the unit is TiB: 1023 gives "1023 B", 1536
// gives "1.5 KiB". A negative count stays in bytes.
std::string human(int64_t n) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n);
  int u = 0;
  while (v >= 1024 && u < 4) {
    v /= 1024;
    u++;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", v, units[u]);
  return buf;
}

// Hours appear from 3600 seconds on: 65 gives "1:05", 3725 gives "1:02:05".
std::string hms(int64_t secs) {
  char buf[32];
  if (secs >= 3600)
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", (long long)(secs / 3600), (long long)(secs / 60 % 60),
                  (long long)(secs % 60));
  else
    std::snprintf(buf, sizeof buf, "%lld:%02lld", (long long)(secs / 60), (long long)(secs % 60));
  return buf;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Tenths of a second below a minute ("4.2 s"); from 60 on the fraction is dropped and hms writes
// it, so 75.9 gives "1:15".
std::string took(Clock::duration d) {
  char buf[32];
  double s = seconds(d);
  if (s < 60)
    std::snprintf(buf, sizeof buf, "%.1f s", s);
  else
    return hms(static_cast<int64_t>(s));
  return buf;
}

// The live line: percent, bytes, speed, time left, segments of a stream, connections.
std::string liveLine(const Progress& p, int64_t size) {
  std::string s;
  // Without a known size there is no percentage and no time left, just the bytes so far.
  if (size > 0) {
    char pct[16];
    std::snprintf(pct, sizeof pct, "%5.1f%%  ", 100.0 * static_cast<double>(p.Done) / static_cast<double>(size));
    s += pct;
    s += human(p.Done) + " / " + human(size);
  } else {
    s += human(p.Done);
  }
  s += "  " + human(p.Speed) + "/s";
  // Rounded up, so unfinished work does not show as 0:00: 1000 bytes left at 300 a second give
  // (1000 + 299) / 300 = 4 seconds. A speed of 0 leaves the estimate out, which also avoids
  // dividing by it.
  if (size > 0 && p.Speed > 0) s += "  " + hms((size - p.Done + p.Speed - 1) / p.Speed) + " left";
  if (p.PartsTotal > 0) s += "  " + std::to_string(p.PartsDone) + "/" + std::to_string(p.PartsTotal) + " segments";
  s += "  " + std::to_string(p.Conns) + (p.Conns == 1 ? " connection" : " connections");
  return s;
}

// The exit status that says what stopped a download (the meanings aria2c gives them).
int exitFor(const Error& err) {
  // Most of the decision rests on the error's kind. "unreachable" covers timeouts as well as
  // network trouble, and those two are told apart by words in the message, so rewording such a
  // message can change the exit status.
  const std::string kind = ErrorKindOf(err);
  if (kind == "not-found") return kExitNotFound;
  if (kind == "forbidden") return kExitForbidden;
  if (kind == "disk-full") return kExitDiskFull;
  if (kind == "checksum") return kExitChecksum;
  if (kind == "unreachable") {
    const std::string m = ToLower(err.message());
    for (const char* w : {"timed out", "timeout", "stalled"})
      if (m.find(w) != std::string::npos) return kExitTimeout;
    return kExitNetwork;
  }
  return kExitFailed;
}

// "report (2).pdf" -> "report.pdf" when that name is in dir: the name uniqueFilename moved away
// from because it was taken.
std::string takenName(const std::string& dir, const std::string& name) {
  // For "report (2).pdf" the extension is ".pdf" and the stem "report (2)", 10 characters with "
  // (" at 6. The digits start at 8 and are 10 - 6 - 3 = 1 long: "2". Anything that does not fit
  // this pattern gives "".
  std::string ext = fullExt(name);
  std::string_view stem = std::string_view(name).substr(0, name.size() - ext.size());
  if (!stem.ends_with(')')) return "";
  auto open = stem.rfind(" (");
  // Keeps the length computed below from wrapping round, since these sizes are unsigned.
  if (open == std::string_view::npos || open + 3 > stem.size()) return "";
  std::string_view digits = stem.substr(open + 2, stem.size() - open - 3);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return "";
  std::string base = std::string(stem.substr(0, open)) + ext;
  // The pattern alone proves nothing, as a server may really call its file "report (2).pdf"; the
  // shorter name is reported when something of that name is in the folder.
  return pathExists(JoinPath(dir, base)) ? base : "";
}

// One link of the run.
struct Task {
  std::string url;
  std::string key;  // folder and the name the link suggests: two such never get named at once
  bool torrent = false;  // a magnet link or a .torrent: the torrent engine runs it
  // The engine's own copy while the task's thread runs; the main thread reads it after the join.
  Job job;
  // Links the two threads: the engine puts reports in on the task's thread, and drain takes them
  // out on the main one.
  ProgressQueue reports{4};
  std::thread thread;
  // The main thread's view of the run, from the reports.
  enum class State { waiting, running, ended } state = State::waiting;
  std::optional<EngineFields> fields;  // once the engine has chosen and created the file
  Progress last;
  // -1 until a report tells the size; liveLine treats that as unknown.
  int64_t size = -1;
  // lastJson is when the last "progress" line was due. It starts out equal to started, so the
  // first one comes after a second.
  Clock::time_point started, ended, lastJson;
  // Set by the task's thread before it reports the end.
  Error result;
  // Empty when no checksum was asked for or the download failed. Otherwise the inner Result holds
  // either the comparison or the error that prevented it.
  std::optional<Result<Verification>> verified;
  int exit = 0;  // the failure's exit status

  // A task that ended without getting a file counts as named too, or it would hold back the links
  // that share its key.
  bool named() const { return fields.has_value() || state == State::ended; }
  std::string livePath() const { return fields ? JoinPath(fields->Dir, fields->Filename) : ""; }
};

// Writes the human output: result lines on standard error and, on a terminal, a block of live
// lines below them that is redrawn in place.
class Screen {
 public:
  explicit Screen(bool live) : live_(live) {}
  // Prints a line that stays, above the live block.
  void Line(const std::string& text) { pending_ += printable(text) + "\n"; }
  // Replaces the live block (empty: none) and shows what is pending.
  void Draw(const std::vector<std::string>& block) {
    // Erases the old block, writes the pending lines where it stood and draws the new block below
    // them. It is put together in one string and written in one call, so the erased state is not
    // sent on its own.
    std::string out;
    if (live_ && drawn_ > 0) {
      out += "\r";
      // The cursor rests on the last line of the block, so a block of 3 lines needs 2 steps up.
      // ESC[J then clears from there to the end of the screen.
      if (drawn_ > 1) out += "\x1b[" + std::to_string(drawn_ - 1) + "A";
      out += "\x1b[J";
    }
    out += pending_;
    pending_.clear();
    if (live_) {
      auto [width, rows] = terminalSize();
      // No taller than the terminal, or moving up would not reach the top of the block: the
      // lines beyond are summed up, and the last line (the total) stays.
      std::vector<std::string> shown = block;
      // With 10 rows and 15 lines, hidden is 15 - 8 = 7: the first 7 lines stay, then "… and 7
      // more" and the total, 9 lines in all. At least 4 rows are needed so that rows - 3 leaves a
      // line to show.
      if (shown.size() > rows - 1 && rows >= 4) {
        size_t hidden = shown.size() - (rows - 2);
        std::string last = shown.back();
        shown.resize(rows - 3);
        shown.push_back("… and " + std::to_string(hidden) + " more");
        shown.push_back(last);
      }
      // Line breaks go between the lines and not after the last, which leaves the cursor where the
      // next Draw expects it.
      for (size_t i = 0; i < shown.size(); i++) {
        if (i > 0) out += "\n";
        out += fit(printable(shown[i]), width);
      }
      // An empty block sets this to 0, so the next Draw has nothing to erase and the lines printed
      // so far stay.
      drawn_ = shown.size();
    }
    if (!out.empty()) {
      std::fputs(out.c_str(), stderr);
      std::fflush(stderr);
    }
  }

 private:
  // Columns and rows; 80 x 24 when the terminal does not say.
  static std::pair<size_t, size_t> terminalSize() {
    winsize ws{};
    // A terminal may answer with 0 for a size it does not know. Asking for more than 1 also keeps
    // the unsigned rows - 1 in Draw above zero.
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 && ws.ws_row > 1) return {ws.ws_col, ws.ws_row};
    return {80, 24};
  }
  // At most width - 1 characters, so that no line wraps and moving up stays exact.
  static std::string fit(const std::string& s, size_t width) {
    size_t chars = 0;
    for (size_t i = 0; i < s.size(); i++) {
      // Continuation bytes of UTF-8 are not counted, so "é" is one character and the cut below
      // falls in front of a whole one.
      if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
      // At width 80 the 80th character triggers the cut, and the 79 before it are returned.
      if (++chars == width) return s.substr(0, i);
    }
    return s;
  }
  bool live_;
  std::string pending_;
  size_t drawn_ = 0;
};

// Runs the tasks, each on its own thread, from a loop on the main thread. Reports cross over
// through each task's queue; a finished task is passed over through ended_ under mu_; its job and
// result are read after the join. The states and counters are changed on the main thread alone, in
// start, finish and fail.
class Run {
 public:
  Run(const Options& o, Context ctx, bool several)
      : o_(o), ctx_(std::move(ctx)), several_(several), live_(!o.quiet && !o.json && ::isatty(STDERR_FILENO)),
        screen_(live_) {}

  // Downloads every link; the exit status.
  int Go(const std::vector<std::unique_ptr<Task>>& tasks, const std::atomic<int>& stopSignal) {
    const auto begin = Clock::now();
    // next is the first task not yet started. Tasks start in list order, so one that mayStart
    // holds back also holds back those after it until a later round.
    for (size_t next = 0;;) {
      // Once a stop has come nothing new starts, but the loop goes on until the running tasks have
      // ended and been joined.
      const bool stopping = stopSignal.load() != 0;
      for (; !stopping && next < tasks.size() && running_ < o_.jobs && mayStart(*tasks[next], tasks); next++)
        start(*tasks[next]);
      if (running_ == 0 && (stopping || next == tasks.size())) break;
      std::vector<Task*> ended;
      {
        std::unique_lock lock(mu_);
        // A finished task wakes this at once. Otherwise it returns after 250 ms, which sets the
        // pace of the display and of noticing a stop, since the signal thread does not notify cv_.
        cv_.wait_for(lock, std::chrono::milliseconds(250), [&] { return !ended_.empty(); });
        // Taken out under the lock and handled after it, so that joining and printing do not hold
        // up other tasks that want to report their end.
        ended.swap(ended_);
      }
      // Drained before finish, while the ended tasks still count as running, so their last reports
      // are taken in too.
      for (const auto& t : tasks)
        if (t->state == Task::State::running) drain(*t);
      for (Task* t : ended) finish(*t, stopSignal.load());
      // Called without a terminal as well: it is what writes out the lines that finish and fail
      // have queued.
      screen_.Draw(live_ ? liveBlock(tasks, next) : std::vector<std::string>{});
    }
    screen_.Draw({});
    return summary(tasks, stopSignal.load(), Clock::now() - begin);
  }

 private:
  // A link waits while another one with the same suggested name is being named, so that the
  // two never pick the same free name.
  bool mayStart(const Task& t, const std::vector<std::unique_ptr<Task>>& tasks) const {
    for (const auto& other : tasks)
      if (other->state == Task::State::running && !other->named() && other->key == t.key) return false;
    return true;
  }

  void start(Task& t) {
    // Set before the thread exists, so mayStart sees this task as running when it looks at the
    // next one.
    t.state = Task::State::running;
    t.started = t.lastJson = Clock::now();
    running_++;
    // The thread keeps a reference to t. That holds because main owns each Task through a
    // unique_ptr, so its address stays put, and finish joins the thread.
    t.thread = std::thread([this, &t] {
      if (t.torrent) {
        t.result = torrent::Download(ctx_, t.job, &t.reports);
        if (!t.result) seed(t);
      } else {
        t.result = Download(ctx_, t.job, &t.reports);
      }
      // Done on the task's thread, so reading a large file again does not stall the display or the
      // other downloads.
      if (!t.result && !t.job.Checksum.empty()) t.verified = VerifyFile(JoinPath(t.job.Dir, t.job.Filename), t.job.Checksum);
      t.reports.Close();
      // The last step of the thread: from here on the main loop may find the task and join it, so
      // all its results must be in place before this.
      std::lock_guard lock(mu_);
      ended_.push_back(&t);
      cv_.notify_all();
    });
  }

  // A finished torrent uploads until the ratio or a stop; then its resume data goes.
  void seed(Task& t) {
    // A torrent whose status cannot be had counts as not seeding, which ends the wait below.
    auto seeding = [&] {
      auto st = torrent::StatusOf(t.job.ID);
      return st && st->Seeding;
    };
    if (o_.seedRatioPercent > 0 && seeding() && !o_.quiet && !o_.json)
      screen_.Line(Sprintf("corvel-get: %s is complete; seeding until %d%% of its size went out (Ctrl-C stops)",
                           printable(t.job.Filename), o_.seedRatioPercent));
    while (seeding() && !ctx_.Done()) ctx_.Wait(std::chrono::milliseconds(250));
    // Reached through the ratio or through a stop. t.result is still empty in both cases, so a
    // torrent stopped while seeding is reported as done.
    torrent::Forget(t.job.ID);
    std::error_code ec;
    // remove deletes a folder when it is empty and fails otherwise, so the resume data of other
    // torrents keeps both folders in place. The inner one has to go first; the error code is
    // ignored on purpose.
    std::filesystem::remove(JoinPath(t.job.Dir, ".corvel-get/torrents"), ec);
    std::filesystem::remove(JoinPath(t.job.Dir, ".corvel-get"), ec);
  }

  void drain(Task& t) {
    // The deadline already lies in the past, so this takes the reports that are there without
    // waiting and stops at the first answer that is not a report.
    for (Progress p; t.reports.PopUntil(Clock::now() - std::chrono::seconds(1), p) == ProgressQueue::Pop::report;) {
      // The chosen folder and name come with some reports and not with others, so they are copied
      // and kept; from then on named() is true and a link with the same key may start.
      if (p.Fields) {
        t.fields = *p.Fields;
        t.size = p.Fields->Size;
      }
      if (p.Size > 0) t.size = p.Size;  // a stream's estimate grows as its parts arrive
      t.last = std::move(p);
    }
    // Checked once a round of Go, so the lines come about a second apart for each task. "path" is
    // added once the file has been chosen.
    if (o_.json && Clock::now() - t.lastJson >= std::chrono::seconds(1)) {
      t.lastJson = Clock::now();
      Json j = {{"event", "progress"}, {"url", t.url}, {"done", t.last.Done}, {"size", t.size},
                {"speed", t.last.Speed}, {"connections", t.last.Conns}};
      if (t.fields) j["path"] = t.livePath();
      emit(j);
    }
  }

  void finish(Task& t, int stopSignal) {
    // The join comes first: after it the task's thread can no longer touch job, result or
    // verified. What follows sorts the task into stopped, failed, checksum trouble or done.
    t.thread.join();
    t.ended = Clock::now();
    t.state = Task::State::ended;
    running_--;
    const std::string path = JoinPath(t.job.Dir, t.job.Filename);
    const std::string who = several_ ? t.url + ": " : "";
    // An error after a stop counts as stopped and raises neither done_ nor failed_, so summary
    // lists the link as unfinished. A download that completed in spite of the stop has no error
    // and goes on to be reported as usual.
    if (t.result && stopSignal != 0 && ctx_.Done()) {
      // Whether the next run can resume. A torrent has a resume file named by its ID, in the
      // folder main gave to torrent::Configure; another download has a file beside its target, and
      // with no name chosen yet there is nothing to look for.
      const bool kept = t.torrent ? pathExists(JoinPath(t.job.Dir, ".corvel-get/torrents/" + t.job.ID + ".resume"))
                                  : !t.job.Filename.empty() && pathExists(MetaPath(path));
      if (o_.json) {
        emit({{"event", "stopped"}, {"url", t.url}, {"path", kept ? Json(path) : Json(nullptr)}, {"resumable", kept}});
      } else if (kept) {
        screen_.Line("corvel-get: stopped; " + path +
                      " and its resume data are kept — run the same command again to resume");
      } else {
        screen_.Line("corvel-get: " + who + "stopped before any data was saved — run the same command again to start over");
      }
      return;
    }
    if (t.result) {
      fail(t, exitFor(t.result), t.result.message());
      return;
    }
    // A file that could not be checked gives status 1; one that was checked and differs gives 32.
    if (t.verified && !*t.verified) {
      fail(t, kExitFailed, "couldn't verify checksum: " + t.verified->error().message());
    } else if (t.verified && !(*t.verified)->match) {
      fail(t, kExitChecksum, "checksum mismatch — " + path + " is corrupt or not the expected file (got " +
                                 (*t.verified)->actual + ")");
    } else {
      done_++;
      // The size may still be -1 for unknown, which must not lower the total.
      bytes_ += std::max<int64_t>(t.job.Size, 0);
      std::string taken = takenName(t.job.Dir, t.job.Filename);
      if (o_.json) {
        // Seconds are rounded to three places: 1.23456 becomes 1.235.
        Json j = {{"event", "done"}, {"url", t.url}, {"path", path}, {"size", t.job.Size},
                  {"seconds", std::round(seconds(t.ended - t.started) * 1000) / 1000}};
        if (!taken.empty()) j["taken"] = taken;
        emit(j);
      } else if (!o_.quiet) {
        std::string line = "saved " + path + " (" + human(t.job.Size) + " in " + took(t.ended - t.started);
        if (!taken.empty()) line += "; " + taken + " was already there";
        screen_.Line(line + ")");
      }
    }
    // The file is complete and told: the engine's record that it was finished can go.
    (void)SettleCompleted(t.job);
  }

  // Counts the failure and stores its status in the task, where summary looks for it. The message
  // is printed with --quiet too.
  void fail(Task& t, int exit, const std::string& message) {
    failed_++;
    t.exit = exit;
    if (o_.json) {
      Json j = {{"event", "error"}, {"url", t.url}, {"error", message}, {"exit", exit}};
      if (!t.job.Filename.empty()) j["path"] = JoinPath(t.job.Dir, t.job.Filename);
      emit(j);
    } else {
      screen_.Line("corvel-get: " + (several_ ? t.url + ": " : "") + message);
    }
  }

  // One line for each running task and, with several links, a total as the last line, the one Draw
  // keeps when it has to shorten the block.
  std::vector<std::string> liveBlock(const std::vector<std::unique_ptr<Task>>& tasks, size_t next) const {
    std::vector<std::string> block;
    int64_t speed = 0;
    for (const auto& t : tasks) {
      if (t->state != Task::State::running) continue;
      speed += t->last.Speed;
      std::string line = liveLine(t->last, t->size);
      // The link stands in for the name until the engine has chosen one.
      if (several_) line = (t->fields ? t->fields->Filename : t->url) + "  " + line;
      block.push_back(line);
    }
    if (several_) {
      std::string total = std::to_string(done_) + " done";
      if (failed_ > 0) total += ", " + std::to_string(failed_) + " failed";
      total += ", " + std::to_string(running_) + " running";
      if (next < tasks.size()) total += ", " + std::to_string(tasks.size() - next) + " waiting";
      block.push_back(total + "  " + human(speed) + "/s");
    }
    return block;
  }

  int summary(const std::vector<std::unique_ptr<Task>>& tasks, int stopSignal, Clock::duration elapsed) {
    int exit = 0;
    // Keeps the first status that is not 0, in list order and not in the order the downloads
    // failed.
    for (const auto& t : tasks) exit = exit != 0 ? exit : t->exit;
    // A stop outweighs a failure while some link is unsettled: with 5 links, 3 done and 1 failed,
    // Ctrl-C gives 130. If all 5 were settled before it took effect, the status stays that of the
    // first failure, or 0.
    if (stopSignal != 0 && done_ + failed_ < static_cast<int>(tasks.size()))
      exit = stopSignal == SIGINT ? kExitInterrupted : kExitUnfinished;
    if (o_.json) {
      emit({{"event", "summary"}, {"done", done_}, {"failed", failed_},
            {"unfinished", static_cast<int>(tasks.size()) - done_ - failed_}, {"bytes", bytes_},
            {"seconds", std::round(seconds(elapsed) * 1000) / 1000}, {"exit", exit}});
    } else if (live_ && several_) {
      std::string s = std::to_string(done_) + " done";
      if (failed_ > 0) s += ", " + std::to_string(failed_) + " failed";
      int unfinished = static_cast<int>(tasks.size()) - done_ - failed_;
      if (unfinished > 0) s += ", " + std::to_string(unfinished) + " not finished";
      screen_.Line(s + ": " + human(bytes_) + " in " + took(elapsed));
      // Go has made its last Draw already, so the line just queued needs one more to come out.
      screen_.Draw({});
    }
    return exit;
  }

  static void emit(const Json& j) {
    std::string line = DumpCompact(j) + "\n";
    std::fputs(line.c_str(), stdout);
    // Flushed line by line, so a program reading from a pipe gets each event when it happens.
    std::fflush(stdout);
  }

  const Options& o_;
  Context ctx_;
  const bool several_;
  // Has to stay declared before screen_, which is built from it: members are initialised in the
  // order they are declared.
  const bool live_;
  Screen screen_;
  int running_ = 0;
  std::mutex mu_;  // guards ended_: the tasks whose threads have finished, not yet joined
  std::condition_variable cv_;
  std::vector<Task*> ended_;
  int done_ = 0, failed_ = 0;
  int64_t bytes_ = 0;
};

// Returns the status, so that main can print the message and leave in one statement.
int usageError(const std::string& message) {
  std::fprintf(stderr, "corvel-get: %s\n%s", message.c_str(), kUsage);
  return kExitUsage;
}

}  // namespace

// Everything that can be refused is checked before the first download starts: options, proxy, and
// the target of -o. Then the signals are blocked, the run goes through Run::Go, and the torrent
// engine and the signal thread are shut down in that order.
int main(int argc, char** argv) {
  auto opts = parseArgs(argc, argv);
  if (!opts) return usageError(opts.error().message());
  if (opts->help) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (opts->version) {
    std::printf("corvel-get (Corvel Download Manager) %s\n", CORVEL_VERSION);
    return 0;
  }
  // Reached when the -i files held no links. The JSON line carries the same keys as the one from
  // Run::summary, so the two should be changed together.
  if (opts->urls.empty()) {
    if (opts->json)
      std::puts(R"({"event":"summary","done":0,"failed":0,"unfinished":0,"bytes":0,"seconds":0,"exit":0})");
    else if (!opts->quiet)
      std::fprintf(stderr, "corvel-get: no links to download\n");
    return 0;
  }
  if (Error err = SetProxy(opts->proxyMode, opts->proxyURL)) return usageError("--proxy: " + err.message());
  {
    settings::Settings s;
    s.SeedRatioPercent = opts->seedRatioPercent;
    s.SeedMinutes = 0;  // the ratio or Ctrl-C ends seeding
    torrent::ListenOnly(opts->btListen);
    // finish and seed look for resume data under this same folder name inside the job's folder.
    torrent::Configure(JoinPath(opts->dir, ".corvel-get"), s);
  }

  // The links, each once, and where each goes.
  std::vector<std::unique_ptr<Task>> tasks;
  std::set<std::string> seen;
  for (const auto& url : opts->urls) {
    // Links are compared as text, so two spellings of one address count as two links.
    if (!seen.insert(url).second) {
      if (!opts->quiet && !opts->json)
        std::fprintf(stderr, "corvel-get: %s is listed more than once: it is downloaded once\n", printable(url).c_str());
      continue;
    }
    auto t = std::make_unique<Task>();
    t->url = url;
    // Numbered by the tasks kept, from 1, so a skipped duplicate leaves no gap. A torrent gets
    // another ID below.
    t->job.ID = "corvel-get-" + std::to_string(tasks.size() + 1);
    t->job.URL = url;
    t->job.Headers = opts->headers;
    t->job.Dir = opts->dir;
    t->job.Size = -1;
    t->job.Status = std::string(StatusDownloading);
    t->job.Checksum = opts->checksum;
    t->job.Connections = opts->split;
    t->job.SpeedLimit = opts->limit;
    t->job.Mirrors = opts->mirrors;
    if (torrent::IsTorrentLink(url)) {
      // Named by the link, so that the next run finds its resume data.
      t->torrent = true;
      auto h = newHash("sha256").value();
      h.Update(url.data(), url.size());
      t->job.ID = "corvel-get-" + h.HexDigest().substr(0, 16);
    }
    if (!opts->output.empty()) {
      // parseArgs lets -o through with a single link, so this runs for one task at most.
      auto target = outputTarget(*opts);
      if (!target) return usageError(target.error().message());
      t->job.Dir = target->dir;
      t->job.Filename = target->name;
      std::string path = JoinPath(target->dir, target->name);
      // The file is honoured as named: never overwritten, and never quietly saved elsewhere.
      if (pathExists(path) && !pathExists(MetaPath(path)) && !pathExists(LegacyMetaPath(path))) {
        std::fprintf(stderr, "corvel-get: %s already exists: remove it, or choose another name with -o\n",
                     printable(path).c_str());
        return kExitExists;
      }
    }
    // The name from -o or, without it, the one the link suggests. The engine may settle on
    // another, so this serves mayStart as a warning that two links could collide.
    t->key = JoinPath(t->job.Dir, t->job.Filename.empty() ? deriveFilename("", url) : t->job.Filename);
    tasks.push_back(std::move(t));
  }

  // Signals are taken by one thread of our own, blocked before any other thread exists. SIGUSR1
  // only wakes that thread when the run has ended.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&stopSignals, s);
  // A new thread inherits this mask, so the threads started from here on leave these signals
  // pending for sigwaitinfo and are not interrupted by them.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  Context ctx = Context::Background().WithCancel();
  std::atomic<int> stopSignal{0};
  std::atomic<bool> finished{false};
  Run run(*opts, ctx, tasks.size() > 1);
  std::thread signals([&] {
    for (;;) {
      int sig = sigwaitinfo(&stopSignals, nullptr);
      if (sig == SIGUSR1) {
        // finished tells the wake-up at the end from a SIGUSR1 sent by someone else.
        if (finished.load()) return;
        continue;  // a stray SIGUSR1 before the end is ignored
      }
      if (sig < 0) continue;
      // exchange returns the signal before this one: 0 the first time, which goes on to Cancel.
      // Any later one ends the process on the spot, without waiting for threads. The signal is
      // stored before Cancel, so whoever sees the context done because of it also finds stopSignal
      // set, as finish needs.
      if (stopSignal.exchange(sig) != 0) std::_Exit(sig == SIGINT ? kExitInterrupted : kExitUnfinished);
      ctx.Cancel();
    }
  });
  int exit = run.Go(tasks, stopSignal);
  // The signal thread is still listening here, so a second Ctrl-C can cut a slow shutdown short.
  torrent::Shutdown();
  // Set before the signal is sent: the other way round the thread could take the SIGUSR1 for a
  // stray one, and the join below would wait forever.
  finished.store(true);
  pthread_kill(signals.native_handle(), SIGUSR1);
  signals.join();
  return exit;
}
