/*
 * internal.h - what the parts of the database access library share: the
 * loaded driver, the connection handle and the compact result store.
 * Not for the library's users, who see only include/vlsrv.h.
 */
#ifndef VLSRV_INTERNAL_H
#define VLSRV_INTERNAL_H

#include <vlsrv.h>
#include "vldriver.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <deque>
#include <string>
#include <vector>


/*
 * A select sent ahead by DBPrefetch: its text, and its result once the
 * driver has run it.  A pending one is still to be sent; a live one runs
 * when it is asked for, as if it had never been sent ahead (it failed, or
 * the engine would not take it).
 */
enum AheadState { kAheadPending, kAheadReady, kAheadLive };

struct AheadSelect
{
   std::string text;
   AheadState nState = kAheadPending;
   db_result_t hResult = nullptr;
};

struct db_handle_struct
{
   void *pConn;            // the driver's connection object
   bool bInTransaction = false;     // between a successful DBBegin and DBCommit or DBRollback
   std::deque<AheadSelect> ahead;   // DBPrefetch's selects, in the order they will be asked for
   bool bLimitRead = false;         // nStatementLimit has been asked for
   size_t nStatementLimit = 0;      // longest statement the engine takes; 0: no known limit
};

/*
 * A result, kept compact because a select may return millions of rows and
 * the tool holds its result while it works through it.  The rows are
 * stored one after the other in blocks; a row never straddles two blocks.
 * Each field is its length plus one as a variable-length number (7 bits a
 * byte, low bits first; 0 stands for NULL), then its bytes and a NUL.  Per
 * row there is the offset of its first field inside its block; each block
 * knows the number of its first row.  So a field costs its text, a NUL and
 * (for texts shorter than 127 bytes) one byte, and a row four more.  The
 * blocks grow from small (a one-row lookup allocates little) to
 * kMaxBlockSize, so that the last, partly filled block wastes little.
 */
struct ResultBlock
{
   char *pData;
   size_t nSize;
   size_t nUsed;
   int nFirstRow;
};

struct db_result_struct
{
   int nColumns = 0;
   int nRows = 0;                      // complete rows
   int nFieldsInRow = 0;               // fields of the row being stored
   size_t nRowStart = 0;               // its offset in the last block
   std::vector<ResultBlock> blocks;
   std::vector<uint32_t> rowOffsets;   // one per complete row
   bool bOutOfMemory = false;

   ~db_result_struct()
   {
      for (ResultBlock &b : blocks)
         free(b.pData);
   }
};

constexpr bool SameText(const char *a, const char *b)
{
   return *a == *b && (*a == 0 || SameText(a + 1, b + 1));
}
static_assert(SameText(DB_BOOKKEEPING_MARK, VL_BOOKKEEPING_MARK),
              "the bookkeeping mark of the library and of the driver contract differ");

namespace vlsrv {

/* The loaded driver (loader.cpp). */
extern const VlDbDriver *g_pDriver;      // nullptr until DBInit succeeded
extern std::string g_driverName;         // its normalised name ("pgsql")
extern bool g_bSendAhead;                // VLDBMGR_SEND_AHEAD=0 sends everything one by one
extern bool g_bConnectAbandoned;         // a connect was given up: its thread may still be in the driver

/* The sink that fills a result (results.cpp). */
void SinkColumns(void *pContext, int nColumns);
int SinkField(void *pContext, const char *pData, size_t nLength, int bIsNull);

/* The text of a field, or nullptr when the field does not exist or is NULL. */
const char *FieldText(db_result_t hResult, int iRow, int iColumn);

/* Runs a select of the driver into a result, through the fault seam
   (vlsrv.cpp); false with the reason in pszError. */
bool SelectInto(db_handle_t hConn, const char *pszQuery, db_result_t hResult, char *pszError, size_t nErrorSize);

/* Makes the fault seam read its environment again, at its next statement
   (vlsrv.cpp); DBInit calls it when it loads a driver. */
void ResetFaultPlan();

/* Throws away the selects sent ahead and their results (vlsrv.cpp). */
void DiscardAhead(db_handle_t hConn);

}  // namespace vlsrv

#endif
