/*
 * faultproxy.cpp - the relay of faultproxy.h: one thread, poll() over the
 * listening socket and every relayed pair.
 */
#include "faultproxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

namespace vt {

namespace {

using Clock = std::chrono::steady_clock;

// One relayed connection: the socket accepted from the client and the socket opened to the target
// port. Both are -1 once the pair is closed, and the loop drops such pairs at the end of each
// turn.
struct Pair
{
   int client = -1;
   int server = -1;
   std::string tail;             // the client's last bytes, for a text split over two reads
   bool bCut = false;            // passes nothing more; closed at closeAt
   bool bGreeted = false;        // the server's first message has passed
   bool bAsked = false;          // the client's first message has passed
   // Set when the cut is armed, to the arming time plus m_delayMs; the loop closes the pair on its
   // first turn after this time.
   Clock::time_point closeAt;
};

/* The MySQL greeting in buffer[0..n): with bStripTls without its TLS flag,
   with bClearText asking for mysql_clear_password. */
size_t ChangeMySqlGreeting(char *buffer, size_t n, bool bStripTls, bool bClearText)
{
   // Length (3), sequence (1), protocol 10, server version and its NUL,
   // connection id (4), scramble (8), filler (1), capabilities (2, low
   // byte first: TLS is 0x0800).
   if (n < 5 || (unsigned char)buffer[4] != 10)
      return n;
   // The server version ends at the first NUL after offset 5, and flags is the offset of the two
   // capability bytes after that NUL, the connection id, the scramble and the filler. For example,
   // a NUL at offset 12 gives flags = 12 + 1 + 4 + 8 + 1 = 26. With no NUL, flags is n, so the
   // greeting passes unchanged.
   const char *end = (const char *)memchr(buffer + 5, 0, n - 5);
   size_t flags = end != nullptr ? (size_t)(end - buffer) + 1 + 4 + 8 + 1 : n;
   if (flags + 2 > n)
      return n;
   // The capabilities are stored low byte first, so the 0x0800 TLS bit is 0x08 in the second byte.
   if (bStripTls)
      buffer[flags + 1] = (char)(buffer[flags + 1] & ~0x08);
   static const char kNative[] = "mysql_native_password";
   static const char kClear[] = "mysql_clear_password";
   std::string packet(buffer, n);
   // The search includes the name's terminating NUL (sizeof counts it), so only the whole
   // NUL-ended name matches.
   size_t at = packet.find(std::string(kNative, sizeof(kNative)));
   if (!bClearText || at == std::string::npos)
      return n;
   // Only the name's characters are replaced and its NUL stays. The new name is one byte shorter,
   // so the packet never grows here. The 3-byte length is then rewritten low byte first from the
   // new size minus the 4-byte header.
   packet.replace(at, sizeof(kNative) - 1, kClear);
   size_t nPayload = packet.size() - 4;
   packet[0] = (char)(nPayload & 0xFF);
   packet[1] = (char)((nPayload >> 8) & 0xFF);
   packet[2] = (char)((nPayload >> 16) & 0xFF);
   // The shortened packet is copied back over buffer, and its new length tells the caller how many
   // bytes to send.
   memcpy(buffer, packet.data(), packet.size());
   return packet.size();
}

/* A PostgreSQL client's request for TLS: length 8, code 80877103. */
bool IsPgTlsRequest(const char *buffer, size_t n)
{
   static const unsigned char kRequest[] = { 0, 0, 0, 8, 0x04, 0xD2, 0x16, 0x2F };
   return n == sizeof(kRequest) && memcmp(buffer, kRequest, sizeof(kRequest)) == 0;
}

// With linger on and a zero timeout, close() discards unsent data and sends a TCP reset instead of
// an orderly end. The client therefore sees a broken connection.
void CloseWithReset(int fd)
{
   struct linger l = { 1, 0 };
   setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
   close(fd);
}

// Loops over partial sends. MSG_NOSIGNAL keeps a peer that has gone away from raising SIGPIPE in
// the test process. Any error or zero-byte send gives false.
bool SendAll(int fd, const char *p, size_t n)
{
   while (n > 0)
   {
      ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
      if (k <= 0)
         return false;
      p += k;
      n -= (size_t)k;
   }
   return true;
}

int ConnectLocal(int port)
{
   int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   struct sockaddr_in a = {};
   a.sin_family = AF_INET;
   a.sin_port = htons((uint16_t)port);
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   if (fd >= 0 && connect(fd, (struct sockaddr *)&a, sizeof(a)) != 0)
   {
      close(fd);
      fd = -1;
   }
   return fd;
}

}  // namespace

// Binding port 0 lets the kernel pick a free port, which getsockname reads back. If any step
// fails, m_port stays 0 and no thread starts. The wake pipe is made before the thread, because the
// destructor writes to it.
FaultProxy::FaultProxy(int targetPort) : m_targetPort(targetPort)
{
   m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   struct sockaddr_in a = {};
   a.sin_family = AF_INET;
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t n = sizeof(a);
   if (m_listen < 0 || bind(m_listen, (struct sockaddr *)&a, sizeof(a)) != 0 || listen(m_listen, 16) != 0 ||
       getsockname(m_listen, (struct sockaddr *)&a, &n) != 0 || pipe2(m_wake, O_CLOEXEC) != 0)
      return;
   m_port = ntohs(a.sin_port);
   m_thread = std::thread([this] { Loop(); });
}

// The byte written to the wake pipe makes a waiting poll() return at once instead of after its 20
// ms timeout, so the loop sees m_bStop. Pairs still open are closed by the loop itself as it ends.
FaultProxy::~FaultProxy()
{
   m_bStop = true;
   if (m_wake[1] >= 0)
      (void)!write(m_wake[1], "x", 1);
   if (m_thread.joinable())
      m_thread.join();
   for (int fd : { m_listen, m_wake[0], m_wake[1] })
      if (fd >= 0)
         close(fd);
}

// Replaces any text cut armed before. m_nth counts matches over all connections together, and an
// armed CutAfterReads is left as it is.
void FaultProxy::CutAfter(const std::string &text, int nth, int delayMs)
{
   std::lock_guard<std::mutex> lock(m_lock);
   m_text = text;
   m_nth = nth;
   m_delayMs = delayMs;
   m_bBefore = false;
}

void FaultProxy::CutBefore(const std::string &text, int nth, int delayMs)
{
   CutAfter(text, nth, delayMs);
   std::lock_guard<std::mutex> lock(m_lock);
   m_bBefore = true;
}

// Independent of the text cut. Zero means off, and each client read counts it down once.
void FaultProxy::CutAfterReads(int nth, int delayMs)
{
   std::lock_guard<std::mutex> lock(m_lock);
   m_nthRead = nth;
   m_delayMs = delayMs;
}

void FaultProxy::StripTls()
{
   m_bStripTls = true;
}

void FaultProxy::AskClearTextAuth()
{
   m_bClearText = true;
}

// Takes effect on the loop's next turn: no pair's sockets are polled, so nothing is read, sent or
// closed, and cut pairs are not closed either.
void FaultProxy::Stall()
{
   m_bStall = true;
}

// Runs only on m_thread. pairs is local, so only the cut settings under m_lock are shared with the
// arming methods.
void FaultProxy::Loop()
{
   std::vector<Pair> pairs;
   char buffer[65536];
   while (!m_bStop)
   {
      // Pairs that are cut get closed once their time has come.
      for (Pair &p : pairs)
         if (p.bCut && p.client >= 0 && Clock::now() >= p.closeAt)
         {
            // The client gets a reset; the server side gets a normal close.
            CloseWithReset(p.client);
            close(p.server);
            p.client = p.server = -1;
         }

      // Layout: entry 0 is the wake pipe, entry 1 the listener, then two entries (client, server)
      // for each live, uncut pair, in pairs order. The handling loop below walks pairs with the
      // same skip test to find each pair's entries.
      std::vector<struct pollfd> fds;
      fds.push_back({ m_wake[0], POLLIN, 0 });
      fds.push_back({ m_listen, POLLIN, 0 });
      // Stall is read once per turn, so the poll set and the handling loop agree on it.
      bool bStall = m_bStall;
      for (Pair &p : pairs)
         if (p.client >= 0 && !p.bCut && !bStall)
         {
            fds.push_back({ p.client, POLLIN, 0 });
            fds.push_back({ p.server, POLLIN, 0 });
         }
      // The 20 ms timeout lets the loop check cut pairs' closeAt even without traffic. A poll
      // error just starts the next turn.
      if (poll(fds.data(), fds.size(), 20) < 0)
         continue;
      // A pair accepted on this turn has no poll entries, so handling stops before it. Its first
      // bytes are read on the next turn.
      size_t nPolled = pairs.size();
      if (fds[1].revents & POLLIN)
      {
         int client = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
         if (client >= 0)
         {
            Pair p;
            p.client = client;
            // The server side is connected at accept time; if the target refuses, the client is
            // closed at once.
            p.server = ConnectLocal(m_targetPort);
            if (p.server < 0)
               close(client);
            else
               pairs.push_back(p);
         }
      }
      // Starts past the wake-pipe and listener entries.
      size_t k = 2;
      for (size_t i = 0; i < nPolled; i++)
      {
         Pair &p = pairs[i];
         if (p.client < 0 || p.bCut || bStall)
            continue;
         struct pollfd &fromClient = fds[k++];
         struct pollfd &fromServer = fds[k++];
         bool bClosed = false;
         // POLLHUP and POLLERR lead to a recv as well, whose 0 or -1 result closes the pair.
         if (fromClient.revents & (POLLIN | POLLHUP | POLLERR))
         {
            ssize_t n = recv(p.client, buffer, sizeof(buffer), 0);
            if (n <= 0)
               bClosed = true;
            else
            {
               bool bCutNow = false;
               m_nReads++;
               {
                  std::lock_guard<std::mutex> lock(m_lock);
                  // The count reaches zero only once; after that it stays 0 and arms nothing more.
                  if (m_nthRead > 0 && --m_nthRead == 0)
                     bCutNow = true;
                  if (!m_text.empty() && !bCutNow)
                  {
                     // tail holds the last m_text.size()-1 bytes the client sent before, so a text
                     // split over two reads is still found, and at counts from the start of tail.
                     // For example, text "COMMIT", tail "COM" and read "MIT;" give seen "COMMIT;"
                     // with at 0.
                     std::string seen = p.tail + std::string(buffer, (size_t)n);
                     for (size_t at = seen.find(m_text); at != std::string::npos && !bCutNow;
                          at = seen.find(m_text, at + 1))
                        if (--m_nth <= 0)
                        {
                           // Each match decrements m_nth, so nth 2 cuts at the second appearance
                           // over all connections.
                           bCutNow = true;
                           // Cut before the text: only the bytes of this read before it pass.
                           if (m_bBefore)
                              n = at > p.tail.size() ? (ssize_t)(at - p.tail.size()) : 0;
                        }
                     // m_text is non-empty here, so keep never underflows; a tail shorter than the
                     // text can never hold a whole match.
                     size_t keep = m_text.size() - 1;
                     p.tail = seen.size() > keep ? seen.substr(seen.size() - keep) : seen;
                  }
                  if (bCutNow)
                  {
                     p.bCut = true;
                     // The delay gives the server time to act on what got through before both
                     // sockets close.
                     p.closeAt = Clock::now() + std::chrono::milliseconds(m_delayMs);
                     // Clearing the text disarms it, so one CutAfter or CutBefore cuts once.
                     m_text.clear();
                  }
               }
               bool bFirst = !p.bAsked;
               p.bAsked = true;
               // The relay answers "N" itself, and the request never reaches the server. The
               // client then goes on without TLS on the same connection.
               if (bFirst && m_bStripTls && IsPgTlsRequest(buffer, (size_t)n))
               {
                  if (!SendAll(p.client, "N", 1))
                     bClosed = true;
               }
               else if (!SendAll(p.server, buffer, (size_t)n))
                  bClosed = true;
               // Set only after this read's bytes have been sent on, so HasCut() true means they
               // have already been handed to the server side.
               if (bCutNow)
                  m_bCut = true;
            }
         }
         // Once a pair is cut, nothing from the server passes, not even replies already waiting.
         if (!bClosed && !p.bCut && (fromServer.revents & (POLLIN | POLLHUP | POLLERR)))
         {
            ssize_t n = recv(p.server, buffer, sizeof(buffer) - 64, 0);
            // Only the server's first read, before the client has sent anything, is changed. With
            // PostgreSQL the client speaks first, so bAsked is already set and nothing changes.
            if (n > 0 && !p.bGreeted && !p.bAsked && (m_bStripTls || m_bClearText))   // MySQL: the server speaks first
               n = (ssize_t)ChangeMySqlGreeting(buffer, (size_t)n, m_bStripTls, m_bClearText);
            p.bGreeted = p.bGreeted || n > 0;
            if (n <= 0 || !SendAll(p.client, buffer, (size_t)n))
               bClosed = true;
         }
         // A failure or end on either side closes both sockets normally, without a reset.
         if (bClosed)
         {
            close(p.client);
            close(p.server);
            p.client = p.server = -1;
         }
      }
      // Forget closed pairs.
      std::vector<Pair> open;
      for (Pair &p : pairs)
         if (p.client >= 0)
            open.push_back(p);
      pairs.swap(open);
   }
   // On stop, every pair still open is closed normally, including cut pairs whose closeAt has not
   // come.
   for (Pair &p : pairs)
      if (p.client >= 0)
      {
         close(p.client);
         close(p.server);
      }
}

// Every "port=" or "Port=" followed by digits is replaced, also where it ends a longer name. The
// file is written as relayed.conf in db.dir with mode 0600.
std::string ConfigThroughPort(const TestDb &db, int port)
{
   std::string text = ReadFile(db.config);
   text = std::regex_replace(text, std::regex("port=[0-9]+"), "port=" + std::to_string(port));
   text = std::regex_replace(text, std::regex("Port=[0-9]+"), "Port=" + std::to_string(port));
   return WriteFile(db.dir + "/relayed.conf", text);
}

// db.port comes first. Otherwise the environment gives the port: the MySQL variable for MySQL, the
// PostgreSQL variable for any other engine. Unset or non-numeric values give 0.
int ServerPort(const TestDb &db)
{
   if (!db.port.empty())
      return atoi(db.port.c_str());
   const char *pszPort = getenv(db.engine == Engine::MySQL ? "VLT_MYSQL_PORT" : "VLT_PGSQL_PORT");
   return pszPort != nullptr ? atoi(pszPort) : 0;
}

}  // namespace vt
