/*
 * sqltext.h - small readers of statement text that several drivers need.
 * Header-only: every driver is a module of its own.
 */
#ifndef VL_DRIVERS_SQLTEXT_H
#define VL_DRIVERS_SQLTEXT_H

#include <ctype.h>
#include <string.h>
#include <strings.h>

#include <string>

/*
 * PlainText - letters, digits and a few harmless marks of pszText, at most
 * 60 characters: a description (the run lock's owner) that goes into a
 * literal or a name as it stands.
 */
inline std::string PlainText(const char *pszText)
{
   std::string text;
   for (const char *p = pszText; *p != 0 && text.size() < 60; p++)
      if (isalnum((unsigned char)*p) || strchr(" .,:_()-", *p) != nullptr)
         text += *p;
   return text;
}

/*
 * AlreadyDoneKind - pfnAlreadyDone by the engine's texts: VL_ALREADY_THERE
 * when pszError holds one of ppszThere, VL_ALREADY_GONE when one of
 * ppszGone, else 0 (both lists end with nullptr).
 */
inline int AlreadyDoneKind(const char *pszError, const char *const *ppszThere, const char *const *ppszGone)
{
   for (const char *const *p = ppszThere; *p != nullptr; p++)
      if (strstr(pszError, *p) != nullptr)
         return 1;   // VL_ALREADY_THERE
   for (const char *const *p = ppszGone; *p != nullptr; p++)
      if (strstr(pszError, *p) != nullptr)
         return 2;   // VL_ALREADY_GONE
   return 0;
}

/*
 * CopyErrorText - pszText into pszError (nErrorSize bytes, NUL-ended); a
 * text too long is cut before a UTF-8 character that would not fit whole,
 * so that the message shown never ends in half a character.
 */
inline void CopyErrorText(char *pszError, size_t nErrorSize, const char *pszText)
{
   if (pszError == nullptr || nErrorSize == 0)
      return;
   if (pszText == nullptr)
      pszText = "";
   size_t nLength = strnlen(pszText, nErrorSize);
   if (nLength >= nErrorSize)
   {
      nLength = nErrorSize - 1;
      const unsigned char *p = reinterpret_cast<const unsigned char *>(pszText);
      if ((p[nLength] & 0xC0) == 0x80)   // the byte left out continues a character
      {
         size_t nStart = nLength;
         while (nStart > 0 && nLength - nStart < 3 && (p[nStart - 1] & 0xC0) == 0x80)
            nStart--;
         if (nStart > 0 && p[nStart - 1] >= 0xC2 && p[nStart - 1] <= 0xF4)
            nLength = nStart - 1;
      }
   }
   memcpy(pszError, pszText, nLength);
   pszError[nLength] = 0;
}

/*
 * MaskEchoedValues - a message that refuses a value of the connection
 * parameters ("invalid integer value "x" for connection option "port"")
 * shows "..." for every quoted text in it that stands in pszParams as a
 * value, which may be a password typed there by mistake.  Other messages
 * (the engine's, naming hosts and files) stay as they are.
 */
inline std::string MaskEchoedValues(const std::string &text, const char *pszParams)
{
   if (pszParams == nullptr || text.compare(0, 8, "invalid ") != 0)
      return text;
   std::string params = pszParams, out;
   size_t i = 0;
   while (i < text.size())
   {
      size_t open = text.find('"', i), close = open == std::string::npos ? open : text.find('"', open + 1);
      if (close == std::string::npos)
         break;
      std::string quoted = text.substr(open + 1, close - open - 1);
      bool bValue = false;
      for (const char *pszBefore : { "=", "= ", "='", "= '", "={", "= {" })
         bValue = bValue || (!quoted.empty() && params.find(pszBefore + quoted) != std::string::npos);
      out += text.substr(i, open + 1 - i) + (bValue ? "..." : quoted) + "\"";
      i = close + 1;
   }
   return out + text.substr(i);
}

/*
 * LeadingKeyword - the index in ppszWords (NULL-ended) of the keyword the
 * statement begins with, leading white space passed over and case ignored;
 * the keyword must end there (not "BEGINNING" for "BEGIN").  -1 when none
 * matches.  When ppszAfter is given it is set past the keyword.
 */
inline int LeadingKeyword(const char *pszQuery, const char *const *ppszWords, const char **ppszAfter = nullptr)
{
   while (isspace((unsigned char)*pszQuery))
      pszQuery++;
   for (int i = 0; ppszWords[i] != nullptr; i++)
   {
      size_t n = strlen(ppszWords[i]);
      if (strncasecmp(pszQuery, ppszWords[i], n) == 0 && !isalnum((unsigned char)pszQuery[n]) &&
          pszQuery[n] != '_')
      {
         if (ppszAfter != nullptr)
            *ppszAfter = pszQuery + n;
         return i;
      }
   }
   return -1;
}

/* True when a PostgreSQL statement itself controls the transaction (or its
   savepoints): it must not be wrapped into a savepoint of the driver's. */
inline bool IsPgTransactionControl(const char *pszQuery)
{
   static const char *const kWords[] = { "BEGIN", "START", "COMMIT", "END", "ROLLBACK", "ABORT",
                                         "SAVEPOINT", "RELEASE", "PREPARE TRANSACTION", nullptr };
   return LeadingKeyword(pszQuery, kWords) >= 0;
}

#endif
