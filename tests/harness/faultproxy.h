/*
 * faultproxy.h - a TCP relay on 127.0.0.1 between the tool and a test
 * server that breaks the connection where a test says: the network faults
 * that no engine makes on demand.
 *
 * Every connection to Port() is relayed to the server's port.  A cut is
 * armed with a text of the client's: the relay passes on the client's bytes
 * up to and including the read in which the text appears for the n-th time
 * (counted over all connections), passes nothing more in either direction,
 * waits so that the server can act on what it got, and then closes both
 * sides (the client's with a reset).  So "cut after COMMIT" is a COMMIT
 * that reached the server and whose answer never came; "cut before" a
 * text passes none of it, nor anything after it.  A stall passes
 * nothing more from then on and closes nothing: a network gone silent.
 */
#ifndef VLDBMGR_TEST_FAULTPROXY_H
#define VLDBMGR_TEST_FAULTPROXY_H

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "harness.h"

namespace vt {

class FaultProxy
{
public:
   /* Relays to 127.0.0.1:targetPort; Port() is 0 when no port could be had. */
   explicit FaultProxy(int targetPort);
   ~FaultProxy();
   FaultProxy(const FaultProxy &) = delete;
   FaultProxy &operator=(const FaultProxy &) = delete;

   int Port() const { return m_port; }

   /* Arms a cut at the n-th appearance of text in what clients send;
      delayMs is the server's time to act before both sides are closed. */
   void CutAfter(const std::string &text, int nth = 1, int delayMs = 500);

   /* Arms a cut as CutAfter does, but only the client's bytes before the
      n-th appearance of text pass on: the statement that holds the text
      reaches the server cut short and never runs, nor does anything the
      client sent after it (statements sent ahead), while everything sent
      before it does. */
   void CutBefore(const std::string &text, int nth = 1, int delayMs = 500);

   /* Arms a cut as CutAfter does, at the n-th read of what clients send
      (a message or several, as they arrive): a point anywhere in the talk. */
   void CutAfterReads(int nth, int delayMs = 500);

   /* A relay that takes TLS away (what a man in the middle can do): the
      MySQL server's greeting loses its TLS flag; a PostgreSQL client's
      request for TLS is answered "no" by the relay itself. */
   void StripTls();

   /* The MySQL server's greeting asks for the authentication that sends
      the password itself (mysql_clear_password) instead of its own. */
   void AskClearTextAuth();

   /* Passes nothing more, from now on, and closes nothing. */
   void Stall();

   /* Reads of what clients sent, so far. */
   int Reads() const { return m_nReads; }

   /* True once an armed cut has happened. */
   bool HasCut() const { return m_bCut; }

private:
   void Loop();

   int m_targetPort;
   int m_port = 0;
   int m_listen = -1;
   int m_wake[2] = { -1, -1 };
   std::thread m_thread;
   std::mutex m_lock;
   std::string m_text;
   int m_nth = 0;
   int m_nthRead = 0;
   int m_delayMs = 0;
   bool m_bBefore = false;   // the armed cut passes nothing from the text on
   std::atomic<int> m_nReads{ 0 };
   std::atomic<bool> m_bStripTls{ false };
   std::atomic<bool> m_bClearText{ false };
   std::atomic<bool> m_bStall{ false };
   std::atomic<bool> m_bCut{ false };
   std::atomic<bool> m_bStop{ false };
};

/* The TCP port of db's server. */
int ServerPort(const TestDb &db);

/* The configuration file of db with the server's port replaced by port
   (a relay's), written beside it; returns its path. */
std::string ConfigThroughPort(const TestDb &db, int port);

}  // namespace vt

#endif
