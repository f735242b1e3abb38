/*
 * config.cpp - the configuration-file loader, driven by a template.
 *
 * Syntax: one "Key = Value" per line; white space around key and value is
 * ignored; blank lines and lines starting with "#" are ignored; a pair of
 * double quotes around a value is removed; "[name]" starts a section and
 * keys before the first header belong to the section "".  Key and section
 * names compare without regard to letter case.
 */
#include <velmor.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>


namespace {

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

/* Size of the stream buffer, which is wiped after use like the line. */
const size_t kStreamBufferSize = 4096;

}  // namespace

extern "C" int VlLoadConfig(const char *pszFileName, const char *pszSection,
                            ConfigTemplateEntry *pTemplate, int nStrict)
{
   FILE *fp = fopen(pszFileName, "r");
   if (fp == NULL)
   {
      fprintf(stderr, "%s: cannot open configuration file: %s\n", pszFileName, strerror(errno));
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
         fprintf(stderr, "%s:%d: line holds a NUL character\n", pszFileName, nLine);
         nErrors++;
         continue;
      }

      char *pStart = pszLine, *pEnd = pszLine + nRead;
      Trim(&pStart, &pEnd);
      if (pStart == pEnd || *pStart == '#')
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
            fprintf(stderr, "%s:%d: malformed section header\n", pszFileName, nLine);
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
            fprintf(stderr, "%s:%d: line is not \"Key = Value\"\n", pszFileName, nLine);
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
         if (nStrict)
         {
            fprintf(stderr, "%s:%d: unknown key \"%s\"\n", pszFileName, nLine, pKey);
            nErrors++;
         }
         continue;
      }
      if (pEntry->nType != CT_STRING || pEntry->pBuffer == NULL || pEntry->nBufferSize == 0)
         continue;
      if (nValue + 1 > pEntry->nBufferSize)
      {
         if (nStrict)
         {
            fprintf(stderr, "%s:%d: value of \"%s\" is too long (%zu characters, at most %u)\n",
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
      fprintf(stderr, "%s: read error: %s\n", pszFileName, strerror(errno));
      nErrors++;
   }
   fclose(fp);
   explicit_bzero(s_szStreamBuffer, sizeof(s_szStreamBuffer));
   return nErrors == 0 ? 0 : 1;
}
