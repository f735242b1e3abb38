/*
 * config.cpp - the configuration-file loader, driven by a template.
 *
 * The lines come from the platform's reader of the "[section]" and
 * "Key = Value" format (ReadIniFile); keys before the first header belong to
 * the section "".  Key and section names compare without regard to letter
 * case.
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

#include <set>

namespace {

/* The buffers that the last load filled from the file. */
std::set<const void *> g_loadedBuffers;

/* Keys this close to a template key (in edits of one letter) are refused. */
const size_t kTypoDistance = 2;

ConfigTemplateEntry *FindEntry(ConfigTemplateEntry *pTemplate, const char *pszKey)
{
   for (ConfigTemplateEntry *p = pTemplate; p->nType != CT_END; p++)
      if (strcasecmp(p->szName, pszKey) == 0)
         return p;
   return nullptr;
}

/* Edit distance of two names, letter case aside (insertions, deletions and
   replacements of one letter each count 1).  pszB is a template name, so
   it fits the row; the row lives on the stack. */
size_t NameDistance(const char *pszA, const char *pszB)
{
   size_t row[sizeof(((ConfigTemplateEntry *)nullptr)->szName) + 1];
   size_t nA = strlen(pszA), nB = strnlen(pszB, sizeof(row) / sizeof(row[0]) - 1);
   for (size_t j = 0; j <= nB; j++)
      row[j] = j;
   for (size_t i = 1; i <= nA; i++)
   {
      size_t nDiagonal = row[0];
      row[0] = i;
      for (size_t j = 1; j <= nB; j++)
      {
         size_t nAbove = row[j];
         bool bSame = tolower((unsigned char)pszA[i - 1]) == tolower((unsigned char)pszB[j - 1]);
         size_t nBest = nDiagonal + (bSame ? 0 : 1);
         if (nAbove + 1 < nBest)
            nBest = nAbove + 1;
         if (row[j - 1] + 1 < nBest)
            nBest = row[j - 1] + 1;
         row[j] = nBest;
         nDiagonal = nAbove;
      }
   }
   return row[nB];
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

/* What the loader carries from line to line. */
struct LoadState
{
   const char *pszFileName;
   const char *pszSection;
   ConfigTemplateEntry *pTemplate;
   int nStrict;
   bool bInSection;
   int nErrors;
};

/* Takes one line of the file into the template's buffers, or reports it. */
void LoadLine(const IniLine *pLine, void *pContext)
{
   LoadState *pState = static_cast<LoadState *>(pContext);
   const char *pszFileName = pState->pszFileName;
   int nLine = pLine->nLine;
   switch (pLine->nKind)
   {
      case INI_NUL_LINE:
         ConsoleErrorPrintf("%s:%d: line holds a NUL character\n", pszFileName, nLine);
         pState->nErrors++;
         return;
      case INI_SECTION:
         pState->bInSection = strcasecmp(pLine->pszName, pState->pszSection != NULL ? pState->pszSection : "") == 0;
         return;
      case INI_BAD_SECTION:
         if (pState->bInSection && pState->nStrict)
         {
            ConsoleErrorPrintf("%s:%d: malformed section header\n", pszFileName, nLine);
            pState->nErrors++;
         }
         return;
      case INI_NOT_A_PAIR:
         if (pState->bInSection && pState->nStrict)
         {
            ConsoleErrorPrintf("%s:%d: line is not \"Key = Value\"\n", pszFileName, nLine);
            pState->nErrors++;
         }
         return;
      case INI_PAIR:
         break;
   }
   if (!pState->bInSection)
      return;

   const char *pKey = pLine->pszName;
   size_t nValue = pLine->nValue;
   ConfigTemplateEntry *pEntry = FindEntry(pState->pTemplate, pKey);
   if (pEntry == nullptr)
   {
      if (!pState->nStrict)
         return;
      const ConfigTemplateEntry *pResembled = ResembledEntry(pState->pTemplate, pKey);
      if (pResembled != nullptr)
      {
         ConsoleErrorPrintf("%s:%d: unknown key \"%s\" (did you mean \"%s\"?)\n", pszFileName, nLine, pKey,
                pResembled->szName);
         pState->nErrors++;
      }
      else
      {
         ConsoleErrorPrintf("%s:%d: warning: unknown key \"%s\" ignored\n", pszFileName, nLine, pKey);
      }
      return;
   }
   if (pEntry->nType != CT_STRING || pEntry->pBuffer == NULL || pEntry->nBufferSize == 0)
      return;
   if (nValue + 1 > pEntry->nBufferSize)
   {
      if (pState->nStrict)
      {
         ConsoleErrorPrintf("%s:%d: value of \"%s\" is too long (%zu bytes, at most %u)\n",
                pszFileName, nLine, pEntry->szName, nValue, pEntry->nBufferSize - 1);
         pState->nErrors++;
         return;
      }
      nValue = pEntry->nBufferSize - 1;
   }
   // Values are copied from the reader's line straight into their buffers,
   // never elsewhere: the reader wipes the line.
   memcpy(pEntry->pBuffer, pLine->pszValue, nValue);
   static_cast<char *>(pEntry->pBuffer)[nValue] = 0;
   g_loadedBuffers.insert(pEntry->pBuffer);
}

}  // namespace

extern "C" int VlLoadConfig(const char *pszFileName, const char *pszSection,
                            ConfigTemplateEntry *pTemplate, int nStrict)
{
   LoadState state;
   state.pszFileName = pszFileName;
   state.pszSection = pszSection;
   state.pTemplate = pTemplate;
   state.nStrict = nStrict;
   state.bInSection = (pszSection == NULL || *pszSection == 0);
   state.nErrors = 0;
   g_loadedBuffers.clear();

   switch (ReadIniFile(pszFileName, LoadLine, &state))
   {
      case INI_CANNOT_OPEN:
         ConsoleErrorPrintf("%s: cannot open configuration file: %s\n", pszFileName, strerror(errno));
         return 1;
      case INI_READ_ERROR:
         ConsoleErrorPrintf("%s: read error: %s\n", pszFileName, strerror(errno));
         state.nErrors++;
         break;
      case INI_OUT_OF_MEMORY:
         ConsoleErrorPrintf("%s: Out of memory while reading the configuration file\n", pszFileName);
         state.nErrors++;
         break;
      default:
         break;
   }
   return state.nErrors == 0 ? 0 : 1;
}

extern "C" int VlConfigValueLoaded(const void *pBuffer)
{
   return g_loadedBuffers.count(pBuffer) != 0 ? 1 : 0;
}
