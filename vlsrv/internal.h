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

#include <string>
#include <vector>


/*
 * A select sent ahead by DBSelectAhead: its text (malloc'd), and its result
 * once the driver has run it.  A pending one is still to be sent; a live
 * one runs when it is asked for, as if it had never been sent ahead (it
 * failed, or the engine would not take it).
 */
enum AheadState { kAheadPending, kAheadReady, kAheadLive };

struct AheadSelect
{
   char *pszText;
   AheadState nState;
   db_result_t hResult;
};

/*
 * What DBSelectAhead keeps, in the order the selects will be asked for:
 * pItems[nFirst] to pItems[nCount - 1] of an array of kAheadStatements,
 * allocated when the first select is kept and released with the last.
 * Fixed in size and allocated without exceptions, so that running out of
 * memory only keeps fewer selects (the others run live when asked for).
 */
struct AheadList
{
   AheadSelect *pItems = nullptr;
   size_t nFirst = 0;
   size_t nCount = 0;
};

struct db_handle_struct
{
   void *pConn;            // the driver's connection object
   bool bInTransaction = false;     // between a successful DBBegin and DBCommit or DBRollback
   AheadList ahead;                 // DBSelectAhead's selects (sendahead.cpp)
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

/*
 * The driver's operations as the library's statement paths call them: the
 * loaded driver's descriptor with the fault seam wrapped around the
 * operations that carry a statement (faultseam.cpp); nullptr while no
 * driver is loaded.
 */
extern const VlDbDriver *g_pCalls;

/* Makes the fault seam read its environment again, at its next statement,
   and wraps the loaded driver into g_pCalls (faultseam.cpp); DBInit calls
   it when it loads a driver. */
void ResetFaultPlan();

/* The fault seam for a select sent ahead, when its result is taken: true
   when it must fail (the reason in pszError), as the live select would
   (faultseam.cpp). */
bool TakeAheadFault(const char *pszQuery, char *pszError, size_t nErrorSize);

/* Not more than this many statements, or bytes of their texts, are sent
   ahead at once, so that what is in flight and kept stays bounded. */
const size_t kAheadStatements = 1000;
const size_t kAheadBytes = 4 * 1024 * 1024;

/* False, with the reason, for a statement longer than the engine takes
   (vlsrv.cpp). */
bool FitsEngine(db_handle_t hConn, const char *pszQuery, char *pszError, size_t nErrorSize);

/* A driver's answer to a COMMIT (pfnCommit's, or pfnCommitAhead's when it
   sent one) as the library's outcome, DB_COMMIT_... (vlsrv.cpp). */
int CommitOutcome(int nDriverResult);

/* A failure's reason: pszError (nErrorSize bytes) made NUL-ended and, when
   the driver left it empty, pszNone; then copied to pszErrorText unless
   that is nullptr (vlsrv.cpp). */
void SetFailureText(char *pszError, size_t nErrorSize, const char *pszNone, char *pszErrorText);

/* Throws away the selects sent ahead and their results (sendahead.cpp). */
void DiscardAhead(db_handle_t hConn);

/* True when DBSelectAhead keeps selects (sendahead.cpp). */
bool HasKeptSelects(db_handle_t hConn);

/*
 * The result of a select that DBSelectAhead sent ahead, taken from what is
 * kept; nullptr when there is none, and the select then runs live, or when
 * the fault seam failed it (*pbFault set, the reason in pszError)
 * (sendahead.cpp).
 */
db_result_t TakeAhead(db_handle_t hConn, const char *pszQuery, bool *pbFault, char *pszError, size_t nErrorSize);

}  // namespace vlsrv

#endif
