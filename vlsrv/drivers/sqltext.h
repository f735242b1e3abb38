/*
 * sqltext.h - small readers of statement text that several drivers need.
 * Header-only: every driver is a module of its own.
 */
#ifndef VL_DRIVERS_SQLTEXT_H
#define VL_DRIVERS_SQLTEXT_H

#include <ctype.h>
#include <string.h>
#include <strings.h>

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
