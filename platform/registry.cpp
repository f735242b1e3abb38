/*
 * registry.cpp - registry stand-in for POSIX systems.
 *
 * The few values the tools read from the registry of the local machine live
 * in a small text file ("/etc/velmor/registry.conf", or the file named by
 * VELMOR_REGISTRY) made of sections named by the key path and "Name = Value"
 * lines, read by the same reader as the configuration file (ReadIniFile):
 *
 *   [HKEY_LOCAL_MACHINE\Software\Velmor\Server]
 *   ConfigFile = /etc/velmord.conf
 *
 * Key paths and value names compare without regard to letter case, as on
 * the system they stand in for.  A key opens when its section exists; a
 * value is read from the file when it is asked for, and a name given twice
 * has the later value.
 */
#include "platform.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

/* Longest key path, "HKEY_LOCAL_MACHINE\" included. */
#define REGISTRY_KEY_PATH_SIZE 512

struct RegistryKey
{
   char szFile[PATH_MAX];                    /* the registry file */
   char szKeyPath[REGISTRY_KEY_PATH_SIZE];   /* "HKEY_LOCAL_MACHINE\<path>" */
};

namespace {

const char *const kDefaultRegistryFile = "/etc/velmor/registry.conf";

/* A search of the file for a key's section, or for one value in it. */
struct RegistrySearch
{
   const char *pszKeyPath;
   const char *pszValueName;   /* NULL: only the section is looked for */
   bool bInKey;
   bool bKeyFound;
   bool bValueFound;
   bool bValueFits;            /* the last value found fits pszValue */
   char *pszValue;             /* nSize bytes, or NULL */
   size_t nSize;
};

void SearchLine(const IniLine *pLine, void *pContext)
{
   RegistrySearch *pSearch = static_cast<RegistrySearch *>(pContext);
   if (pLine->nKind == INI_SECTION)
   {
      pSearch->bInKey = strcasecmp(pLine->pszName, pSearch->pszKeyPath) == 0;
      pSearch->bKeyFound = pSearch->bKeyFound || pSearch->bInKey;
      return;
   }
   if (pLine->nKind != INI_PAIR || !pSearch->bInKey || pSearch->pszValueName == NULL ||
       strcasecmp(pLine->pszName, pSearch->pszValueName) != 0)
      return;
   pSearch->bValueFound = true;
   pSearch->bValueFits = pLine->nValue + 1 <= pSearch->nSize;
   if (pSearch->bValueFits)
      memcpy(pSearch->pszValue, pLine->pszValue, pLine->nValue + 1);
}

}  // namespace

extern "C" HREGKEY RegistryOpenKey(const char *pszKeyPath)
{
   const char *pszFile = getenv("VELMOR_REGISTRY");
   if (pszFile == NULL || *pszFile == 0)
      pszFile = kDefaultRegistryFile;

   RegistryKey *pKey = static_cast<RegistryKey *>(malloc(sizeof(RegistryKey)));
   if (pKey == NULL)
   {
      ConsoleErrorPrintf("Out of memory while opening the registry key %s\n", pszKeyPath);
      return NULL;
   }
   int nPath = snprintf(pKey->szKeyPath, sizeof(pKey->szKeyPath), "HKEY_LOCAL_MACHINE\\%s", pszKeyPath);
   if (strlen(pszFile) >= sizeof(pKey->szFile) || nPath < 0 || (size_t)nPath >= sizeof(pKey->szKeyPath))
   {
      free(pKey);
      return NULL;
   }
   strcpy(pKey->szFile, pszFile);

   RegistrySearch search;
   memset(&search, 0, sizeof(search));
   search.pszKeyPath = pKey->szKeyPath;
   if (ReadIniFile(pKey->szFile, SearchLine, &search) == INI_CANNOT_OPEN || !search.bKeyFound)
   {
      free(pKey);
      return NULL;
   }
   return pKey;
}

extern "C" int RegistryQueryString(HREGKEY hKey, const char *pszValueName, char *pszBuffer, size_t nSize)
{
   if (hKey == NULL || nSize == 0)
      return 0;
   // The value goes to a buffer of its own first: a later value of the
   // same name that does not fit must leave the caller's buffer unchanged.
   char *pszValue = static_cast<char *>(malloc(nSize));
   if (pszValue == NULL)
   {
      ConsoleErrorPrintf("Out of memory while reading the registry value %s\n", pszValueName);
      return 0;
   }
   RegistrySearch search;
   memset(&search, 0, sizeof(search));
   search.pszKeyPath = hKey->szKeyPath;
   search.pszValueName = pszValueName;
   search.pszValue = pszValue;
   search.nSize = nSize;
   ReadIniFile(hKey->szFile, SearchLine, &search);
   int bResult = search.bValueFound && search.bValueFits;
   if (bResult)
      memcpy(pszBuffer, pszValue, strlen(pszValue) + 1);
   free(pszValue);
   return bResult;
}

extern "C" void RegistryCloseKey(HREGKEY hKey)
{
   free(hKey);
}
