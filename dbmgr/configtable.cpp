/*
 * configtable.cpp - the config table: readers of a setting as text or
 * number, EnsureConfigParam, and the format-version probe that check,
 * reindex and upgrade share.  Values are stored encoded and decoded after
 * reading; names are fixed identifiers and go into statements as they are.
 */
#include "vldbmgr.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

/* Names this long or longer are refused without a query. */
#define CONFIG_NAME_LIMIT 128

/* Bytes of the UTF-8 character that this lead byte starts; 0 for a byte
   that starts none. */
static size_t Utf8SequenceLength(unsigned char lead)
{
   if (lead >= 0xC2 && lead <= 0xDF)
      return 2;
   if (lead >= 0xE0 && lead <= 0xEF)
      return 3;
   if (lead >= 0xF0 && lead <= 0xF4)
      return 4;
   return 0;
}

/*
 * Reads row 0, column 0 of a config query into the buffer and decodes it.
 * A value that filled the buffer may have been cut inside a character
 * spelled as several "#xx": the part of it that the cut left is dropped, so
 * that the value ends at a whole character.  Everything else stays as it
 * is stored, valid or not (a "#" sequence cut short included).
 */
static void ReadDecodedValue(db_result_t hResult, char *pszBuffer, int nSize)
{
   DBGetField(hResult, 0, 0, pszBuffer, nSize);
   int bFilled = (nSize > 1) && (strlen(pszBuffer) == (size_t)nSize - 1);
   DecodeSQLString(pszBuffer);
   if (!bFilled)
      return;
   size_t nLength = strlen(pszBuffer);
   size_t nStart = nLength;
   while ((nStart > 0) && (nLength - nStart < 3) && ((pszBuffer[nStart - 1] & 0xC0) == 0x80))
      nStart--;
   if ((nStart > 0) && (nStart - 1 + Utf8SequenceLength((unsigned char)pszBuffer[nStart - 1]) > nLength))
      pszBuffer[nStart - 1] = 0;
}

/*
 * ReadConfigValue - the result of a select of one config value: 1 with the
 * decoded value of row 0 in the buffer, 0 when there is no row, -1 when the
 * select failed (hResult NULL).  Frees the result.
 */
static int ReadConfigValue(db_result_t hResult, char *pszBuffer, int nSize)
{
   if (hResult == NULL)
      return -1;
   int nResult = 0;
   if (DBGetNumRows(hResult) > 0)
   {
      ReadDecodedValue(hResult, pszBuffer, nSize);
      nResult = 1;
   }
   DBFreeResult(hResult);
   return nResult;
}

int ReadConfigString(const char *pszName, char *pszBuffer, int nSize, const char *pszDefault)
{
   if (nSize <= 0)
      return 0;
   size_t nDefault = Utf8CutLength(pszDefault, (size_t)nSize - 1);
   memcpy(pszBuffer, pszDefault, nDefault);
   pszBuffer[nDefault] = 0;
   if (strlen(pszName) >= CONFIG_NAME_LIMIT)
      return 0;

   char szQuery[256];
   if (!FormatSql(szQuery, sizeof(szQuery), "SELECT var_value FROM config WHERE var_name='%s'", pszName))
      return 0;
   return ReadConfigValue(SelectQuery(szQuery), pszBuffer, nSize);
}

/* A config value as an unsigned 32-bit number, converted as a 32-bit
   strtoul converts: a minus sign negates within 32 bits, and a number beyond
   32 bits stops at the limit instead of wrapping round into a plausible one
   (4294967297 reading as 1).  Signed values go through TextToInt32, which
   stops at the limits the same way. */
static uint32_t ParseUInt32(const char *pszText)
{
   const char *p = pszText;
   while (isspace((unsigned char)*p))
      p++;
   int bNegative = (*p == '-');
   errno = 0;
   unsigned long long nValue = strtoull(pszText, NULL, 0);
   if (errno == ERANGE)
      return UINT32_MAX;
   unsigned long long nMagnitude = bNegative ? 0 - nValue : nValue;
   if (nMagnitude > UINT32_MAX)
      return UINT32_MAX;
   return bNegative ? (uint32_t)(0 - (uint32_t)nMagnitude) : (uint32_t)nMagnitude;
}

int ReadConfigIntEx(const char *pszName, int32_t nDefault, int32_t *pnValue)
{
   char szText[64];
   int nResult = ReadConfigString(pszName, szText, sizeof(szText), "");
   *pnValue = nResult == 1 ? TextToInt32(szText, 0) : nDefault;
   return nResult;
}

int ReadConfigUIntEx(const char *pszName, uint32_t nDefault, uint32_t *pnValue)
{
   char szText[64];
   int nResult = ReadConfigString(pszName, szText, sizeof(szText), "");
   *pnValue = nResult == 1 ? ParseUInt32(szText) : nDefault;
   return nResult;
}

int32_t ReadConfigInt(const char *pszName, int32_t nDefault)
{
   int32_t nValue;
   ReadConfigIntEx(pszName, nDefault, &nValue);
   return nValue;
}

uint32_t ReadConfigUInt(const char *pszName, uint32_t nDefault)
{
   uint32_t nValue;
   ReadConfigUIntEx(pszName, nDefault, &nValue);
   return nValue;
}

/* The select that tells whether a config row exists; 0 when the name does not fit. */
static int FormatConfigProbe(char *pszQuery, size_t nSize, const char *pszName)
{
   return FormatSql(pszQuery, nSize, "SELECT var_value FROM config WHERE var_name='%s'", pszName);
}

/* EnsureConfigParam, its write sent by pfnWrite (ExecQuery or ExecQueryAhead). */
static int EnsureConfig(const char *pszName, const char *pszValue, int bIsVisible, int bNeedRestart, int bOverwrite,
                        int (*pfnWrite)(const char *))
{
   char szQuery[1024];
   int bExists = 0;
   if (FormatConfigProbe(szQuery, sizeof(szQuery), pszName))
   {
      db_result_t hResult = DBSelect(g_hDatabase, szQuery);
      if (hResult != NULL)
      {
         bExists = DBGetNumRows(hResult) > 0;
         DBFreeResult(hResult);
      }
   }
   else
   {
      return 0;
   }
   if (bExists && !bOverwrite)
      return 1;

   char *pszEncoded = EncodeSQLString(pszValue);
   if (pszEncoded == NULL)
   {
      ConsolePrintf("Out of memory while encoding the value of %s\n", pszName);
      return 0;
   }
   int bFits;
   if (bExists)
      bFits = FormatSql(szQuery, sizeof(szQuery), "UPDATE config SET var_value='%s' WHERE var_name='%s'",
                        pszEncoded, pszName);
   else
      bFits = FormatSql(szQuery, sizeof(szQuery),
                        "INSERT INTO config (var_name,var_value,is_visible,need_server_restart) VALUES ('%s','%s',%d,%d)",
                        pszName, pszEncoded, bIsVisible, bNeedRestart);
   free(pszEncoded);
   return bFits ? pfnWrite(szQuery) : 0;
}

int EnsureConfigParam(const char *pszName, const char *pszValue, int bIsVisible, int bNeedRestart, int bOverwrite)
{
   return EnsureConfig(pszName, pszValue, bIsVisible, bNeedRestart, bOverwrite, ExecQuery);
}

int EnsureConfigParamAhead(const char *pszName, const char *pszValue, int bIsVisible, int bNeedRestart,
                           int bOverwrite)
{
   return EnsureConfig(pszName, pszValue, bIsVisible, bNeedRestart, bOverwrite, ExecQueryAhead);
}

void SendConfigProbesAhead(const char *const *ppszNames, int nCount)
{
   char szQueries[CONFIG_AHEAD_ROWS][256];
   const char *pszQueries[CONFIG_AHEAD_ROWS];
   if (nCount < 1 || nCount > CONFIG_AHEAD_ROWS || !MaySendAhead(NULL))
      return;
   for (int i = 0; i < nCount; i++)
   {
      // A name too long for the probe is left to EnsureConfig to report.
      if (strlen(ppszNames[i]) > 160 || !FormatConfigProbe(szQueries[i], sizeof(szQueries[i]), ppszNames[i]))
         return;
      pszQueries[i] = szQueries[i];
   }
   DBSelectAhead(g_hDatabase, pszQueries, nCount);
}

int ProbeConfigValue(const char *pszQuery, char *pszBuffer, int nSize)
{
   return ProbeConfigValueEx(pszQuery, pszBuffer, nSize, NULL);
}

int ProbeConfigValueEx(const char *pszQuery, char *pszBuffer, int nSize, char *pszError)
{
   return ReadConfigValue(DBSelectEx(g_hDatabase, pszQuery, pszError), pszBuffer, nSize);
}

int ReadFormatVersion(int32_t *pnVersion)
{
   *pnVersion = 0;
   db_result_t hResult = DBSelect(g_hDatabase, "SELECT var_value FROM config WHERE var_name='DBFormatVersion'");
   if (hResult == NULL)
      return 0;
   if (DBGetNumRows(hResult) > 0)
      *pnVersion = DBGetFieldLong(hResult, 0, 0);
   DBFreeResult(hResult);
   return 1;
}

void PrintNewerFormatVersion(int32_t nVersion)
{
   ConsolePrintf("Your database has format version %d, this tool is compiled for version %d.\n"
                 "You need to upgrade your server before using this database.\n",
                 (int)nVersion, TOOL_DB_VERSION);
}

int RequireCurrentFormatVersion(void)
{
   int32_t nVersion = 0;
   ReadFormatVersion(&nVersion);
   if (nVersion < TOOL_DB_VERSION)
   {
      ConsolePrintf("Your database has format version %d, this tool is compiled for version %d.\n"
                    "Use \"upgrade\" command to upgrade your database first.\n",
                    (int)nVersion, TOOL_DB_VERSION);
      return 0;
   }
   if (nVersion > TOOL_DB_VERSION)
   {
      PrintNewerFormatVersion(nVersion);
      return 0;
   }
   return 1;
}
