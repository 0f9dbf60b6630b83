// LD_PRELOAD shim for nginx: paces every accepted connection in the kernel with
// SO_MAX_PACING_RATE, so a connection's rate holds however many requests it carries (nginx's
// limit_rate limits each request, and lets a new one start with a fresh allowance).
//
//   BENCH_PACE="PORT=BYTES_PER_SECOND,PORT=BYTES_PER_SECOND" LD_PRELOAD=pace.so nginx ...
//
// Connections accepted on a listening port not named are left alone. The setting is read when
// the library loads (in nginx's master; its workers are forks and nginx clears their
// environment).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#define MAX_PORTS 8
static int ports[MAX_PORTS];
static unsigned rates[MAX_PORTS];
static int count;

__attribute__((constructor)) static void load(void) {
  const char* s = getenv("BENCH_PACE");
  while (s && *s && count < MAX_PORTS) {
    char* end;
    long port = strtol(s, &end, 10);
    if (*end != '=') break;
    unsigned long rate = strtoul(end + 1, &end, 10);
    ports[count] = (int)port;
    rates[count++] = (unsigned)rate;
    s = *end == ',' ? end + 1 : end;
  }
}

static void pace(int listener, int fd) {
  struct sockaddr_in a;
  socklen_t len = sizeof a;
  if (fd < 0 || getsockname(listener, (struct sockaddr*)&a, &len) != 0 || a.sin_family != AF_INET) return;
  for (int i = 0; i < count; i++)
    if (ports[i] == ntohs(a.sin_port)) setsockopt(fd, SOL_SOCKET, SO_MAX_PACING_RATE, &rates[i], sizeof rates[i]);
}

int accept4(int fd, struct sockaddr* addr, socklen_t* len, int flags) {
  static int (*real)(int, struct sockaddr*, socklen_t*, int);
  if (!real) real = (int (*)(int, struct sockaddr*, socklen_t*, int))dlsym(RTLD_NEXT, "accept4");
  int c = real(fd, addr, len, flags);
  pace(fd, c);
  return c;
}

int accept(int fd, struct sockaddr* addr, socklen_t* len) {
  static int (*real)(int, struct sockaddr*, socklen_t*);
  if (!real) real = (int (*)(int, struct sockaddr*, socklen_t*))dlsym(RTLD_NEXT, "accept");
  int c = real(fd, addr, len);
  pace(fd, c);
  return c;
}
