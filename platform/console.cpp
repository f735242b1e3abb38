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
int g_fdTty = -1;               // controlling terminal for keys, -1 when none
bool g_bTtyTried = false;
volatile sig_atomic_t g_bTermiosSaved = 0;
struct termios g_savedTermios;  // settings to restore while a key is awaited

void RestoreTerminal()
{
   if (g_bTermiosSaved && g_fdTty >= 0)
   {
      tcsetattr(g_fdTty, TCSANOW, &g_savedTermios);
      g_bTermiosSaved = 0;
   }
}

void (*volatile g_pfnInterruptHook)(void) = NULL;   // ConsoleOnInterrupt

void OnFatalSignal(int nSignal)
{
   RestoreTerminal();
   void (*pfnHook)(void) = g_pfnInterruptHook;
   g_pfnInterruptHook = NULL;
   if (pfnHook != NULL)
      pfnHook();
   signal(nSignal, SIG_DFL);
   raise(nSignal);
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
   if (bTerminal)
      StartIndicator();

   struct sigaction sa;
   memset(&sa, 0, sizeof(sa));
   sa.sa_handler = OnFatalSignal;
   sigemptyset(&sa.sa_mask);
   sa.sa_flags = SA_RESETHAND;
   sigaction(SIGINT, &sa, NULL);
   sigaction(SIGTERM, &sa, NULL);
   sigaction(SIGHUP, &sa, NULL);
   sigaction(SIGQUIT, &sa, NULL);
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

// What the indicator put on the screen, and how to take it off.
char g_szShown[48] = "";
char g_szErase[160] = "";

void Track(const char *pszText, size_t nLength)
{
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

void EraseIndicator()
{
   if (g_szShown[0] == 0)
      return;
   fputs(g_szErase, stdout);
   g_szShown[0] = 0;
   g_szErase[0] = 0;
}

// Called with the console lock held before text is written.
void BeforeOutput()
{
   EraseIndicator();
   g_lastOutput = Clock::now();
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
   if (!g_bColumnKnown || nWidth + 1 >= (int)sizeof(szBack))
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
   fputs(szDraw, stdout);
   fflush(stdout);
   snprintf(g_szShown, sizeof(g_szShown), "%s", pszText);
   snprintf(g_szErase, sizeof(g_szErase), "%s", szErase);
}

void IndicatorLoop()
{
   std::unique_lock<std::mutex> lock(g_consoleLock);
   auto tick = std::chrono::milliseconds(g_nDelayMs >= 1000 ? 250 : g_nDelayMs / 4 + 5);
   while (!g_bStopIndicator)
   {
      g_wake.wait_for(lock, tick);
      if (g_bStopIndicator || g_bAwaitingKey)
         continue;
      auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - g_lastOutput).count();
      if (silent < g_nDelayMs)
         continue;
      char szText[48];
      long nTotal = g_nTotal.load(std::memory_order_relaxed);
      long nDone = g_nDone.load(std::memory_order_relaxed);
      if (nTotal > 0)
         snprintf(szText, sizeof(szText), "[%ld/%ld]", nDone < nTotal ? nDone : nTotal, nTotal);
      else
         snprintf(szText, sizeof(szText), "[%ld:%02ld]", (long)(silent / 60000), (long)(silent / 1000 % 60));
      if (strcmp(szText, g_szShown) == 0)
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
   // tool works as on a pipe: the indicator is a courtesy, not a duty.  The
   // thread takes no signals: the handlers run on the main thread, which
   // then does nothing else until the process ends.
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
void WriteVisible(const char *pszText, bool bKeepLayout)
{
   std::lock_guard<std::mutex> lock(g_consoleLock);
   BeforeOutput();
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
         Emit(pszRun, (const char *)p - pszRun);
         Emit(szShown, strlen(szShown));
         pszRun = (const char *)p + n;
      }
      p += n;
   }
   Emit(pszRun, (const char *)p - pszRun);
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
   fputs(ColorSequence(nAttribute), stdout);
}

extern "C" void ConsoleFlush(void)
{
   std::lock_guard<std::mutex> lock(g_consoleLock);
   EraseIndicator();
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
   va_list args;
   va_start(args, pszFormat);
   vfprintf(stderr, pszFormat, args);
   va_end(args);
   fflush(stderr);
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
   OpenTerminal();
   if (g_fdTty < 0)
      return -1;

   struct termios raw;
   if (tcgetattr(g_fdTty, &g_savedTermios) != 0)
      return -1;
   raw = g_savedTermios;
   raw.c_lflag &= ~(ICANON | ECHO);
   raw.c_cc[VMIN] = 1;
   raw.c_cc[VTIME] = 0;
   g_bTermiosSaved = 1;
   if (tcsetattr(g_fdTty, TCSANOW, &raw) != 0)
   {
      g_bTermiosSaved = 0;
      return -1;
   }

   unsigned char ch = 0;
   ssize_t nRead;
   do
   {
      nRead = read(g_fdTty, &ch, 1);
   } while (nRead < 0 && errno == EINTR);
   RestoreTerminal();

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
