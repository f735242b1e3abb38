/*
 * inifile.cpp - the reader of the "[section]" and "Key = Value" text format
 * that the server's configuration file and the registry stand-in share.
 *
 * The file may hold a password, so every copy of its text that the reader
 * makes (the stream's buffer, the line) lives in memory of its own and is
 * wiped before it is released; the texts handed to the caller point into
 * the line and are valid only during the call.
 */
#include "platform.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

/* The UTF-8 byte-order mark. */
const char kByteOrderMark[] = "\xEF\xBB\xBF";

/* Size of the stream buffer. */
const size_t kStreamBufferSize = 4096;

/* Room for any sensible line, so that the line buffer is rarely moved. */
const size_t kFirstLineSize = 1024;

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

/* Sorts one line (without its BOM) into an IniLine; false for a line to pass over. */
bool ParseLine(char *pStart, char *pEnd, IniLine *pLine)
{
   Trim(&pStart, &pEnd);
   if (pStart == pEnd || *pStart == '#' || *pStart == ';')
      return false;

   if (*pStart == '[')
   {
      if (pEnd[-1] == ']' && pEnd - pStart >= 2)
      {
         char *pName = pStart + 1, *pNameEnd = pEnd - 1;
         Trim(&pName, &pNameEnd);
         *pNameEnd = 0;
         pLine->nKind = INI_SECTION;
         pLine->pszName = pName;
      }
      else
      {
         pLine->nKind = INI_BAD_SECTION;
      }
      return true;
   }

   char *pEquals = static_cast<char *>(memchr(pStart, '=', (size_t)(pEnd - pStart)));
   char *pKey = pStart, *pKeyEnd = pEquals;
   if (pEquals != NULL)
      Trim(&pKey, &pKeyEnd);
   if (pEquals == NULL || pKey == pKeyEnd)
   {
      pLine->nKind = INI_NOT_A_PAIR;
      return true;
   }
   char *pValue = pEquals + 1, *pValueEnd = pEnd;
   Trim(&pValue, &pValueEnd);
   if (pValueEnd - pValue >= 2 && *pValue == '"' && pValueEnd[-1] == '"')
   {
      pValue++;
      pValueEnd--;
   }
   *pKeyEnd = 0;
   *pValueEnd = 0;
   pLine->nKind = INI_PAIR;
   pLine->pszName = pKey;
   pLine->pszValue = pValue;
   pLine->nValue = (size_t)(pValueEnd - pValue);
   return true;
}

}  // namespace

extern "C" int ReadIniFile(const char *pszFileName, IniLineHandler pfnHandler, void *pContext)
{
   FILE *fp = fopen(pszFileName, "r");
   if (fp == NULL)
      return INI_CANNOT_OPEN;

   static char s_szStreamBuffer[kStreamBufferSize];
   setvbuf(fp, s_szStreamBuffer, _IOFBF, sizeof(s_szStreamBuffer));

   size_t nAllocated = kFirstLineSize;
   char *pszLine = static_cast<char *>(malloc(nAllocated));
   if (pszLine == NULL)
      nAllocated = 0;   // getline tries again itself, and says when it cannot
   int nLine = 0;
   ssize_t nRead;
   // Whole lines, however long; getline gives the true length, so a NUL
   // byte inside a line cannot hide the rest of it.
   errno = 0;
   while ((nRead = getline(&pszLine, &nAllocated, fp)) >= 0)
   {
      nLine++;
      IniLine line;
      memset(&line, 0, sizeof(line));
      line.nLine = nLine;
      char *pStart = pszLine, *pEnd = pszLine + nRead;
      if (memchr(pszLine, 0, (size_t)nRead) != NULL)
      {
         // A damaged or binary file: never let two lines run together.
         line.nKind = INI_NUL_LINE;
      }
      else
      {
         if (nLine == 1 && (size_t)nRead >= sizeof(kByteOrderMark) - 1 &&
             memcmp(pStart, kByteOrderMark, sizeof(kByteOrderMark) - 1) == 0)
            pStart += sizeof(kByteOrderMark) - 1;
         if (!ParseLine(pStart, pEnd, &line))
            continue;
      }
      pfnHandler(&line, pContext);
      errno = 0;
   }

   int nResult = INI_READ;
   int nError = errno;
   if (ferror(fp))
      nResult = INI_READ_ERROR;
   else if (!feof(fp))
      nResult = (nError == ENOMEM) ? INI_OUT_OF_MEMORY : INI_READ_ERROR;   // getline gave up before the end
   if (pszLine != NULL)
      WipeSecret(pszLine, nAllocated);
   free(pszLine);
   fclose(fp);
   WipeSecret(s_szStreamBuffer, sizeof(s_szStreamBuffer));
   errno = nError;
   return nResult;
}
