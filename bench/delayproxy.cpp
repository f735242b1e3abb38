// delayproxy - a TCP proxy that holds every byte for a fixed time, to put a
// database server at network distance on one machine.
//
//   delayproxy <one-way delay us> <server host> <server port> [listen port]
//
// It listens on 127.0.0.1 (the listen port, or a free one), and for every
// connection it accepts it opens one to the server and forwards both ways.
// Data that arrives at time t leaves at t + delay, in the order it came, in
// each direction: a round trip through the proxy takes twice the delay more
// than a direct one.  The end of a direction (its shutdown) is held as long
// as data is.  TCP_NODELAY is set on every socket, so nothing waits for
// Nagle's algorithm.  One thread: epoll, and a timerfd armed for the next
// deadline (a timer queue: with one delay for all, the order of arrival is
// the order of deadlines, so a FIFO of all directions is the queue).
//
// A virtual machine's timer fires tens of microseconds late: the timer is
// armed DELAYPROXY_EARLY_US (default 60) early and the rest is waited for on
// the clock.  It prints "listening on <port>" once it accepts connections,
// and runs until SIGTERM or SIGINT.  Benchmark tool only.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

// A direction stops reading while this much is waiting in it.
constexpr size_t kMaxQueued = 16u << 20;
constexpr size_t kReadSize = 64u << 10;

int64_t NowNs()
{
   timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Chunk
{
   int64_t due;       // when it may leave
   std::string data;  // empty: the end of the direction
   size_t sent = 0;
};

struct Conn;

// One direction of a connection: from src to dst.
struct Dir
{
   Conn *conn = nullptr;
   int src = -1;
   int dst = -1;
   std::deque<Chunk> queue;
   size_t queued = 0;
   bool readEnded = false;     // src gave its end (or failed)
   bool writeEnded = false;    // the end was passed on to dst
   bool reading = true;        // src is watched for input
   bool waitWritable = false;  // dst is full: watched for output
};

struct Conn
{
   int client = -1;
   int server = -1;
   Dir up;    // client -> server
   Dir down;  // server -> client
   bool closed = false;
};

// An item of the timer queue: a direction has a chunk due at this time.
struct Due
{
   int64_t due;
   Conn *conn;
   bool up;
};

int g_epoll = -1;
int g_timer = -1;
int g_listen = -1;
int64_t g_delayNs = 0;
std::deque<Due> g_due;
std::vector<std::unique_ptr<Conn>> g_conns;
std::vector<Conn *> g_closing;
volatile sig_atomic_t g_stop = 0;

// epoll data: the pointer of the Conn with the low bit telling the socket.
// The listener and the timer use small tags.
constexpr uintptr_t kTagListen = 1;
constexpr uintptr_t kTagTimer = 3;

void OnSignal(int) { g_stop = 1; }

void SetNoDelay(int fd)
{
   int one = 1;
   setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The events a socket of a connection is watched for: input while its
// reading direction reads, output while its writing direction waits.
void Watch(Conn *c, int fd, int op)
{
   Dir &in = (fd == c->client) ? c->up : c->down;    // reads fd
   Dir &out = (fd == c->client) ? c->down : c->up;   // writes fd
   epoll_event ev{};
   ev.events = (in.reading && !in.readEnded ? uint32_t(EPOLLIN) : 0u) | (out.waitWritable ? uint32_t(EPOLLOUT) : 0u);
   ev.data.u64 = reinterpret_cast<uintptr_t>(c) | (fd == c->server ? 1u : 0u) << 1;
   // Conn pointers are 8-aligned: bit 1 tells the server socket, bit 0 is
   // never set (the tags of the listener and timer have it).
   epoll_ctl(g_epoll, op, fd, &ev);
}

void Rewatch(Conn *c)
{
   if (c->closed)
      return;
   Watch(c, c->client, EPOLL_CTL_MOD);
   Watch(c, c->server, EPOLL_CTL_MOD);
}

void Close(Conn *c)
{
   if (c->closed)
      return;
   c->closed = true;
   epoll_ctl(g_epoll, EPOLL_CTL_DEL, c->client, nullptr);
   epoll_ctl(g_epoll, EPOLL_CTL_DEL, c->server, nullptr);
   close(c->client);
   close(c->server);
   c->up.queue.clear();
   c->down.queue.clear();
   g_closing.push_back(c);
}

// Arms the timer for the first deadline of the queue, unless it is armed
// for it already (a stale expiry only costs a wake-up) or it is due now
// (the main loop writes what is due before it waits).
int64_t g_armedFor = -1;
// A timer of a virtual machine fires tens of microseconds late (more under
// load): it is armed this much early, and the rest is waited for by
// spinning on the clock.
int64_t g_earlyNs = 60000;

void ArmTimer()
{
   if (g_due.empty())
      return;
   int64_t at = g_due.front().due - g_earlyNs;
   if (at == g_armedFor || at <= NowNs())
      return;
   itimerspec its{};
   its.it_value.tv_sec = at / 1000000000;
   its.it_value.tv_nsec = at % 1000000000;
   timerfd_settime(g_timer, TFD_TIMER_ABSTIME, &its, nullptr);
   g_armedFor = at;
}

// Writes what is due in a direction; false when the connection is gone.
bool Flush(Dir &d, int64_t now)
{
   Conn *c = d.conn;
   while (!d.queue.empty() && d.queue.front().due <= now)
   {
      Chunk &ch = d.queue.front();
      if (ch.data.empty())
      {
         shutdown(d.dst, SHUT_WR);
         d.writeEnded = true;
         d.queue.pop_front();
         continue;
      }
      ssize_t n = send(d.dst, ch.data.data() + ch.sent, ch.data.size() - ch.sent, MSG_NOSIGNAL);
      if (n < 0)
      {
         if (errno == EAGAIN || errno == EWOULDBLOCK)
         {
            if (!d.waitWritable)
            {
               d.waitWritable = true;
               Rewatch(c);
            }
            return true;
         }
         if (errno == EINTR)
            continue;
         Close(c);
         return false;
      }
      ch.sent += size_t(n);
      if (ch.sent < ch.data.size())
         continue;
      d.queued -= ch.data.size();
      d.queue.pop_front();
      if (!d.reading && d.queued < kMaxQueued / 2)
      {
         d.reading = true;
         Rewatch(c);
      }
   }
   if (d.waitWritable)
   {
      d.waitWritable = false;
      Rewatch(c);
   }
   if (c->up.writeEnded && c->down.writeEnded)
   {
      Close(c);
      return false;
   }
   return true;
}

void ReadFrom(Conn *c, Dir &d)
{
   if (d.readEnded || !d.reading)
      return;
   char buf[kReadSize];
   ssize_t n = recv(d.src, buf, sizeof(buf), 0);
   if (n < 0)
   {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
         return;
      Close(c);  // a reset: the other side is told at once
      return;
   }
   int64_t due = NowNs() + g_delayNs;
   Chunk ch;
   ch.due = due;
   if (n == 0)
   {
      d.readEnded = true;
      Rewatch(c);
   }
   else
   {
      ch.data.assign(buf, size_t(n));
      d.queued += size_t(n);
      if (d.queued >= kMaxQueued)
      {
         d.reading = false;
         Rewatch(c);
      }
   }
   d.queue.push_back(std::move(ch));
   g_due.push_back(Due{ due, c, &d == &c->up });
}

int ConnectTo(const char *host, const char *port)
{
   addrinfo hints{}, *res = nullptr;
   hints.ai_socktype = SOCK_STREAM;
   if (getaddrinfo(host, port, &hints, &res) != 0)
      return -1;
   int fd = -1;
   for (addrinfo *a = res; a != nullptr; a = a->ai_next)
   {
      fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
      if (fd < 0)
         continue;
      if (connect(fd, a->ai_addr, a->ai_addrlen) == 0)
         break;
      close(fd);
      fd = -1;
   }
   freeaddrinfo(res);
   return fd;
}

void Accept(const char *host, const char *port)
{
   for (;;)
   {
      int cfd = accept4(g_listen, nullptr, nullptr, SOCK_NONBLOCK);
      if (cfd < 0)
         return;
      int sfd = ConnectTo(host, port);
      if (sfd < 0)
      {
         fprintf(stderr, "delayproxy: cannot connect to %s:%s: %s\n", host, port, strerror(errno));
         close(cfd);
         continue;
      }
      SetNonBlocking(sfd);
      SetNoDelay(cfd);
      SetNoDelay(sfd);
      auto c = std::make_unique<Conn>();
      c->client = cfd;
      c->server = sfd;
      c->up.conn = c->down.conn = c.get();
      c->up.src = cfd;
      c->up.dst = sfd;
      c->down.src = sfd;
      c->down.dst = cfd;
      Watch(c.get(), cfd, EPOLL_CTL_ADD);
      Watch(c.get(), sfd, EPOLL_CTL_ADD);
      g_conns.push_back(std::move(c));
   }
}

// Frees the connections closed in the last round, once no queued item
// names them.
void Reap()
{
   if (g_closing.empty())
      return;
   g_due.erase(std::remove_if(g_due.begin(), g_due.end(), [](const Due &d) { return d.conn->closed; }),
               g_due.end());
   ArmTimer();
   for (size_t i = 0; i < g_conns.size();)
   {
      if (g_conns[i]->closed)
      {
         g_conns[i] = std::move(g_conns.back());
         g_conns.pop_back();
      }
      else
         i++;
   }
   g_closing.clear();
}

}  // namespace

int main(int argc, char **argv)
{
   if (argc < 4 || argc > 5)
   {
      fprintf(stderr, "usage: delayproxy <one-way delay us> <server host> <server port> [listen port]\n");
      return 2;
   }
   char *end = nullptr;
   long long delayUs = strtoll(argv[1], &end, 10);
   if (*argv[1] == '\0' || *end != '\0' || delayUs < 0 || delayUs > 10000000)
   {
      fprintf(stderr, "delayproxy: the delay must be 0 to 10000000 microseconds\n");
      return 2;
   }
   g_delayNs = delayUs * 1000;
   const char *host = argv[2], *port = argv[3];
   if (const char *early = getenv("DELAYPROXY_EARLY_US"))
      g_earlyNs = strtoll(early, nullptr, 10) * 1000;
   if (g_earlyNs > g_delayNs)
      g_earlyNs = g_delayNs;
   int listenPort = argc == 5 ? atoi(argv[4]) : 0;

   // Wake-ups on time to the microsecond, not the default 50 us late.
   prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
   signal(SIGPIPE, SIG_IGN);
   struct sigaction sa{};
   sa.sa_handler = OnSignal;
   sigaction(SIGTERM, &sa, nullptr);
   sigaction(SIGINT, &sa, nullptr);

   g_listen = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
   int one = 1;
   setsockopt(g_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
   sockaddr_in addr{};
   addr.sin_family = AF_INET;
   addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   addr.sin_port = htons(uint16_t(listenPort));
   if (bind(g_listen, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(g_listen, 128) != 0)
   {
      fprintf(stderr, "delayproxy: cannot listen on 127.0.0.1:%d: %s\n", listenPort, strerror(errno));
      return 1;
   }
   socklen_t len = sizeof(addr);
   getsockname(g_listen, reinterpret_cast<sockaddr *>(&addr), &len);

   g_epoll = epoll_create1(0);
   g_timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
   epoll_event ev{};
   ev.events = EPOLLIN;
   ev.data.u64 = kTagListen;
   epoll_ctl(g_epoll, EPOLL_CTL_ADD, g_listen, &ev);
   ev.data.u64 = kTagTimer;
   epoll_ctl(g_epoll, EPOLL_CTL_ADD, g_timer, &ev);

   printf("listening on %d\n", ntohs(addr.sin_port));
   fflush(stdout);

   epoll_event events[256];
   while (!g_stop)
   {
      // Something already due (the timer is not armed for it): only a look.
      int wait = (!g_due.empty() && g_due.front().due - g_earlyNs <= NowNs()) ? 0 : -1;
      int n = epoll_wait(g_epoll, events, 256, wait);
      if (n < 0)
      {
         if (errno == EINTR)
            continue;
         perror("delayproxy: epoll_wait");
         return 1;
      }
      for (int i = 0; i < n; i++)
      {
         uintptr_t tag = uintptr_t(events[i].data.u64);
         if (tag == kTagListen)
         {
            Accept(host, port);
            continue;
         }
         if (tag == kTagTimer)
         {
            uint64_t expirations;
            while (read(g_timer, &expirations, sizeof(expirations)) > 0)
            {
            }
            continue;
         }
         Conn *c = reinterpret_cast<Conn *>(tag & ~uintptr_t(3));
         if (c->closed)
            continue;
         bool isServer = (tag & 2) != 0;
         Dir &in = isServer ? c->down : c->up;
         Dir &out = isServer ? c->up : c->down;
         if (events[i].events & EPOLLOUT)
         {
            if (!Flush(out, NowNs()))
               continue;
         }
         if (events[i].events & (EPOLLHUP | EPOLLERR))
         {
            int fd = isServer ? c->server : c->client;
            if (in.readEnded && out.writeEnded)
            {
               // Done both ways; its hang-up would be reported again and again.
               epoll_ctl(g_epoll, EPOLL_CTL_DEL, fd, nullptr);
               continue;
            }
            if ((events[i].events & EPOLLERR) || in.readEnded)
            {
               Close(c);
               continue;
            }
         }
         if (events[i].events & (EPOLLIN | EPOLLHUP))
            ReadFrom(c, in);
      }
      // What has come due: the timer queue in order of deadlines.
      int64_t now = NowNs();
      if (!g_due.empty() && g_due.front().due > now && g_due.front().due - g_earlyNs <= now)
      {
         while (now < g_due.front().due)
            now = NowNs();
      }
      while (!g_due.empty() && g_due.front().due <= now)
      {
         Due d = g_due.front();
         g_due.pop_front();
         if (!d.conn->closed)
            Flush(d.up ? d.conn->up : d.conn->down, now);
      }
      Reap();
      ArmTimer();
   }
   return 0;
}
