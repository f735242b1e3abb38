/*
 * results.cpp - the database access library's results: the compact store
 * the drivers' rows go into, and the field readers.
 */
#include "internal.h"

#include <platform.h>

#include <arpa/inet.h>
#include <string.h>

namespace {

const size_t kFirstBlockSize = 256;
const size_t kMaxBlockSize = 1024 * 1024;
const size_t kMaxLengthBytes = 10;   // of a size_t as a variable-length number

/*
 * Makes room for nNeeded more bytes of the row being stored: when the last
 * block is too small, a new block takes the part of the row stored so far.
 */
bool ReserveRowSpace(db_result_struct *pResult, size_t nNeeded)
{
   ResultBlock *pLast = pResult->blocks.empty() ? nullptr : &pResult->blocks.back();
   if (pLast != nullptr && pLast->nSize - pLast->nUsed >= nNeeded)
      return true;

   size_t nPartial = pLast != nullptr ? pLast->nUsed - pResult->nRowStart : 0;
   size_t nSize = pLast != nullptr ? pLast->nSize * 2 : kFirstBlockSize;
   if (nSize > kMaxBlockSize)
      nSize = kMaxBlockSize;
   if (nSize < (nPartial + nNeeded) * 2)
      nSize = (nPartial + nNeeded) * 2;   // an outsized row gets a block to itself
   // Offsets inside a block are 32-bit.
   if (nSize > UINT32_MAX)
      return false;
   char *pData = static_cast<char *>(malloc(nSize));
   if (pData == nullptr)
      return false;
   if (nPartial > 0)
      memcpy(pData, pLast->pData + pResult->nRowStart, nPartial);
   if (pLast != nullptr)
   {
      pLast->nUsed = pResult->nRowStart;
      if (pLast->nUsed == 0 && pLast->nFirstRow == pResult->nRows)
      {
         // The block holds no complete row: replace it.
         free(pLast->pData);
         pResult->blocks.pop_back();
      }
   }
   ResultBlock block = { pData, nSize, nPartial, pResult->nRows };
   pResult->blocks.push_back(block);
   pResult->nRowStart = 0;
   return true;
}

}  // namespace

namespace vlsrv {

void SinkColumns(void *pContext, int nColumns)
{
   static_cast<db_result_struct *>(pContext)->nColumns = nColumns;
}

int SinkField(void *pContext, const char *pData, size_t nLength, int bIsNull)
{
   db_result_struct *pResult = static_cast<db_result_struct *>(pContext);
   if (pResult->bOutOfMemory || pResult->nColumns <= 0)
      return 0;
   if (bIsNull)
      nLength = 0;
   if (!ReserveRowSpace(pResult, kMaxLengthBytes + nLength + 1))
   {
      pResult->bOutOfMemory = true;
      return 0;
   }
   ResultBlock &b = pResult->blocks.back();
   if (pResult->nFieldsInRow == 0)
      pResult->nRowStart = b.nUsed;
   unsigned char *p = reinterpret_cast<unsigned char *>(b.pData + b.nUsed);
   size_t nCode = bIsNull ? 0 : nLength + 1;
   do
   {
      *p = (unsigned char)(nCode & 0x7F);
      nCode >>= 7;
      if (nCode != 0)
         *p |= 0x80;
      p++;
   } while (nCode != 0);
   if (!bIsNull)
   {
      if (nLength > 0)
         memcpy(p, pData, nLength);
      p[nLength] = 0;
      p += nLength + 1;
   }
   b.nUsed = (size_t)(reinterpret_cast<char *>(p) - b.pData);

   if (++pResult->nFieldsInRow == pResult->nColumns)
   {
      if (pResult->nRows == INT32_MAX)
      {
         pResult->bOutOfMemory = true;
         return 0;
      }
      pResult->rowOffsets.push_back((uint32_t)pResult->nRowStart);
      pResult->nRows++;
      pResult->nFieldsInRow = 0;
   }
   return 1;
}

const char *FieldText(db_result_t hResult, int iRow, int iColumn)
{
   if (hResult == nullptr || iRow < 0 || iRow >= hResult->nRows || iColumn < 0 || iColumn >= hResult->nColumns)
      return nullptr;
   // The block of the row: the last one whose first row is not after it.
   const std::vector<ResultBlock> &blocks = hResult->blocks;
   size_t lo = 0, hi = blocks.size();
   while (hi - lo > 1)
   {
      size_t mid = (lo + hi) / 2;
      if (blocks[mid].nFirstRow <= iRow)
         lo = mid;
      else
         hi = mid;
   }
   const unsigned char *p = reinterpret_cast<const unsigned char *>(blocks[lo].pData + hResult->rowOffsets[iRow]);
   for (int c = 0;; c++)
   {
      size_t nCode = 0;
      int nShift = 0;
      unsigned char byte;
      do
      {
         byte = *p++;
         nCode |= (size_t)(byte & 0x7F) << nShift;
         nShift += 7;
      } while (byte & 0x80);
      if (c == iColumn)
         return nCode == 0 ? nullptr : reinterpret_cast<const char *>(p);
      if (nCode != 0)
         p += nCode;   // the text and its NUL
   }
}

}  // namespace vlsrv

using namespace vlsrv;

extern "C" int DBGetNumRows(db_result_t hResult)
{
   if (hResult == nullptr || hResult->nColumns <= 0)
      return 0;
   return hResult->nRows;
}

extern "C" size_t Utf8CutLength(const char *pszText, size_t nMax)
{
   const unsigned char *p = reinterpret_cast<const unsigned char *>(pszText);
   size_t nLength = strnlen(pszText, nMax);
   if (nLength < nMax || (p[nMax] & 0xC0) != 0x80)
      return nLength;   // whole, or the cut falls between two characters
   // The byte after the cut continues a character: find where it starts.
   size_t nStart = nMax;
   while (nStart > 0 && nMax - nStart < 3 && (p[nStart - 1] & 0xC0) == 0x80)
      nStart--;
   if (nStart == 0)
      return nMax;
   unsigned char lead = p[nStart - 1];
   size_t nSequence = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xC2 && lead <= 0xDF ? 2 : 0;
   nStart--;
   if (nSequence == 0 || nStart + nSequence <= nMax)
      return nMax;      // no lead byte of a character reaching past the cut: stored as it is
   for (size_t i = 1; i < nSequence; i++)
      if ((p[nStart + i] & 0xC0) != 0x80)
         return nMax;   // a broken sequence is not a character to keep whole
   return nStart;
}

extern "C" char *DBGetField(db_result_t hResult, int iRow, int iColumn, char *pszBuffer, int nBufSize)
{
   if (pszBuffer == nullptr || nBufSize <= 0)
      return pszBuffer;
   const char *pszText = FieldText(hResult, iRow, iColumn);
   size_t nLength = pszText != nullptr ? Utf8CutLength(pszText, (size_t)nBufSize - 1) : 0;
   if (nLength > 0)
      memcpy(pszBuffer, pszText, nLength);
   pszBuffer[nLength] = 0;
   return pszBuffer;
}

extern "C" int32_t DBGetFieldLong(db_result_t hResult, int iRow, int iColumn)
{
   const char *pszText = FieldText(hResult, iRow, iColumn);
   if (pszText == nullptr)
      return 0;
   return TextToInt32(pszText, 10);   // beyond 32 bits: the nearest limit
}

extern "C" uint32_t DBGetFieldULong(db_result_t hResult, int iRow, int iColumn)
{
   const char *pszText = FieldText(hResult, iRow, iColumn);
   return pszText != nullptr ? (uint32_t)strtoul(pszText, nullptr, 10) : 0;
}

extern "C" uint32_t DBGetFieldIPAddr(db_result_t hResult, int iRow, int iColumn)
{
   const char *pszText = FieldText(hResult, iRow, iColumn);
   struct in_addr addr;
   if (pszText == nullptr || inet_pton(AF_INET, pszText, &addr) != 1)
      return 0;
   return ntohl(addr.s_addr);
}

extern "C" void DBFreeResult(db_result_t hResult)
{
   delete hResult;
}
