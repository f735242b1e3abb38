/*
 * steprunner.cpp - runs the operation lists of the upgrade steps.
 *
 * Plain statements, scripts and CREATE TABLEs go through ExecQueryAhead
 * (sendahead.cpp), which sends them ahead where they may go and shows each
 * failure as one by one would.  Row tables (event templates, object tools,
 * tool columns, object-id mappings) are turned into a script in the batch
 * format, one INSERT per row, and sent ahead as a script, so they are
 * traced and fail exactly as a written-out script would.  A CREATE INDEX,
 * config rows and routines first let what waits to go ahead go.
 */
#include "upgrade.h"
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* A growing script text; bFailed is set when memory ran out. */
typedef struct ScriptText
{
   char *pszText;
   size_t nLength;
   size_t nAllocated;
   int bFailed;
} ScriptText;

static void AppendText(ScriptText *pScript, const char *pszText)
{
   size_t nAdd = strlen(pszText);
   if (pScript->bFailed)
      return;
   if (pScript->nLength + nAdd + 1 > pScript->nAllocated)
   {
      size_t nNew = (pScript->nAllocated + nAdd + 1) * 2;
      char *pNew = (char *)realloc(pScript->pszText, nNew);
      if (pNew == NULL)
      {
         pScript->bFailed = 1;
         return;
      }
      pScript->pszText = pNew;
      pScript->nAllocated = nNew;
   }
   memcpy(pScript->pszText + pScript->nLength, pszText, nAdd + 1);
   pScript->nLength += nAdd;
}

static void AppendNumber(ScriptText *pScript, long long nValue)
{
   char szNumber[32];
   snprintf(szNumber, sizeof(szNumber), "%lld", nValue);
   AppendText(pScript, szNumber);
}

/* Appends "'text'"; the text is written as it stands. */
static void AppendQuoted(ScriptText *pScript, const char *pszText)
{
   AppendText(pScript, "'");
   AppendText(pScript, pszText);
   AppendText(pScript, "'");
}

/* The next value of a row: a comma, then the number or the quoted text. */
static void AppendNumberField(ScriptText *pScript, long long nValue)
{
   AppendText(pScript, ",");
   AppendNumber(pScript, nValue);
}

static void AppendQuotedField(ScriptText *pScript, const char *pszText)
{
   AppendText(pScript, ",");
   AppendQuoted(pScript, pszText);
}

static void AppendRow(ScriptText *pScript, const UpgradeOp *pOp, int iRow)
{
   AppendText(pScript, pOp->pszText);
   switch (pOp->nKind)
   {
      case UOP_EVENTS:
      {
         const EventTemplateRow *pRow = (const EventTemplateRow *)pOp->pRows + iRow;
         AppendNumber(pScript, pRow->dwCode);
         AppendQuotedField(pScript, pRow->pszName);
         AppendNumberField(pScript, pRow->nSeverity);
         AppendNumberField(pScript, pRow->nFlags);
         AppendQuotedField(pScript, pRow->pszMessage);
         AppendQuotedField(pScript, pRow->pszDescription);
         break;
      }
      case UOP_TOOLS:
      {
         const ObjectToolRow *pRow = (const ObjectToolRow *)pOp->pRows + iRow;
         AppendNumber(pScript, pRow->nToolId);
         AppendQuotedField(pScript, pRow->pszName);
         AppendNumberField(pScript, pRow->nType);
         AppendQuotedField(pScript, pRow->pszData);
         AppendNumberField(pScript, pRow->nFlags);
         if (pRow->pszMatchingOid != NULL)
            AppendQuotedField(pScript, pRow->pszMatchingOid);
         AppendQuotedField(pScript, pRow->pszDescription);
         if (pRow->pszConfirmationText != NULL)
            AppendQuotedField(pScript, pRow->pszConfirmationText);
         break;
      }
      case UOP_TOOL_COLUMNS:
      {
         const ToolColumnRow *pRow = (const ToolColumnRow *)pOp->pRows + iRow;
         AppendNumber(pScript, pRow->nToolId);
         AppendNumberField(pScript, pRow->nColumn);
         AppendQuotedField(pScript, pRow->pszName);
         AppendQuotedField(pScript, pRow->pszOid);
         AppendNumberField(pScript, pRow->nFormat);
         AppendNumberField(pScript, pRow->nSubstr);
         break;
      }
      case UOP_OIDS:
      {
         const OidToTypeRow *pRow = (const OidToTypeRow *)pOp->pRows + iRow;
         AppendNumber(pScript, pRow->nPairId);
         AppendQuotedField(pScript, pRow->pszOid);
         AppendNumberField(pScript, pRow->nNodeType);
         AppendNumberField(pScript, pRow->nNodeFlags);
         break;
      }
      default:
         break;
   }
   AppendText(pScript, ")\n");
}

/* Runs a row table as one script, its statements sent ahead; 1 on success (or
   under -X), 0 on failure. */
static int RunRowTable(const UpgradeOp *pOp)
{
   ScriptText script = { NULL, 0, 0, 0 };
   for (int i = 0; i < pOp->nRows; i++)
      AppendRow(&script, pOp, i);
   AppendText(&script, "<END>");
   if (script.bFailed)
   {
      free(script.pszText);
      ConsolePrintf("Out of memory while composing upgrade script\n");
      return 0;
   }
   int bResult = RunSqlBatchAhead(script.pszText);
   free(script.pszText);
   return bResult;
}

/* 1 when every row of the list names a config row of its own. */
static int HasDistinctNames(const ConfigParamRow *pRows, int nRows)
{
   for (int i = 0; i < nRows; i++)
      for (int j = 0; j < i; j++)
         if (strcmp(pRows[i].pszName, pRows[j].pszName) == 0)
            return 0;
   return 1;
}

/*
 * The config rows of a step.  What waits to go ahead is sent first, as
 * before any other operation.  Where each row names a row of its own, their
 * selects go ahead together, behind what waits, and their writes go ahead
 * too: no write can change what a later row's select finds.
 */
static int RunConfigRows(const UpgradeOp *pOp)
{
   const ConfigParamRow *pRows = (const ConfigParamRow *)pOp->pRows;
   int bAhead = HasDistinctNames(pRows, pOp->nRows);
   if (bAhead && pOp->nRows <= CONFIG_AHEAD_ROWS)
   {
      const char *pszNames[CONFIG_AHEAD_ROWS];
      for (int i = 0; i < pOp->nRows; i++)
         pszNames[i] = pRows[i].pszName;
      SendConfigProbesAhead(pszNames, pOp->nRows);
   }
   // What waits goes first; the selects just asked for ride behind it.
   if (StepFailed(SendWaitingAhead()))
      return 0;
   for (int i = 0; i < pOp->nRows; i++)
   {
      int bResult = (bAhead ? EnsureConfigParamAhead : EnsureConfigParam)(pRows[i].pszName, pRows[i].pszValue,
                                                                     pRows[i].bIsVisible, pRows[i].bNeedRestart,
                                                                     pRows[i].bOverwrite);
      if (StepFailed(bResult))
         return 0;
   }
   return 1;
}

/*
 * IsSentAheadOp - the kinds whose statements go through ExecQueryAhead: plain
 * statements whose outcome decides nothing the list sends later.  A CREATE
 * INDEX runs alone (its "already exists" counts as success); config rows
 * read the table first (RunConfigRows sends what waits itself, with their
 * selects behind it), and routines do what they do: both come after what
 * waits.
 */
static int IsSentAheadOp(UpgradeOpKind nKind)
{
   switch (nKind)
   {
      case UOP_EXEC:
      case UOP_BATCH:
      case UOP_CREATE_TABLE:
      case UOP_EVENTS:
      case UOP_TOOLS:
      case UOP_TOOL_COLUMNS:
      case UOP_OIDS:
         return 1;
      default:
         return 0;
   }
}

static int RunOneOp(const UpgradeOp *pOp)
{
   switch (pOp->nKind)
   {
      case UOP_EXEC:
         return ExecQueryAhead(pOp->pszText);
      case UOP_BATCH:
         return RunSqlBatchAhead(pOp->pszText);
      case UOP_CREATE_TABLE:
         return CreateTableSqlAhead(pOp->pszText);
      case UOP_CREATE_INDEX:
         return ExecCreateIndex(pOp->pszText);
      case UOP_CONFIG:
         return RunConfigRows(pOp);
      case UOP_EVENTS:
      case UOP_TOOLS:
      case UOP_TOOL_COLUMNS:
      case UOP_OIDS:
         return RunRowTable(pOp);
      case UOP_ROUTINE:
         return pOp->pfnRoutine();
   }
   return 0;
}

int StepFailed(int bSuccess)
{
   return !bSuccess && !g_bIgnoreSqlErrors;
}

int RunUpgradeOps(const UpgradeOp *pOps, int nOps)
{
   for (int i = 0; i < nOps; i++)
   {
      /* Operations count from 1 for the journal; 0 is the step's
         code before its list. */
      SetJournalOperation(i + 1);
      if (JournalSkipsOperation(i + 1))
         continue;
      // The statements of the plain operations wait to go ahead and go
      // together; whatever else comes sends them first, so that a failure
      // among them ends the list where it would have ended one by one.
      if (!IsSentAheadOp(pOps[i].nKind) && pOps[i].nKind != UOP_CONFIG && StepFailed(SendWaitingAhead()))
         return 0;
      if (StepFailed(RunOneOp(&pOps[i])))
         return 0;
   }
   /* What follows the list (FinishUpgradeStep) counts as one operation more. */
   SetJournalOperation(nOps + 1);
   return 1;
}

int SetFormatVersion(int nVersion)
{
   char szQuery[256];
   if (!FormatSql(szQuery, sizeof(szQuery),
                  "UPDATE config SET var_value='%d' WHERE var_name='DBFormatVersion'", nVersion))
      return 0;
   return ExecQueryAhead(szQuery);
}

int FinishUpgradeStep(int nNewVersion)
{
   /* The journal's row goes with the new version, even under -X; what
      waits to go ahead goes before it. */
   if (StepJournalIsStored() && StepFailed(SendWaitingAhead()))
      return 0;
   if (!FinishStepJournal())
      return 0;
   if (StepFailed(SetFormatVersion(nNewVersion)))
      return 0;
   return 1;
}
