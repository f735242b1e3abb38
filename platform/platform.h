/*
 * platform.h - the small platform layer under the database manager: the
 * console (text, colour attributes, single keys), the reader of the
 * "[section]" / "Key = Value" file format, the registry stand-in, the
 * reading of stored numbers and the protection of secrets.
 *
 * Terminal facts are decided once, by ConsoleInit: whether standard output
 * is a terminal that gets colours, and whether a controlling terminal can be
 * opened for keys.  Every routine below consults only those facts.
 */
#ifndef VLPLATFORM_H
#define VLPLATFORM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Console text attributes: foreground colours on the default background. */
#define CONSOLE_GREY          7    /* the normal colour */
#define CONSOLE_LIGHT_GREEN   10
#define CONSOLE_LIGHT_RED     12
#define CONSOLE_YELLOW        14
#define CONSOLE_WHITE         15

/*
 * ConsoleInit - decide the terminal facts.  Colour is used when standard
 * output is a terminal and NO_COLOR is not set (VLDBMGR_FORCE_COLOR=1 turns
 * it on for any output).  A controlling terminal, when the process has
 * one, is put out of echo for the rest of the run (line editing and the
 * interrupt keys stay), so that keys typed while the tool works show
 * nowhere; the operator's settings come back when the process exits, at a
 * signal that ends it, and at Ctrl-Z (the tool's again at fg, with the
 * open line, a question among others, shown again).  A background job
 * leaves the terminal alone.
 */
void ConsoleInit(void);

/*
 * ConsoleOnInterrupt - a routine to run when SIGINT, SIGTERM, SIGHUP or
 * SIGQUIT ends the process: once, after the terminal is restored and
 * before the process ends.  It runs in the signal handler and may make only
 * async-signal-safe calls.
 */
void ConsoleOnInterrupt(void (*pfnHook)(void));

/* ConsolePrintf - formatted text to standard output. */
int ConsolePrintf(const char *pszFormat, ...) __attribute__((format(printf, 1, 2)));

/* ConsoleWrite - plain text to standard output. */
void ConsoleWrite(const char *pszText);

/*
 * ConsoleWriteVisible - text from outside (a database row, a file) to
 * standard output with control characters shown visibly, so that stored
 * text cannot send control sequences to the terminal: C0 controls and DEL
 * in caret notation ("^[", "^?"), C1 controls (U+0080 to U+009F, and a lone
 * byte 0x80 to 0x9F) in meta notation ("M-^[" for CSI), bidirectional
 * overrides and isolates as "<U+202E>".  Printable UTF-8 stays as it is.
 */
void ConsoleWriteVisible(const char *pszText);

/*
 * ConsoleWriteText - a statement or an engine's message: like
 * ConsoleWriteVisible, but tabs, line feeds and carriage returns, which a
 * statement from a command file may hold, are written as they are.  Every
 * other control character (escape first of all) is shown visibly, so that
 * a value copied from a row into a statement cannot steer the terminal
 * when the statement is traced or shown as failed.
 */
void ConsoleWriteText(const char *pszText);

/*
 * ConsoleSetColor - switch the colour attribute.  Text written before the
 * change appears before it.  Without colour nothing is written.
 */
void ConsoleSetColor(int nAttribute);

/* ConsoleFlush - push buffered text out (a progress indicator on the screen is erased first). */
void ConsoleFlush(void);

/*
 * Progress indicator, for a person at a terminal only.  When standard output
 * is a terminal and nothing has been written for about two seconds, a short
 * live text shows that the tool is working: "[done/total]" while a count is
 * set, the elapsed time ("[0:07]") otherwise.  It is written beside the open
 * line (into its trailing blanks when it has enough) and erased with
 * backspaces and blanks before the next text, so that the screen afterwards
 * is exactly what it would be without it.  It uses no escape sequences,
 * never shows while a key is awaited, and is never written when standard
 * output is not a terminal.  VLDBMGR_PROGRESS_DELAY_MS changes the two
 * seconds (0 to 60000).
 *
 * ConsoleProgressCount - the work in hand is item nDone of nTotal; nTotal 0
 * clears the count.  Cheap enough for every row of a loop.
 *
 * ConsoleProgressClear - erase the indicator now and restart the silence;
 * for code about to write to standard error.
 */
void ConsoleProgressCount(long nDone, long nTotal);
void ConsoleProgressClear(void);

/*
 * ConsoleOnWait - while the tool is silent on a terminal, the indicator's
 * thread asks pfnDescribe every two seconds whether the tool waits for
 * something worth a line (a lock that another session holds): it fills the
 * buffer with one line and returns 1, or returns 0.  A line seen twice in a
 * row is shown once, on a line of its own below the open line, which is
 * then shown again; the same line again only after the tool has written
 * something.  pfnDescribe runs on that thread while the main thread may be
 * inside any call.  NULL stops the questions, and returns once no question
 * is running.  Nothing of it is ever written when standard output is not a
 * terminal.
 */
void ConsoleOnWait(int (*pfnDescribe)(char *pszText, size_t nSize));

/*
 * ConsoleErrorPrintf - one message on standard error, after everything
 * written to standard output so far (the indicator erased first), so that
 * a log that takes both streams reads in the order things happened.  The
 * whole message is escaped as ConsoleWriteText escapes: an engine's text
 * in it cannot steer the terminal.
 */
void ConsoleErrorPrintf(const char *pszFormat, ...) __attribute__((format(printf, 1, 2)));

/*
 * ConsoleDiscardKeys - throw away the keys typed and not yet read, so that
 * the next ConsoleReadKey waits for a key pressed from now on.  A question
 * calls it before it is shown.
 */
void ConsoleDiscardKeys(void);

/*
 * ConsoleReadKey - one key from the controlling terminal, without echo and
 * without waiting for Enter.  Standard input is not read.  Returns the key,
 * or -1 when there is no terminal or it reached end of input.  The
 * terminal is back out of echo (line editing on) when the call returns;
 * the operator's settings come back on SIGINT, SIGTERM, SIGHUP or SIGQUIT
 * and at Ctrl-Z while it waits, and after fg the open line (the question)
 * is shown again and the wait goes on.
 */
int ConsoleReadKey(void);

/*
 * TextToInt32 - the number at the start of pszText (strtoll in base nBase)
 * as a 32-bit signed number.  A number beyond 32 bits stops at the nearest
 * limit instead of wrapping round into a plausible one (4294967379 reading
 * as 83): a damaged stored value must not pass for a good one.
 */
int32_t TextToInt32(const char *pszText, int nBase);

/*
 * Reader of the text format of the server's configuration file and of the
 * registry stand-in: one "Key = Value" per line; white space around key and
 * value is ignored; blank lines and lines starting with "#" or ";" are
 * ignored; a pair of double quotes around a value is removed; "[name]"
 * starts a section.  A UTF-8 byte-order mark at the start of the file is
 * passed over.
 */
typedef enum
{
   INI_SECTION,       /* "[name]": pszName */
   INI_PAIR,          /* "Key = Value": pszName, pszValue (nValue bytes) */
   INI_BAD_SECTION,   /* starts with "[" but is no section header */
   INI_NOT_A_PAIR,    /* neither a header nor "Key = Value" with a key */
   INI_NUL_LINE       /* holds a NUL byte: damaged or binary, passed over */
} IniLineKind;

/* One line that is not blank and not a comment. */
typedef struct IniLine
{
   IniLineKind nKind;
   int nLine;                 /* line number, from 1 */
   char *pszName;             /* section name or key, without white space around it */
   char *pszValue;            /* value, NUL-ended */
   size_t nValue;             /* its length */
} IniLine;

/* Called for each line; the texts are valid only during the call (they are wiped after it). */
typedef void (*IniLineHandler)(const IniLine *pLine, void *pContext);

/* Results of ReadIniFile. */
#define INI_READ           0   /* the whole file was read */
#define INI_CANNOT_OPEN    1   /* the file could not be opened (errno tells why) */
#define INI_READ_ERROR     2   /* reading stopped on an error (errno tells why) */
#define INI_OUT_OF_MEMORY  3   /* a line did not fit in the memory there is */

/*
 * ReadIniFile - hand every line of a file to pfnHandler, in order.  Every
 * copy of the file's text that the reader makes is wiped before it is
 * released, for the file may hold a password.  Returns one of the INI_
 * results; lines read before an error have been handed on.
 */
int ReadIniFile(const char *pszFileName, IniLineHandler pfnHandler, void *pContext);

/*
 * Registry stand-in.  Keys and values are read from a small text file,
 * "/etc/velmor/registry.conf", or the file that the environment variable
 * VELMOR_REGISTRY names:
 *
 *   [HKEY_LOCAL_MACHINE\Software\Velmor\Server]
 *   ConfigFile = /etc/velmord.conf
 *
 * A key opens when the file holds its section.
 */
typedef struct RegistryKey *HREGKEY;

/* RegistryOpenKey - open a key of the local machine for reading; NULL when it does not exist. */
HREGKEY RegistryOpenKey(const char *pszKeyPath);

/*
 * RegistryQueryString - copy a string value into pszBuffer (nSize bytes).
 * Returns 1 on success; 0 when the value is missing or does not fit, and the
 * buffer is then left unchanged.
 */
int RegistryQueryString(HREGKEY hKey, const char *pszValueName, char *pszBuffer, size_t nSize);

/* RegistryCloseKey - release a key; NULL is ignored. */
void RegistryCloseKey(HREGKEY hKey);

/*
 * ProcessKeepSecrets - from now until the process ends, leave no core dump
 * and let no other process of the same user read this one's memory: it is
 * about to hold a password.  Returns 1 on success, 0 when the system refused.
 */
int ProcessKeepSecrets(void);

/* WipeSecret - overwrite nSize bytes with zeros in a way the compiler keeps. */
void WipeSecret(void *pData, size_t nSize);

/*
 * BeginSecretWork, EndSecretWork - around a call that handles a secret in
 * code of others (a client library's connect): memory that is released in
 * between is wiped as it is released, and at the end the stack below the
 * caller and the allocator's caches of small released blocks are wiped
 * too, so that no temporary copy of the secret stays behind.  Call both
 * from the same function.
 */
void BeginSecretWork(void);
void EndSecretWork(void);

#ifdef __cplusplus
}
#endif

#endif
