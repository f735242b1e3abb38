/*
 * console.cpp - console stand-in: text to standard output, colour
 * attributes as ANSI sequences, and single keys from the controlling
 * terminal.
 *
 * The terminal facts are decided once by ConsoleInit.  All text goes
 * through the stdio stream of standard output, escape sequences included,
 * so text written before a change of colour always reaches the terminal
 * before the change.
 *
 * The controlling terminal, when there is one, is kept out of echo for the
 * whole run (line editing and the interrupt keys stay): keys typed while
 * the tool works show nowhere, and each question throws away what was
 * typed before it, so that only a key pressed at a question answers it.
 * The operator's settings come back at every end of the run, at Ctrl-Z
 * (and ours again at fg, with the open line shown again: it holds the
 * question, if one was asked), and at a signal that ends the process.
 *
 * On a terminal a thread of its own draws the progress indicator.  Every
 * write takes the console lock and erases the indicator first; the text
 * written is followed to know the column of the open line and how many
 * blanks end it, which is where the indicator may go.
 */
#include "platform.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

bool g_bColor = false;          // write colour sequences
bool g_bInitDone = false;
bool g_bStdoutTerminal = false; // standard output is a terminal
int g_fdTty = -1;               // controlling terminal for keys, -1 when none
bool g_bTtyTried = false;

/* How the tool wants the controlling terminal: as the operator had it,
   without echo (while the tool works), or without echo and line editing
   (while a key is awaited). */
enum TerminalMode
{
   TERMINAL_AS_FOUND,
   TERMINAL_QUIET,
   TERMINAL_KEY
};
volatile sig_atomic_t g_nTerminalMode = TERMINAL_AS_FOUND;
volatile sig_atomic_t g_bTermiosSaved = 0;
struct termios g_savedTermios;  // the operator's settings, read once

/* The indicator as signal handlers see it: whether it is on the screen,
   and the text that takes it off (stable while it is on). */
volatile sig_atomic_t g_bIndicatorOnScreen = 0;
char g_szErase[160] = "";
/* Set when the process went on after a stop: the screen is not what the
   tool wrote (the shell wrote its lines), and the open line is shown again. */
volatile sig_atomic_t g_bResumed = 0;
/* Set by a signal that ends the process: nothing more is drawn. */
volatile sig_atomic_t g_bEnding = 0;

/* The terminal belongs to our process group (not a background job). */
bool InForeground()
{
   pid_t nForeground = tcgetpgrp(g_fdTty);
   return nForeground != -1 && nForeground == getpgrp();
}

/* Puts the terminal into the mode the tool wants; async-signal-safe.  A
   background job leaves the terminal alone (the settings would be the
   foreground job's, and the attempt would stop it). */
void ApplyTerminalMode()
{
   if (!g_bTermiosSaved || g_fdTty < 0 || !InForeground())
      return;
   struct termios mode = g_savedTermios;
   if (g_nTerminalMode == TERMINAL_QUIET)
   {
      mode.c_lflag &= ~(ECHO | ECHONL);
   }
   else if (g_nTerminalMode == TERMINAL_KEY)
   {
      mode.c_lflag &= ~(ICANON | ECHO | ECHONL);
      mode.c_cc[VMIN] = 1;
      mode.c_cc[VTIME] = 0;
   }
   tcsetattr(g_fdTty, TCSANOW, &mode);
}

/* The operator's settings back; with bDiscard, keys typed and not read are
   thrown away, so that they do not reach the shell.  Async-signal-safe. */
void RestoreTerminal(bool bDiscard)
{
   if (!g_bTermiosSaved || g_fdTty < 0 || !InForeground())
      return;
   if (bDiscard)
      tcflush(g_fdTty, TCIFLUSH);
   tcsetattr(g_fdTty, TCSANOW, &g_savedTermios);
}

void RestoreTerminalAtExit()
{
   RestoreTerminal(true);
   g_nTerminalMode = TERMINAL_AS_FOUND;
}

/* Takes the indicator off the screen from a signal handler.  While it is on
   the screen the stream of standard output holds nothing (it was flushed
   when the indicator was drawn, and every write erases it first). */
void EraseIndicatorFromHandler()
{
   if (!g_bIndicatorOnScreen)
      return;
   ssize_t nIgnored = write(STDOUT_FILENO, g_szErase, strlen(g_szErase));
   (void)nIgnored;
   g_bIndicatorOnScreen = 0;
}

void (*volatile g_pfnInterruptHook)(void) = NULL;   // ConsoleOnInterrupt

void OnFatalSignal(int nSignal)
{
   g_bEnding = 1;
   EraseIndicatorFromHandler();
   RestoreTerminal(true);
   void (*pfnHook)(void) = g_pfnInterruptHook;
   g_pfnInterruptHook = NULL;
   if (pfnHook != NULL)
      pfnHook();
   signal(nSignal, SIG_DFL);
   raise(nSignal);
}

void OnStopSignal(int nSignal);

void InstallStopHandler()
{
   struct sigaction sa;
   memset(&sa, 0, sizeof(sa));
   sa.sa_handler = OnStopSignal;
   sigemptyset(&sa.sa_mask);
   sigaction(SIGTSTP, &sa, NULL);
}

/* Ctrl-Z: the screen and the terminal as the operator had them, then stop
   as the default action would. */
void OnStopSignal(int)
{
   int nErrno = errno;
   EraseIndicatorFromHandler();
   RestoreTerminal(false);
   // A process without job control (a session of its own, as under a
   // supervisor) would not stop at SIGTSTP: it gets SIGSTOP.
   signal(SIGTSTP, SIG_DFL);
   sigset_t mask;
   sigemptyset(&mask);
   sigaddset(&mask, SIGTSTP);
   sigprocmask(SIG_UNBLOCK, &mask, NULL);
   raise(getsid(0) == getpid() ? SIGSTOP : SIGTSTP);
   // Here again after SIGCONT.
   InstallStopHandler();
   errno = nErrno;
}

/* fg (or any SIGCONT): the tool's mode again, and the open line shown again
   at the next chance. */
void OnContinueSignal(int)
{
   int nErrno = errno;
   ApplyTerminalMode();
   g_bResumed = 1;
   errno = nErrno;
}

const char *ColorSequence(int nAttribute)
{
   switch (nAttribute)
   {
      case CONSOLE_LIGHT_GREEN:
         return "\x1b[1;32m";
      case CONSOLE_LIGHT_RED:
         return "\x1b[1;31m";
      case CONSOLE_YELLOW:
         return "\x1b[1;33m";
      case CONSOLE_WHITE:
         return "\x1b[1;37m";
      default:
         return "\x1b[0m";
   }
}

void OpenTerminal()
{
   if (g_bTtyTried)
      return;
   g_bTtyTried = true;
   g_fdTty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
   if (g_fdTty >= 0 && !isatty(g_fdTty))
   {
      close(g_fdTty);
      g_fdTty = -1;
   }
}

void StartIndicator();
int ReadKeyFromTerminal();

}  // namespace

extern "C" void ConsoleInit(void)
{
   if (g_bInitDone)
      return;
   g_bInitDone = true;

   const char *pszForce = getenv("VLDBMGR_FORCE_COLOR");
   const char *pszNoColor = getenv("NO_COLOR");
   const char *pszTerm = getenv("TERM");
   bool bTerminal = isatty(STDOUT_FILENO);
   if (pszForce != NULL && strcmp(pszForce, "1") == 0)
      g_bColor = true;
   else
      g_bColor = bTerminal && (pszNoColor == NULL || *pszNoColor == 0) &&
                 (pszTerm == NULL || strcmp(pszTerm, "dumb") != 0);
   g_bStdoutTerminal = bTerminal;

   // Signals that end the process give the terminal back first.  Those of
   // a crash only where nothing else (a sanitizer) has claimed them.
   struct sigaction sa;
   memset(&sa, 0, sizeof(sa));
   sa.sa_handler = OnFatalSignal;
   sigemptyset(&sa.sa_mask);
   sa.sa_flags = SA_RESETHAND;
   sigaction(SIGINT, &sa, NULL);
   sigaction(SIGTERM, &sa, NULL);
   sigaction(SIGHUP, &sa, NULL);
   sigaction(SIGQUIT, &sa, NULL);
   static const int kIfDefault[] = { SIGPIPE, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL };
   for (int nSignal : kIfDefault)
   {
      struct sigaction current;
      if (sigaction(nSignal, NULL, &current) == 0 && current.sa_handler == SIG_DFL &&
          (current.sa_flags & SA_SIGINFO) == 0)
         sigaction(nSignal, &sa, NULL);
   }
   InstallStopHandler();
   struct sigaction cont;
   memset(&cont, 0, sizeof(cont));
   cont.sa_handler = OnContinueSignal;
   sigemptyset(&cont.sa_mask);
   sigaction(SIGCONT, &cont, NULL);

   // No echo from here on: keys typed while the tool works must neither
   // mix into its output nor wait to answer a question not yet asked.
   OpenTerminal();
   if (g_fdTty >= 0 && tcgetattr(g_fdTty, &g_savedTermios) == 0)
   {
      g_bTermiosSaved = 1;
      g_nTerminalMode = TERMINAL_QUIET;
      ApplyTerminalMode();
      atexit(RestoreTerminalAtExit);
   }

   if (bTerminal)
      StartIndicator();
}

namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_consoleLock;        // every write to standard output
std::condition_variable g_wake;  // wakes the indicator thread to stop
pthread_t g_indicator;
bool g_bIndicatorRuns = false;
bool g_bStopIndicator = false;
int g_nDelayMs = 2000;           // silence before the indicator shows
Clock::time_point g_lastOutput = Clock::now();
bool g_bAwaitingKey = false;

// The open line of the screen, as far as the text written tells.
int g_nColumn = 0;
int g_nTrailingBlanks = 0;
bool g_bColumnKnown = true;      // false after a tab or carriage return, until the next line

std::atomic<long> g_nDone(0);
std::atomic<long> g_nTotal(0);

// What the indicator put on the screen (g_szErase above takes it off).
char g_szShown[48] = "";

// The report of a wait (AskAboutWait): the answer to the last question,
// and the line shown since the last output.
const size_t kWaitTextSize = 512;
char g_szWaitSeen[kWaitTextSize] = "";
char g_szWaitShown[kWaitTextSize] = "";

// The bytes of the open line as written (colour sequences included), to
// show it again after a stop; lost when it grows beyond the buffer.
char g_szOpenLine[1024];
size_t g_nOpenLine = 0;
bool g_bOpenLineLost = false;

void KeepOpenLine(const char *pszText, size_t nLength)
{
   const char *pszEnd = (const char *)memrchr(pszText, '\n', nLength);
   if (pszEnd != NULL)
   {
      nLength -= (size_t)(pszEnd + 1 - pszText);
      pszText = pszEnd + 1;
      g_nOpenLine = 0;
      g_bOpenLineLost = false;
   }
   if (g_bOpenLineLost)
      return;
   if (g_nOpenLine + nLength > sizeof(g_szOpenLine))
   {
      g_bOpenLineLost = true;
      return;
   }
   memcpy(g_szOpenLine + g_nOpenLine, pszText, nLength);
   g_nOpenLine += nLength;
}

void Track(const char *pszText, size_t nLength)
{
   KeepOpenLine(pszText, nLength);
   for (size_t i = 0; i < nLength; i++)
   {
      unsigned char ch = (unsigned char)pszText[i];
      if (ch == '\n')
      {
         g_nColumn = 0;
         g_nTrailingBlanks = 0;
         g_bColumnKnown = true;
      }
      else if (ch < 0x20 || ch == 0x7F)
      {
         g_bColumnKnown = false;
      }
      else if ((ch & 0xC0) != 0x80)   // not a UTF-8 continuation byte
      {
         g_nColumn++;
         g_nTrailingBlanks = ch == ' ' ? g_nTrailingBlanks + 1 : 0;
      }
   }
}

void Emit(const char *pszText, size_t nLength)
{
   Track(pszText, nLength);
   fwrite(pszText, 1, nLength, stdout);
}

// With the lock held.  The erasing reaches the screen at once, so that a
// signal that ends the process finds the screen as the flag tells.
void EraseIndicator()
{
   if (g_bIndicatorOnScreen)
   {
      fputs(g_szErase, stdout);
      fflush(stdout);
      g_bIndicatorOnScreen = 0;
   }
   g_szShown[0] = 0;
}

// With the lock held: after a stop, the open line again on the fresh line
// below what the shell wrote (a question is asked again this way).
void ShowAgainAfterResume()
{
   if (!g_bResumed)
      return;
   g_bResumed = 0;
   EraseIndicator();
   if (!g_bStdoutTerminal || g_bOpenLineLost || g_nOpenLine == 0)
      return;
   fputc('\r', stdout);
   fwrite(g_szOpenLine, 1, g_nOpenLine, stdout);
   fflush(stdout);
}

// Called with the console lock held before text is written.
void BeforeOutput()
{
   ShowAgainAfterResume();
   EraseIndicator();
   g_lastOutput = Clock::now();
   g_szWaitSeen[0] = 0;
   g_szWaitShown[0] = 0;
}

int TerminalWidth()
{
   struct winsize ws;
   if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
      return ws.ws_col;
   return 80;
}

// Puts the text on the screen beside the open line; with the lock held.
void DrawIndicator(const char *pszText)
{
   int nWidth = (int)strlen(pszText);
   char szDraw[160];
   char szErase[160];
   char szBack[64];
   if (!g_bColumnKnown || g_bEnding || nWidth + 1 >= (int)sizeof(szBack))
      return;
   memset(szBack, '\b', sizeof(szBack));
   if (g_nColumn == 0)
   {
      // An empty line: the text, then blanks over it.
      if (nWidth >= TerminalWidth())
         return;
      snprintf(szDraw, sizeof(szDraw), "%s", pszText);
      snprintf(szErase, sizeof(szErase), "\r%*s\r", nWidth, "");
   }
   else if (g_nColumn >= TerminalWidth())
   {
      // The line has wrapped: backspaces would not reach its blanks.
      return;
   }
   else if (g_nTrailingBlanks > nWidth)
   {
      // Into the blanks that end the line; blanks again afterwards.
      snprintf(szDraw, sizeof(szDraw), "%.*s%s", nWidth, szBack, pszText);
      snprintf(szErase, sizeof(szErase), "%.*s%*s", nWidth, szBack, nWidth, "");
   }
   else
   {
      // After the line, when the terminal is wide enough.
      if (g_nColumn + 1 + nWidth >= TerminalWidth())
         return;
      snprintf(szDraw, sizeof(szDraw), " %s", pszText);
      snprintf(szErase, sizeof(szErase), "%.*s%*s%.*s", nWidth + 1, szBack, nWidth + 1, "", nWidth + 1, szBack);
   }
   snprintf(g_szErase, sizeof(g_szErase), "%s", szErase);
   fputs(szDraw, stdout);
   fflush(stdout);
   g_bIndicatorOnScreen = 1;
   snprintf(g_szShown, sizeof(g_szShown), "%s", pszText);
}

/*
 * The report of a wait.  The question goes to the tool's routine without
 * the console lock (it takes a round trip to a server), under a lock of its
 * own that ConsoleOnWait takes too, so that no question runs once the
 * routine is withdrawn.
 */
typedef void (*TextSink)(const char *pszText, size_t nLength);
void EscapeVisible(const char *pszText, bool bKeepLayout, TextSink pfnWrite);

const int kWaitQuestionMs = 2000;   // silence before the first question, and between questions
std::mutex g_waitLock;             // around a question, and a change of the routine
int (*g_pfnDescribeWait)(char *pszText, size_t nSize) = NULL;
Clock::time_point g_lastQuestion = Clock::now();

void EmitUntracked(const char *pszText, size_t nLength)
{
   fwrite(pszText, 1, nLength, stdout);
}

// With the lock held: the line below the open line, and the open line
// again under it, as it was (so its column and blanks stay as tracked).
void ShowWait(const char *pszText)
{
   EraseIndicator();
   if (g_nColumn != 0 || !g_bColumnKnown)
      fputc('\n', stdout);
   EscapeVisible(pszText, false, EmitUntracked);
   fputc('\n', stdout);
   if (!g_bOpenLineLost)
      fwrite(g_szOpenLine, 1, g_nOpenLine, stdout);
   else
      g_bColumnKnown = false;   // the text of the line is not known: no indicator on it
   fflush(stdout);
}

// With the lock held (released during the question).
void AskAboutWait(std::unique_lock<std::mutex> &lock)
{
   Clock::time_point since = g_lastOutput;
   g_lastQuestion = Clock::now();
   char szText[kWaitTextSize] = "";
   bool bWaits = false;
   lock.unlock();
   {
      std::lock_guard<std::mutex> question(g_waitLock);
      if (g_pfnDescribeWait != NULL)
         bWaits = g_pfnDescribeWait(szText, sizeof(szText)) == 1;
   }
   lock.lock();
   szText[sizeof(szText) - 1] = 0;
   if (!bWaits || szText[0] == 0 || g_lastOutput != since || g_bStopIndicator || g_bEnding || g_bAwaitingKey)
   {
      // Not waiting (any more), or the tool went on meanwhile.
      g_szWaitSeen[0] = 0;
      return;
   }
   bool bSeenBefore = strcmp(szText, g_szWaitSeen) == 0;
   snprintf(g_szWaitSeen, sizeof(g_szWaitSeen), "%s", szText);
   if (!bSeenBefore || strcmp(szText, g_szWaitShown) == 0)
      return;
   snprintf(g_szWaitShown, sizeof(g_szWaitShown), "%s", szText);
   ShowWait(szText);
}

void IndicatorLoop()
{
   std::unique_lock<std::mutex> lock(g_consoleLock);
   auto tick = std::chrono::milliseconds(g_nDelayMs >= 1000 ? 250 : g_nDelayMs / 4 + 5);
   while (!g_bStopIndicator)
   {
      g_wake.wait_for(lock, tick);
      ShowAgainAfterResume();
      if (g_bStopIndicator || g_bAwaitingKey)
         continue;
      auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - g_lastOutput).count();
      if (silent >= kWaitQuestionMs && Clock::now() - g_lastQuestion >= std::chrono::milliseconds(kWaitQuestionMs))
      {
         AskAboutWait(lock);
         if (g_bStopIndicator || g_bAwaitingKey)
            continue;
         silent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - g_lastOutput).count();
      }
      if (silent < g_nDelayMs)
         continue;
      char szText[48];
      long nTotal = g_nTotal.load(std::memory_order_relaxed);
      long nDone = g_nDone.load(std::memory_order_relaxed);
      if (nTotal > 0)
         snprintf(szText, sizeof(szText), "[%ld/%ld]", nDone < nTotal ? nDone : nTotal, nTotal);
      else
         snprintf(szText, sizeof(szText), "[%ld:%02ld]", (long)(silent / 60000), (long)(silent / 1000 % 60));
      if (g_bIndicatorOnScreen && strcmp(szText, g_szShown) == 0)
         continue;
      EraseIndicator();
      DrawIndicator(szText);
   }
   EraseIndicator();
   fflush(stdout);
}

void *IndicatorThread(void *)
{
   IndicatorLoop();
   return NULL;
}

void StopIndicator()
{
   {
      std::lock_guard<std::mutex> lock(g_consoleLock);
      g_bStopIndicator = true;
   }
   g_wake.notify_all();
   if (g_bIndicatorRuns)
   {
      pthread_join(g_indicator, NULL);
      g_bIndicatorRuns = false;
   }
}

void StartIndicator()
{
   const char *pszDelay = getenv("VLDBMGR_PROGRESS_DELAY_MS");
   if (pszDelay != NULL && *pszDelay != 0)
   {
      char *pszEnd;
      long nDelay = strtol(pszDelay, &pszEnd, 10);
      if (*pszEnd == 0 && nDelay >= 0 && nDelay <= 60000)
         g_nDelayMs = (int)nDelay;
   }
   g_lastOutput = Clock::now();
   // Without a thread (the system has no memory or threads to spare) the
   // tool works as on a pipe: the indicator is a courtesy, not a duty.
   // The thread takes no signals: their handlers run on the main thread,
   // never in the middle of a drawing, and the main thread then does
   // nothing else until the process ends.
   sigset_t all, previous;
   sigfillset(&all);
   pthread_sigmask(SIG_BLOCK, &all, &previous);
   g_bIndicatorRuns = pthread_create(&g_indicator, NULL, IndicatorThread, NULL) == 0;
   pthread_sigmask(SIG_SETMASK, &previous, NULL);
   if (g_bIndicatorRuns)
      atexit(StopIndicator);
}

}  // namespace

extern "C" int ConsolePrintf(const char *pszFormat, ...)
{
   char szBuffer[1024];
   va_list args;
   va_start(args, pszFormat);
   int nResult = vsnprintf(szBuffer, sizeof(szBuffer), pszFormat, args);
   va_end(args);
   if (nResult < 0)
      return nResult;

   std::lock_guard<std::mutex> lock(g_consoleLock);
   BeforeOutput();
   if ((size_t)nResult < sizeof(szBuffer))
   {
      Emit(szBuffer, (size_t)nResult);
   }
   else
   {
      char *pszText = (char *)malloc((size_t)nResult + 1);
      if (pszText == NULL)
      {
         // What fits is written, and the loss is said, never hidden.
         Emit(szBuffer, sizeof(szBuffer) - 1);
         static const char kLost[] = "\nOut of memory: the rest of this message is lost\n";
         Emit(kLost, sizeof(kLost) - 1);
         return -1;
      }
      va_start(args, pszFormat);
      vsnprintf(pszText, (size_t)nResult + 1, pszFormat, args);
      va_end(args);
      Emit(pszText, (size_t)nResult);
      free(pszText);
   }
   return nResult;
}

extern "C" void ConsoleWrite(const char *pszText)
{
   std::lock_guard<std::mutex> lock(g_consoleLock);
   BeforeOutput();
   Emit(pszText, strlen(pszText));
}

namespace {

/*
 * Length of the valid UTF-8 character at p and its code point; 0 when the
 * bytes at p are no valid UTF-8 (a stray byte, a cut or overlong form).
 */
size_t DecodeUtf8(const unsigned char *p, unsigned int *pCodePoint)
{
   unsigned int cp;
   size_t n;
   if (p[0] >= 0xC2 && p[0] <= 0xDF)
      cp = p[0] & 0x1F, n = 2;
   else if (p[0] >= 0xE0 && p[0] <= 0xEF)
      cp = p[0] & 0x0F, n = 3;
   else if (p[0] >= 0xF0 && p[0] <= 0xF4)
      cp = p[0] & 0x07, n = 4;
   else
      return 0;
   for (size_t i = 1; i < n; i++)
   {
      if ((p[i] & 0xC0) != 0x80)
         return 0;
      cp = (cp << 6) | (p[i] & 0x3F);
   }
   if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return 0;
   *pCodePoint = cp;
   return n;
}

/* Of the first nLength bytes of pszText, those before a UTF-8 character
   that they hold only in part (a text cut short). */
size_t WholeCharacters(const char *pszText, size_t nLength)
{
   const unsigned char *p = (const unsigned char *)pszText;
   size_t nStart = nLength;
   while (nStart > 0 && nLength - nStart < 3 && (p[nStart - 1] & 0xC0) == 0x80)
      nStart--;
   if (nStart == 0)
      return nLength;
   unsigned char lead = p[nStart - 1];
   size_t nSequence = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xC2 && lead <= 0xDF ? 2 : 0;
   return (nSequence != 0 && nStart - 1 + nSequence > nLength) ? nStart - 1 : nLength;
}

/* Bidirectional embeddings, overrides and isolates: they reorder what the
   terminal shows after them. */
bool IsBidiControl(unsigned int cp)
{
   return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

/*
 * Control characters are shown in caret notation: C0 as "^@" to "^_",
 * DEL as "^?", and the C1 controls (U+0080 to U+009F as UTF-8, or a lone
 * byte 0x80 to 0x9F, which many terminals take as a control on its own,
 * 0x9B as CSI) in the meta form "M-^@" to "M-^_".  Bidirectional controls,
 * which have no caret form, are shown as "<U+202E>".  Everything else,
 * valid printable UTF-8 and bytes that are no UTF-8 at all, is written as
 * it is.
 */
typedef void (*TextSink)(const char *pszText, size_t nLength);

void EscapeVisible(const char *pszText, bool bKeepLayout, TextSink pfnWrite)
{
   const char *pszRun = pszText;   // start of the characters written as they are
   const unsigned char *p = (const unsigned char *)pszText;
   while (*p != 0)
   {
      unsigned int cp = 0;
      size_t n = *p >= 0x80 ? DecodeUtf8(p, &cp) : 0;
      if (n == 0)
         cp = *p, n = 1;   // one byte, ASCII or not UTF-8
      char szShown[16] = "";
      if (bKeepLayout && (cp == '\t' || cp == '\n' || cp == '\r'))
         ;
      else if (cp < 0x20)
         snprintf(szShown, sizeof(szShown), "^%c", (int)cp + 0x40);
      else if (cp == 0x7F)
         snprintf(szShown, sizeof(szShown), "^?");
      else if (cp >= 0x80 && cp <= 0x9F)
         snprintf(szShown, sizeof(szShown), "M-^%c", (int)(cp - 0x80) + 0x40);
      else if (IsBidiControl(cp))
         snprintf(szShown, sizeof(szShown), "<U+%04X>", cp);
      if (szShown[0] != 0)
      {
         pfnWrite(pszRun, (const char *)p - pszRun);
         pfnWrite(szShown, strlen(szShown));
         pszRun = (const char *)p + n;
      }
      p += n;
   }
   pfnWrite(pszRun, (const char *)p - pszRun);
}

void WriteVisible(const char *pszText, bool bKeepLayout)
{
   std::lock_guard<std::mutex> lock(g_consoleLock);
   BeforeOutput();
   EscapeVisible(pszText, bKeepLayout, Emit);
}

void EmitError(const char *pszText, size_t nLength)
{
   fwrite(pszText, 1, nLength, stderr);
}

}  // namespace

extern "C" void ConsoleWriteVisible(const char *pszText)
{
   WriteVisible(pszText, false);
}

extern "C" void ConsoleWriteText(const char *pszText)
{
   WriteVisible(pszText, true);
}

extern "C" void ConsoleSetColor(int nAttribute)
{
   if (!g_bColor)
      return;
   std::lock_guard<std::mutex> lock(g_consoleLock);
   BeforeOutput();
   const char *pszSequence = ColorSequence(nAttribute);
   KeepOpenLine(pszSequence, strlen(pszSequence));
   fputs(pszSequence, stdout);
}

extern "C" void ConsoleFlush(void)
{
   // An indicator on the screen stays there: nothing waits in the stream
   // then (it was flushed when the indicator was drawn), and a statement
   // about to be sent is no output that would end the silence.
   std::lock_guard<std::mutex> lock(g_consoleLock);
   if (!g_bIndicatorOnScreen)
      fflush(stdout);
}

extern "C" void ConsoleProgressCount(long nDone, long nTotal)
{
   g_nDone.store(nDone, std::memory_order_relaxed);
   g_nTotal.store(nTotal, std::memory_order_relaxed);
}

extern "C" void ConsoleProgressClear(void)
{
   std::lock_guard<std::mutex> lock(g_consoleLock);
   BeforeOutput();
   fflush(stdout);
}

extern "C" void ConsoleErrorPrintf(const char *pszFormat, ...)
{
   ConsoleProgressClear();
   char szBuffer[1024];
   va_list args;
   va_start(args, pszFormat);
   int nResult = vsnprintf(szBuffer, sizeof(szBuffer), pszFormat, args);
   va_end(args);
   if (nResult < 0)
      return;
   char *pszText = szBuffer;
   if ((size_t)nResult >= sizeof(szBuffer))
   {
      pszText = (char *)malloc((size_t)nResult + 1);
      if (pszText != NULL)
      {
         va_start(args, pszFormat);
         vsnprintf(pszText, (size_t)nResult + 1, pszFormat, args);
         va_end(args);
      }
      else
      {
         pszText = szBuffer;   // what fits, whole characters only
         szBuffer[WholeCharacters(szBuffer, strlen(szBuffer))] = 0;
      }
   }
   // The messages carry texts of the engine, of files and of rows: the
   // same escaping as on standard output, so none can steer the terminal.
   EscapeVisible(pszText, true, EmitError);
   if (pszText != szBuffer)
      free(pszText);
   fflush(stderr);
}

extern "C" void ConsoleDiscardKeys(void)
{
   if (g_bTermiosSaved && InForeground())
      tcflush(g_fdTty, TCIFLUSH);
}

extern "C" int ConsoleReadKey(void)
{
   {
      std::lock_guard<std::mutex> lock(g_consoleLock);
      EraseIndicator();
      g_bAwaitingKey = true;
      fflush(stdout);
   }
   int nKey = ReadKeyFromTerminal();
   std::lock_guard<std::mutex> lock(g_consoleLock);
   g_bAwaitingKey = false;
   g_lastOutput = Clock::now();
   return nKey;
}

namespace {

int ReadKeyFromTerminal()
{
   if (!g_bTermiosSaved)
      return -1;   // no controlling terminal

   g_nTerminalMode = TERMINAL_KEY;
   ApplyTerminalMode();
   unsigned char ch = 0;
   ssize_t nRead;
   for (;;)
   {
      nRead = read(g_fdTty, &ch, 1);
      if (nRead >= 0 || errno != EINTR)
         break;
      // A stop and fg: the question is on the screen again before the
      // wait goes on.
      std::lock_guard<std::mutex> lock(g_consoleLock);
      ShowAgainAfterResume();
   }
   g_nTerminalMode = TERMINAL_QUIET;
   ApplyTerminalMode();

   // End of input (a hung-up or closed terminal) or a Ctrl-D: no answer.
   if (nRead != 1 || ch == 4)
      return -1;
   return ch;
}

}  // namespace

extern "C" void ConsoleOnInterrupt(void (*pfnHook)(void))
{
   g_pfnInterruptHook = pfnHook;
}

extern "C" void ConsoleOnWait(int (*pfnDescribe)(char *pszText, size_t nSize))
{
   std::lock_guard<std::mutex> question(g_waitLock);
   g_pfnDescribeWait = pfnDescribe;
}
