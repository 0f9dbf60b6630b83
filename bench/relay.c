// A loopback relay that models a network's round trip: every byte from the client reaches the
// server DELAY_MS later; the server's bytes go back at once (spliced, no copy). One request
// therefore costs one round trip before its answer starts, as on a real network.
//
//   relay UPSTREAM_PORT DELAY_MS      listens on 127.0.0.1 (ephemeral port), prints "PORT n"
//
// Runs until killed. Each connection gets three threads: the client's reader, which stamps what
// it reads and queues it; the writer, which sends each piece upstream when its time has come;
// and the answer's splice loop.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static int upstreamPort;
static long delayNs;

struct piece {
  struct piece* next;
  long long due;  // CLOCK_MONOTONIC ns
  size_t n;       // 0: the client closed its side
  char data[];
};

struct conn {
  int client, server;
  pthread_mutex_t mu;
  pthread_cond_t cv;
  struct piece *head, *tail;
  int refs;
};

static long long now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void release(struct conn* c) {
  pthread_mutex_lock(&c->mu);
  int left = --c->refs;
  pthread_mutex_unlock(&c->mu);
  if (left) return;
  close(c->client);
  close(c->server);
  for (struct piece* p = c->head; p;) {
    struct piece* n = p->next;
    free(p);
    p = n;
  }
  free(c);
}

static void push(struct conn* c, const char* data, size_t n) {
  struct piece* p = malloc(sizeof *p + n);
  if (!p) abort();
  p->next = NULL;
  p->due = now() + delayNs;
  p->n = n;
  memcpy(p->data, data, n);
  pthread_mutex_lock(&c->mu);
  if (c->tail) c->tail->next = p;
  else c->head = p;
  c->tail = p;
  pthread_cond_signal(&c->cv);
  pthread_mutex_unlock(&c->mu);
}

static void* reader(void* arg) {
  struct conn* c = arg;
  char buf[65536];
  for (;;) {
    ssize_t n = read(c->client, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    push(c, buf, (size_t)n);
  }
  push(c, NULL, 0);
  release(c);
  return NULL;
}

static void* writer(void* arg) {
  struct conn* c = arg;
  for (;;) {
    pthread_mutex_lock(&c->mu);
    while (!c->head) pthread_cond_wait(&c->cv, &c->mu);
    struct piece* p = c->head;
    c->head = p->next;
    if (!c->head) c->tail = NULL;
    pthread_mutex_unlock(&c->mu);
    for (long long wait; (wait = p->due - now()) > 0;) {
      struct timespec t = {wait / 1000000000LL, wait % 1000000000LL};
      nanosleep(&t, NULL);
    }
    int end = p->n == 0;
    for (size_t done = 0; done < p->n;) {
      ssize_t k = write(c->server, p->data + done, p->n - done);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        end = 1;
        break;
      }
      done += (size_t)k;
    }
    free(p);
    if (end) {
      shutdown(c->server, SHUT_WR);
      break;
    }
  }
  release(c);
  return NULL;
}

static void* answer(void* arg) {
  struct conn* c = arg;
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) == 0) {
    fcntl(pipefd[1], F_SETPIPE_SZ, 1 << 20);
    for (;;) {
      ssize_t n = splice(c->server, NULL, pipefd[1], NULL, 1 << 20, SPLICE_F_MOVE);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) shutdown(c->client, SHUT_WR);
        break;
      }
      while (n > 0) {
        ssize_t k = splice(pipefd[0], NULL, c->client, NULL, (size_t)n, SPLICE_F_MOVE);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) goto gone;
        n -= k;
      }
    }
    goto done;
  gone:  // the client went away mid-answer: drop both sides
    shutdown(c->server, SHUT_RDWR);
    shutdown(c->client, SHUT_RDWR);
  done:
    close(pipefd[0]);
    close(pipefd[1]);
  }
  release(c);
  return NULL;
}

static int dialUpstream(void) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((unsigned short)upstreamPort)};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s < 0 || connect(s, (struct sockaddr*)&a, sizeof a) != 0) {
    if (s >= 0) close(s);
    return -1;
  }
  return s;
}

static void spawn(void* (*fn)(void*), struct conn* c) {
  pthread_t t;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, 256 << 10);
  if (pthread_create(&t, &attr, fn, c) != 0) abort();
  pthread_attr_destroy(&attr);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: relay UPSTREAM_PORT DELAY_MS\n");
    return 2;
  }
  upstreamPort = atoi(argv[1]);
  delayNs = atol(argv[2]) * 1000000L;
  signal(SIGPIPE, SIG_IGN);
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a = {.sin_family = AF_INET};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(l, (struct sockaddr*)&a, sizeof a) != 0 || listen(l, 512) != 0 ||
      getsockname(l, (struct sockaddr*)&a, &len) != 0) {
    perror("relay");
    return 1;
  }
  printf("PORT %d\n", ntohs(a.sin_port));
  fflush(stdout);
  for (;;) {
    int client = accept4(l, NULL, NULL, SOCK_CLOEXEC);
    if (client < 0) continue;
    int server = dialUpstream();
    if (server < 0) {
      close(client);
      continue;
    }
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct conn* c = calloc(1, sizeof *c);
    if (!c) abort();
    c->client = client;
    c->server = server;
    c->refs = 3;
    pthread_mutex_init(&c->mu, NULL);
    pthread_cond_init(&c->cv, NULL);
    spawn(reader, c);
    spawn(writer, c);
    spawn(answer, c);
  }
}
