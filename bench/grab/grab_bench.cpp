// Times the link grabber's Parse on a generated page of a few MiB with many links, beside a
// full gumbo parse of the same page as a reference point (the machine is shared, so the ratio
// says more than the times).
//
//   bench/grab/run.sh [MiB] [rounds]
#include <gumbo.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "grab/grab.h"

namespace {

// A page like a large download index or forum thread: navigation, tables of files with
// relative and absolute links, images with alt text, entities, inline scripts holding player
// configuration with escaped slashes, comments, and duplicates.
std::string makePage(size_t targetBytes) {
  std::string page =
      "<!DOCTYPE html><html><head><meta charset=utf-8><title>Files &amp; mirrors - archive</title>"
      "<link rel=stylesheet href=/s.css><style>body{font:14px sans-serif}a:hover{color:red}</style></head><body>";
  for (int i = 0; page.size() < targetBytes; i++) {
    std::string n = std::to_string(i);
    page += "<div class=\"row r" + n + "\"><!-- row " + n + " --><span class=name>";
    page += "<a href=\"/files/release-" + n + "/package-" + n + ".tar.gz\" title=\"Package &quot;" + n +
            "&quot;\">package-" + n + ".tar.gz</a></span> <span class=size>" + std::to_string(i * 37 % 9000) +
            "&nbsp;KiB</span> <a href='https://mirror" + std::to_string(i % 7) +
            ".example/pub/package-" + n + ".tar.gz#sha'>mirror</a> ";
    page += "<img src=\"/thumbs/" + n + ".jpg\" alt=\"Thumbnail " + n + "\" width=64 height=64>";
    page += "<a href=\"/files/release-" + n + "/\">folder</a> <a href=\"/wiki/Package_" + n +
            ".html\">notes &mdash; details</a> <a href='javascript:void(0)' onclick='x(" + n + ")'>more</a>";
    if (i % 10 == 0) {
      page += "<script>window.player = {\"hls\":\"https:\\/\\/cdn.example\\/v\\/" + n +
              "\\/index.m3u8?token=ab" + n + "&exp=99\",\"mp4\":\"https://cdn.example/v/" + n +
              ".mp4\",\"poster\":\"https://cdn.example/p/" + n + ".jpg\"}; if (a < b && c > d) {}</script>";
      page += "<video src=\"/media/" + n + ".webm\" poster=\"/media/" + n + ".png\"><source src=\"/media/" + n +
              ".mp4\"></video>";
    }
    page += "<p>Lorem ipsum dolor sit amet, consectetur adipiscing elit &copy; 2024 &#8212; sed do eiusmod.</p></div>\n";
  }
  return page + "</body></html>";
}

// Processor time of this process: on a shared, busy machine the wall clock mostly measures the
// other tenants.
double cpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

template <class F>
double median(int rounds, F run) {
  std::vector<double> times;
  for (int r = 0; r < rounds; r++) {
    double start = cpuSeconds();
    run();
    times.push_back(cpuSeconds() - start);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  double mib = argc > 1 ? std::atof(argv[1]) : 4;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  std::string page = makePage(static_cast<size_t>(mib * 1024 * 1024));
  const char* base = "https://files.example/archive/index.html";

  size_t links = 0;
  double parse = median(rounds, [&] { links = corvel::grab::Parse(page, base).Links.size(); });
  double gumbo = median(rounds, [&] {
    GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, page.data(), page.size());
    gumbo_destroy_output(&kGumboDefaultOptions, out);
  });
  double size = static_cast<double>(page.size()) / (1024 * 1024);
  std::printf("page: %.2f MiB, %zu links found, median processor time of %d rounds\n", size, links, rounds);
  std::printf("grab::Parse       %8.1f ms  %7.1f MiB/s\n", parse * 1000, size / parse);
  std::printf("gumbo tree parse  %8.1f ms  %7.1f MiB/s  (reference)\n", gumbo * 1000, size / gumbo);
  std::printf("Parse / gumbo     %8.2f\n", parse / gumbo);
  return 0;
}
