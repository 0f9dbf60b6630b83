// A second process holding the instance socket, for the tests: it accepts every request except
// the action "refuse", prints "ready" once it listens, and quits when its input closes.
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "ipc/pipe.h"

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  auto listener = corvel::ipc::Listen([](const corvel::ipc::Job& job) {
    return job.action == "refuse" ? corvel::Error::New("refused") : corvel::Error();
  });
  if (!listener) {
    std::printf("failed: %s\n", listener.error().message().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char b;
  while (::read(0, &b, 1) > 0) {
  }
  (*listener)->Close();
  return 0;
}
