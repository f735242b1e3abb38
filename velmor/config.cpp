/*
 * config.cpp - the configuration-file loader, driven by a template.
 *
 * Syntax: one "Key = Value" per line; white space around key and value is
 * ignored; blank lines and lines starting with "#" or ";" are ignored; a
 * pair of double quotes around a value is removed; "[name]" starts a
 * section and keys before the first header belong to the section "".  Key
 * and section names compare without regard to letter case.  A UTF-8
 * byte-order mark at the start of the file is passed over.
 *
 * A program reads the configuration file of a whole server and lists in its
 * template only the keys it uses.  So in strict mode a key outside the
 * template is ignored with a warning, unless it is within two letters of a
 * template key: that one is almost surely a typing error (a misspelt
 * password or database name would send the program to the wrong place) and
 * is refused.
 */
#include <velmor.h>
#include <platform.h>

#include <ctype.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

namespace {

/* Keys this close to a template key (in edits of one letter) are refused. */
const size_t kTypoDistance = 2;

/* The UTF-8 byte-order mark. */
const char kByteOrderMark[] = "\xEF\xBB\xBF";

bool IsBlank(char ch)
{
   return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\f' || ch == '\v';
}

/* Narrows [*ppStart, *ppEnd) to the text without white space around it. */
void Trim(char **ppStart, char **ppEnd)
{
   while (*ppStart < *ppEnd && IsBlank(**ppStart))
      (*ppStart)++;
   while (*ppEnd > *ppStart && IsBlank((*ppEnd)[-1]))
      (*ppEnd)--;
}

ConfigTemplateEntry *FindEntry(ConfigTemplateEntry *pTemplate, const char *pszKey)
{
   for (ConfigTemplateEntry *p = pTemplate; p->nType != CT_END; p++)
      if (strcasecmp(p->szName, pszKey) == 0)
         return p;
   return nullptr;
}

/* Edit distance of two names, letter case aside (insertions, deletions and
   replacements of one letter each count 1). */
size_t NameDistance(const char *pszA, const char *pszB)
{
   std::string a(pszA), b(pszB);
   std::vector<size_t> row(b.size() + 1);
   for (size_t j = 0; j <= b.size(); j++)
      row[j] = j;
   for (size_t i = 1; i <= a.size(); i++)
   {
      size_t nDiagonal = row[0];
      row[0] = i;
      for (size_t j = 1; j <= b.size(); j++)
      {
         size_t nAbove = row[j];
         bool bSame = tolower((unsigned char)a[i - 1]) == tolower((unsigned char)b[j - 1]);
         size_t nBest = nDiagonal + (bSame ? 0 : 1);
         if (nAbove + 1 < nBest)
            nBest = nAbove + 1;
         if (row[j - 1] + 1 < nBest)
            nBest = row[j - 1] + 1;
         row[j] = nBest;
         nDiagonal = nAbove;
      }
   }
   return row[b.size()];
}

/* The template key that an unknown key most resembles, when it is close
   enough to be a typing error; nullptr otherwise. */
const ConfigTemplateEntry *ResembledEntry(const ConfigTemplateEntry *pTemplate, const char *pszKey)
{
   const ConfigTemplateEntry *pBest = nullptr;
   size_t nBest = kTypoDistance + 1;
   size_t nKey = strlen(pszKey);
   for (const ConfigTemplateEntry *p = pTemplate; p->nType != CT_END; p++)
   {
      // Names far apart in length cannot be close; spare the comparison.
      size_t nName = strlen(p->szName);
      if (nName + kTypoDistance < nKey || nKey + kTypoDistance < nName)
         continue;
      size_t n = NameDistance(pszKey, p->szName);
      if (n < nBest)
      {
         nBest = n;
         pBest = p;
      }
   }
   return pBest;
}

/* Size of the stream buffer, which is wiped after use like the line. */
const size_t kStreamBufferSize = 4096;

}  // namespace

extern "C" int VlLoadConfig(const char *pszFileName, const char *pszSection,
                            ConfigTemplateEntry *pTemplate, int nStrict)
{
   FILE *fp = fopen(pszFileName, "r");
   if (fp == NULL)
   {
      ConsoleErrorPrintf("%s: cannot open configuration file: %s\n", pszFileName, strerror(errno));
      return 1;
   }

   // The file holds the database password: every copy of its text that
   // the loader makes (the stream's buffer, the line) lives in memory of
   // its own and is wiped before it is released.  Values are parsed in
   // place, never copied elsewhere.
   static char s_szStreamBuffer[kStreamBufferSize];
   setvbuf(fp, s_szStreamBuffer, _IOFBF, sizeof(s_szStreamBuffer));

   int nErrors = 0;
   int nLine = 0;
   bool bInSection = (pszSection == NULL || *pszSection == 0);
   size_t nAllocated = 1024;   // room for any sensible line, so it is rarely moved
   char *pszLine = static_cast<char *>(malloc(nAllocated));
   if (pszLine == NULL)
      nAllocated = 0;
   ssize_t nRead;
   // Whole lines, however long; getline gives the true length, so a NUL
   // byte inside a line cannot hide the rest of it.
   while ((nRead = getline(&pszLine, &nAllocated, fp)) >= 0)
   {
      nLine++;
      if (memchr(pszLine, 0, (size_t)nRead) != NULL)
      {
         // A damaged or binary file: never let two lines run together.
         ConsoleErrorPrintf("%s:%d: line holds a NUL character\n", pszFileName, nLine);
         nErrors++;
         continue;
      }

      char *pStart = pszLine, *pEnd = pszLine + nRead;
      if (nLine == 1 && (size_t)nRead >= sizeof(kByteOrderMark) - 1 &&
          memcmp(pStart, kByteOrderMark, sizeof(kByteOrderMark) - 1) == 0)
         pStart += sizeof(kByteOrderMark) - 1;
      Trim(&pStart, &pEnd);
      if (pStart == pEnd || *pStart == '#' || *pStart == ';')
         continue;

      if (*pStart == '[')
      {
         if (pEnd[-1] == ']' && pEnd - pStart >= 2)
         {
            char *pName = pStart + 1, *pNameEnd = pEnd - 1;
            Trim(&pName, &pNameEnd);
            *pNameEnd = 0;
            bInSection = strcasecmp(pName, pszSection != NULL ? pszSection : "") == 0;
            continue;
         }
         if (bInSection && nStrict)
         {
            ConsoleErrorPrintf("%s:%d: malformed section header\n", pszFileName, nLine);
            nErrors++;
         }
         continue;
      }
      if (!bInSection)
         continue;

      char *pEquals = static_cast<char *>(memchr(pStart, '=', (size_t)(pEnd - pStart)));
      char *pKey = pStart, *pKeyEnd = pEquals;
      if (pEquals != NULL)
         Trim(&pKey, &pKeyEnd);
      if (pEquals == NULL || pKey == pKeyEnd)
      {
         if (nStrict)
         {
            ConsoleErrorPrintf("%s:%d: line is not \"Key = Value\"\n", pszFileName, nLine);
            nErrors++;
         }
         continue;
      }
      *pKeyEnd = 0;
      char *pValue = pEquals + 1, *pValueEnd = pEnd;
      Trim(&pValue, &pValueEnd);
      if (pValueEnd - pValue >= 2 && *pValue == '"' && pValueEnd[-1] == '"')
      {
         pValue++;
         pValueEnd--;
      }
      size_t nValue = (size_t)(pValueEnd - pValue);

      ConfigTemplateEntry *pEntry = FindEntry(pTemplate, pKey);
      if (pEntry == nullptr)
      {
         if (!nStrict)
            continue;
         const ConfigTemplateEntry *pResembled = ResembledEntry(pTemplate, pKey);
         if (pResembled != nullptr)
         {
            ConsoleErrorPrintf("%s:%d: unknown key \"%s\" (did you mean \"%s\"?)\n", pszFileName, nLine, pKey,
                   pResembled->szName);
            nErrors++;
         }
         else
         {
            ConsoleErrorPrintf("%s:%d: warning: unknown key \"%s\" ignored\n", pszFileName, nLine, pKey);
         }
         continue;
      }
      if (pEntry->nType != CT_STRING || pEntry->pBuffer == NULL || pEntry->nBufferSize == 0)
         continue;
      if (nValue + 1 > pEntry->nBufferSize)
      {
         if (nStrict)
         {
            ConsoleErrorPrintf("%s:%d: value of \"%s\" is too long (%zu characters, at most %u)\n",
                   pszFileName, nLine, pEntry->szName, nValue, pEntry->nBufferSize - 1);
            nErrors++;
            continue;
         }
         nValue = pEntry->nBufferSize - 1;
      }
      memcpy(pEntry->pBuffer, pValue, nValue);
      static_cast<char *>(pEntry->pBuffer)[nValue] = 0;
   }

   if (pszLine != NULL)
      explicit_bzero(pszLine, nAllocated);
   free(pszLine);
   if (ferror(fp))
   {
      ConsoleErrorPrintf("%s: read error: %s\n", pszFileName, strerror(errno));
      nErrors++;
   }
   fclose(fp);
   explicit_bzero(s_szStreamBuffer, sizeof(s_szStreamBuffer));
   return nErrors == 0 ? 0 : 1;
}
