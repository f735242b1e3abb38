/*
 * console.cpp - the shape of the tool's talk with the operator: the trace
 * of a statement, the single-key Y/N question, and the stage line of the
 * check command with its coloured verdict.
 */
#include "vldbmgr.h"

#include <stdlib.h>
#include <string.h>

/* Size of the stage title: more than the stage line's column of 68 characters. */
#define STAGE_TITLE_SIZE 256

/* Title of the current check stage; empty before the first stage. */
static char s_szStageTitle[STAGE_TITLE_SIZE];

/* Check counters as they stood when the stage line was last printed. */
static int g_nStageFoundBase = 0;
static int g_nStageFixedBase = 0;
/* Failed selects as they stood when the stage began. */
static int g_nStageFailedBase = 0;

/* Verdict texts and colours, indexed by StageVerdict. */
static const struct
{
   const char *pszText;    /* six characters wide */
   int nColor;             /* console attribute */
} s_verdicts[] =
{
   { "PASSED", CONSOLE_LIGHT_GREEN },
   { "FIXED ", CONSOLE_YELLOW },
   { "ERROR ", CONSOLE_LIGHT_RED },
};

void ShowTrace(const char *pszQuery)
{
   ConsoleSetColor(CONSOLE_WHITE);
   ConsoleWrite(">>> ");
   ConsoleSetColor(CONSOLE_LIGHT_GREEN);
   ConsoleWriteText(pszQuery);
   ConsoleWrite("\n");
   ConsoleSetColor(CONSOLE_GREY);
}

int AskYesNo(void)
{
   SendWaitingBeforeQuestion();
   if (g_bForceRepair)
   {
      ConsoleWrite("Y\n");
      return 1;
   }
   // The question is still on its way to the screen: only a key pressed
   // once it is there may answer it, never one typed ahead.
   ConsoleDiscardKeys();
   for (;;)
   {
      int nKey = ConsoleReadKey();
      // No terminal, or it reached its end: the safe answer, never a wait.
      if (nKey < 0 || nKey == 'n' || nKey == 'N')
      {
         ConsoleWrite("N\n");
         return 0;
      }
      if (nKey == 'y' || nKey == 'Y')
      {
         ConsoleWrite("Y\n");
         return 1;
      }
   }
}

void BeginCheckStage(const char *pszTitle)
{
   if (pszTitle != NULL)
   {
      size_t nTitle = Utf8CutLength(pszTitle, sizeof(s_szStageTitle) - 1);
      memcpy(s_szStageTitle, pszTitle, nTitle);
      s_szStageTitle[nTitle] = 0;
   }
   ConsoleSetColor(CONSOLE_WHITE);
   ConsoleWrite("*");
   ConsoleSetColor(CONSOLE_GREY);
   ConsolePrintf(" %-68s", s_szStageTitle);
   g_nStageFoundBase = g_nErrorsFound;
   g_nStageFixedBase = g_nErrorsFixed;
   if (pszTitle != NULL)
      g_nStageFailedBase = g_nFailedSelects;
   ConsoleProgressCount(0, 0);
}

void EndCheckStage(void)
{
   ConsoleProgressCount(0, 0);
   StageVerdict nVerdict = STAGE_PASSED;
   int nNew = g_nErrorsFound - g_nStageFoundBase;
   // A stage that could not read all it checks has not shown the tables
   // sound: never "PASSED" (nor "FIXED ") after a failed select.
   int bReadFailed = g_nFailedSelects != g_nStageFailedBase;
   if (nNew > 0 || bReadFailed)
   {
      int nFixed = g_nErrorsFixed - g_nStageFixedBase;
      nVerdict = (nFixed == nNew && !bReadFailed) ? STAGE_FIXED : STAGE_ERROR;
      // The questions, or the failure display, were written over the stage
      // line: the verdict goes on a fresh copy.
      BeginCheckStage(NULL);
   }
   ConsoleSetColor(CONSOLE_WHITE);
   ConsoleWrite("[");
   ConsoleSetColor(s_verdicts[nVerdict].nColor);
   ConsoleWrite(s_verdicts[nVerdict].pszText);
   ConsoleSetColor(CONSOLE_WHITE);
   ConsoleWrite("]");
   ConsoleSetColor(CONSOLE_GREY);
   ConsoleWrite("\n");
}
