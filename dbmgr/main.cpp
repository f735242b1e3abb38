/*
 * main.cpp - start-up and dispatch: banner, options, command check,
 * configuration, driver, connection, syntax detection, the one command,
 * shutdown.  Every phase either hands on or ends the run with its exit
 * status (0 once a command routine ran, 1 to 6 for the start-up failures,
 * 7 when another vldbmgr run holds the database, 8 for a server that takes
 * no writes: a hot standby).
 */
#include "vldbmgr.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Size of the configuration file path buffer. */
#define CONFIG_PATH_SIZE 260

/* Size of the syntax name buffer. */
#define SYNTAX_NAME_SIZE 16

/* The batch command: the command file's status is shown by the file's run itself. */
static void RunBatchCommand(const char *pszFile)
{
   RunCommandFile(pszFile);
}

/*
 * The commands, in the order of the usage text: the one table that the
 * usage text, the command check and the dispatch read.  Every command takes
 * the database's one-writer lock; all but init first learn the database's
 * SQL syntax from its config table.
 */
typedef struct CommandEntry
{
   const char *pszName;                     /* command word */
   const char *pszArgument;                 /* "<file>": the command needs the word after it; NULL: none */
   const char *pszHelp;                     /* its line of the usage text */
   int bNeedsSyntax;                        /* DBSyntax is read (and must be known) before it runs */
   void (*pfnRun)(void);                    /* the command routine, or NULL ... */
   void (*pfnRunOnFile)(const char *);      /* ... this one, given the argument */
} CommandEntry;

static const CommandEntry s_commands[] =
{
   { "batch",   "<file>", "Run SQL batch file",             1, NULL,              RunBatchCommand },
   { "check",   NULL,     "Check database for errors",      1, RunCheckCommand,   NULL },
   { "init",    "<file>", "Initialize database",            0, NULL,              RunInitCommand },
   { "reindex", NULL,     "Reindex database",               1, RunReindexCommand, NULL },
   { "unlock",  NULL,     "Forced database unlock",         1, RunUnlockCommand,  NULL },
   { "upgrade", NULL,     "Upgrade database to new version", 1, RunUpgradeCommand, NULL },
};

#define COMMAND_COUNT ((int)(sizeof(s_commands) / sizeof(s_commands[0])))

/* Width of the command column of the usage text ("batch <file>"). */
#define USAGE_COMMAND_WIDTH 12

static const char *const s_pszOptionsUsage =
   "Valid options are:\n"
   "   -c <config>  : Use alternate configuration file. Default is C:\\velmord.conf\n"
   "   -f           : Force repair - do not ask for confirmation.\n"
   "   -h           : Display help and exit.\n"
   "   -I           : MySQL only - specify TYPE=InnoDB for new tables.\n"
   "   -M           : MySQL only - specify TYPE=MyISAM for new tables.\n"
   "   -t           : Enable trace moded (show executed SQL queries).\n"
   "   -v           : Display version and exit.\n"
   "   -X           : Ignore SQL errors when upgrading (USE WITH CARE!!!)\n"
   "\n";

/* PrintUsage - the usage text of -h: the commands of the table, then the options. */
static void PrintUsage(void)
{
   ConsoleWrite("Usage: vldbmgr [<options>] <command>\n"
                "Valid commands are:\n");
   for (int i = 0; i < COMMAND_COUNT; i++)
   {
      char szWord[32];
      snprintf(szWord, sizeof(szWord), "%s%s%s", s_commands[i].pszName, s_commands[i].pszArgument != NULL ? " " : "",
               s_commands[i].pszArgument != NULL ? s_commands[i].pszArgument : "");
      ConsolePrintf("   %-*s : %s\n", USAGE_COMMAND_WIDTH, szWord, s_commands[i].pszHelp);
   }
   ConsoleWrite(s_pszOptionsUsage);
}

/* Syntax names as stored in DBSyntax, indexed by SqlDialect. */
static const char *const s_pszSyntaxNames[DIALECT_COUNT] = { "MYSQL", "PGSQL", "MSSQL", "ORACLE", "SQLITE" };

/* FindCommand - the table entry of a command word, or NULL. */
static const CommandEntry *FindCommand(const char *pszWord)
{
   for (int i = 0; i < COMMAND_COUNT; i++)
      if (strcmp(pszWord, s_commands[i].pszName) == 0)
         return &s_commands[i];
   return NULL;
}

/* Reads the configuration file path from the registry, if the key is there. */
static void ReadRegistryConfigPath(char *pszPath)
{
   HREGKEY hKey = RegistryOpenKey("Software\\Velmor\\Server");
   if (hKey == NULL)
      return;
   // A value that does not fit leaves the preset path in place.
   RegistryQueryString(hKey, "ConfigFile", pszPath, CONFIG_PATH_SIZE);
   RegistryCloseKey(hKey);
}

/* Size of the texts that describe this run and the holder of the lock. */
#define LOCK_OWNER_SIZE 256

/*
 * IsConfigFileGuarded - a configuration file that holds the database
 * password guards it: nobody else may change the file (whoever can,
 * chooses where the password is sent), which refuses the file, and nobody
 * else should read it, which gets a warning.  True when the run may go on.
 */
static int IsConfigFileGuarded(const char *pszPath)
{
   struct stat st;
   if (g_szDbPassword[0] == 0 || stat(pszPath, &st) != 0)
      return 1;
   unsigned int nMode = (unsigned int)(st.st_mode & 07777);
   if ((st.st_mode & S_IWOTH) != 0)
   {
      ConsoleErrorPrintf("Configuration file %s holds the database password and anybody may change it "
                         "(mode %04o): refused; make it writable by its owner only (chmod 600)\n",
                         pszPath, nMode);
      return 0;
   }
   if ((st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH)) != 0)
      ConsoleErrorPrintf("WARNING: configuration file %s holds the database password and others may read it "
                         "(mode %04o); chmod 600 it\n", pszPath, nMode);
   return 1;
}

/*
 * CancelOnInterrupt - run in the handler of an interrupt that ends the tool:
 * the server stops the statement at once, and rolls back the open
 * transaction as the session ends, so that the next run finds no session
 * of this one still holding the lock.
 */
static void CancelOnInterrupt(void)
{
   DBCancel(g_hDatabase);
}

/*
 * DescribeWait - for the console's report at a terminal: the line about a
 * lock that another session holds and the tool's statement waits for.
 */
static int DescribeWait(char *pszText, size_t nSize)
{
   char szWhat[480];
   if (!DBDescribeWait(g_hDatabase, szWhat, sizeof(szWhat)))
      return 0;
   snprintf(pszText, nSize, "Waiting for %s", szWhat);
   return 1;
}

/*
 * IsVldbmgrRunning - the process nPid of this host runs and is a vldbmgr
 * (a number that a later process took over does not count).
 */
static int IsVldbmgrRunning(int nPid)
{
   if (nPid <= 0 || (kill((pid_t)nPid, 0) != 0 && errno == ESRCH))
      return 0;
   char szPath[64], szName[64] = "";
   snprintf(szPath, sizeof(szPath), "/proc/%d/comm", nPid);
   FILE *pFile = fopen(szPath, "r");
   if (pFile == NULL)
      return 1;   /* cannot tell: count it as running */
   if (fgets(szName, sizeof(szName), pFile) == NULL)
      szName[0] = 0;
   fclose(pFile);
   return strncmp(szName, "vldbmgr", 7) == 0;
}

/*
 * NoteEndedHolder - when the holder of the lock is a run on this host whose
 * process has ended, say so: its session lives on in the server only until
 * the statement it left there ends (or an administrator ends the session).
 */
static void NoteEndedHolder(const char *pszHolder, const char *pszHost)
{
   const char *p = strstr(pszHolder, ", process ");
   int nPid = 0;
   char szHolderHost[128] = "";
   if (p == NULL || sscanf(p, ", process %d on host %127[^,]", &nPid, szHolderHost) != 2 ||
       strcmp(szHolderHost, pszHost) != 0 || IsVldbmgrRunning(nPid))
      return;
   ConsolePrintf("Process %d of that run has ended: the server ends its session once the statement it left\n"
                 "running there is over.\n", nPid);
}

/*
 * Takes the one-writer lock of the database for the whole run, so that no
 * second vldbmgr works on it at the same time; the lock dies with the
 * connection, so a run that crashed leaves nothing behind.  Returns 0 when
 * the run may go on, or the exit status 7 after saying who holds the lock,
 * or why it cannot be taken on this path (then nothing has been changed).
 * An engine that offers no lock gets a warning and the run goes on.
 */
static int LockDatabaseForRun(const char *pszCommand)
{
   char szHost[128] = "";
   if (gethostname(szHost, sizeof(szHost)) != 0)
      szHost[0] = 0;
   szHost[sizeof(szHost) - 1] = 0;
   char szOwner[LOCK_OWNER_SIZE];
   snprintf(szOwner, sizeof(szOwner), "vldbmgr %s, process %d on host %s", pszCommand, (int)getpid(), szHost);

   char szHolder[DBDRV_MAX_ERROR_TEXT];   /* the holder, or why no lock can be taken */
   int nResult = DBLockSession(g_hDatabase, szOwner, szHolder, sizeof(szHolder));
   if (nResult == DB_LOCK_TAKEN)
      return 0;
   if (nResult == DB_LOCK_NONE)
   {
      ConsoleErrorPrintf("WARNING: no session lock could be taken (%s); make sure that no other vldbmgr works on "
                         "this database now\n", szHolder);
      return 0;
   }
   if (nResult == DB_LOCK_FAILED)
   {
      ConsoleWrite("Unable to make sure that no other vldbmgr works on this database: ");
      ConsoleWriteText(szHolder);
      ConsoleWrite("\nNothing was changed.\n");
      return 7;
   }
   if (szHolder[0] != 0)
   {
      ConsoleWrite("Database is in use by another vldbmgr run (");
      ConsoleWriteText(szHolder);
      ConsoleWrite(")\n");
      NoteEndedHolder(szHolder, szHost);
   }
   else
   {
      ConsoleWrite("Database is in use by another vldbmgr run\n");
   }
   return 7;
}

/*
 * Learns the SQL syntax of the database.  Returns 0 when it is known, or the
 * exit status (5, 6) after printing the reason.
 */
static int DetectSyntax(void)
{
   char szSyntax[SYNTAX_NAME_SIZE];
   char szError[SQL_ERROR_TEXT_SIZE];
   int nProbe = ProbeConfigValueEx("SELECT var_value FROM config WHERE var_name='DBSyntax'", szSyntax,
                                   sizeof(szSyntax), szError);
   if (nProbe < 0)
   {
      // The probe shows no SQL error, but the operator learns the cause (a
      // mistyped SQLite path, a database without the config table).
      ConsoleErrorPrintf("Cannot read the config table: %s\n", szError);
      ConsolePrintf("Unable to determine database syntax\n");
      return 5;
   }
   if (nProbe == 0)
      strcpy(szSyntax, "UNKNOWN");

   for (int i = 0; i < DIALECT_COUNT; i++)
   {
      if (strcmp(szSyntax, s_pszSyntaxNames[i]) == 0)
      {
         g_nDbSyntax = (SqlDialect)i;
         return 0;
      }
   }
   ConsolePrintf("Unknown database syntax ");
   ConsoleWriteVisible(szSyntax);
   ConsolePrintf("\n");
   return 6;
}

/*
 * ScanCommandLine - the option scan and the command check: sets the option
 * flags, copies a -c path into pszConfigFile (CONFIG_PATH_SIZE bytes), and
 * prints the usage text and the command-line messages.  Returns 0 when a
 * command is to run (*ppCommand is its table entry, and *ppszArgument the
 * word after it, or NULL), else the exit status, 1.
 */
static int ScanCommandLine(int argc, char *argv[], char *pszConfigFile, const CommandEntry **ppCommand,
                           const char **ppszArgument)
{
   int bStop = 0;
   int ch;
   opterr = 1;
   // The scanner reports a bad option on standard error: what is on its way
   // to standard output (the banner, a usage text) goes out first.
   for (;;)
   {
      ConsoleFlush();
      ch = getopt(argc, argv, "c:fhIMtvX");
      if (ch == -1)
         break;
      switch (ch)
      {
         case 'c':
            strncpy(pszConfigFile, optarg, CONFIG_PATH_SIZE - 1);
            pszConfigFile[CONFIG_PATH_SIZE - 1] = 0;
            break;
         case 'f':
            g_bForceRepair = 1;
            break;
         case 'h':
            PrintUsage();
            bStop = 1;
            break;
         case 'I':
            // Current servers take only ENGINE=; TYPE= is long gone.
            g_pszMySqlTableType = " ENGINE=InnoDB";
            break;
         case 'M':
            g_pszMySqlTableType = " ENGINE=MyISAM";
            break;
         case 't':
            g_bTraceQueries = 1;
            break;
         case 'v':
            bStop = 1;
            break;
         case 'X':
            g_bIgnoreSqlErrors = 1;
            break;
         case '?':
            bStop = 1;
            break;
         default:
            break;
      }
   }
   if (bStop)
      return 1;

   if (optind == argc)
   {
      ConsolePrintf("Command missing. Type vldbmgr -h for command line syntax.\n");
      return 1;
   }

   const char *pszCommand = argv[optind];
   const CommandEntry *pCommand = FindCommand(pszCommand);
   if (pCommand == NULL)
   {
      ConsolePrintf("Invalid command \"");
      ConsoleWriteVisible(pszCommand);
      ConsolePrintf("\". Type vldbmgr -h for command line syntax.\n");
      return 1;
   }

   if (pCommand->pszArgument != NULL && argc - optind < 2)
   {
      ConsolePrintf("Required command argument missing\n");
      return 1;
   }
   *ppCommand = pCommand;
   *ppszArgument = argc - optind >= 2 ? argv[optind + 1] : NULL;
   return 0;
}

int main(int argc, char *argv[])
{
   ConsoleInit();
   ConsoleOnInterrupt(CancelOnInterrupt);
   ConsolePrintf("Velmor Database Manager Version 0.2.23-rc2\n\n");

   char szConfigFile[CONFIG_PATH_SIZE] = "C:\\velmord.conf";
   ReadRegistryConfigPath(szConfigFile);

   const CommandEntry *pCommand = NULL;
   const char *pszArgument = NULL;
   int nStatus = ScanCommandLine(argc, argv, szConfigFile, &pCommand, &pszArgument);
   if (nStatus != 0)
      return nStatus;

   /* The configuration holds the database password: from here on the
      process leaves no core file and cannot be read by others. */
   ProcessKeepSecrets();
   ConsoleFlush();
   if (VlLoadConfig(szConfigFile, "", g_cfgTemplate, 1) != 0)
   {
      ConsolePrintf("Error loading configuration file\n");
      return 2;
   }
   if (!IsConfigFileGuarded(szConfigFile))
   {
      WipeSecret(g_szDbPassword, sizeof(g_szDbPassword));
      ConsolePrintf("Error loading configuration file\n");
      return 2;
   }
   /* A key the file left out holds the library's default, which yields
      to a service or data source that DBDrvParams names. */
   g_nDbDefaults = (VlConfigValueLoaded(g_szDbServer) ? 0 : DB_DEFAULT_SERVER) |
                   (VlConfigValueLoaded(g_szDbName) ? 0 : DB_DEFAULT_NAME) |
                   (VlConfigValueLoaded(g_szDbLogin) ? 0 : DB_DEFAULT_LOGIN);

   ConsoleFlush();
   if (!DBInit(0, 0, 0, NULL))
   {
      ConsolePrintf("Unable to load and initialize database driver \"%s\"\n", g_szDbDriver);
      return 3;
   }

   ConsoleFlush();
   BeginSecretWork();
   char szConnectError[DBDRV_MAX_ERROR_TEXT];
   g_hDatabase = DBConnectEx(szConnectError);
   if (g_hDatabase == NULL)
   {
      ConsoleErrorPrintf("Database driver \"%s\": %s\n", DBDriverName(), szConnectError);
      WipeSecret(g_szDbPassword, sizeof(g_szDbPassword));
      EndSecretWork();
      ConsolePrintf("Unable to connect to database %s@%s as %s\n", g_szDbName, g_szDbServer, g_szDbLogin);
      DBUnloadDriver();
      return 4;
   }

   // A standby replays what its primary writes and takes no writes of its own.
   if (DBServerIsStandby(g_hDatabase))
   {
      ConsoleWrite("Database server is read-only (a hot standby): run vldbmgr against the primary server\n");
      nStatus = 8;
   }
   else
      nStatus = LockDatabaseForRun(pCommand->pszName);   // may open a connection of its own
   /* The password is needed for nothing else: no copy of it stays. */
   WipeSecret(g_szDbPassword, sizeof(g_szDbPassword));
   EndSecretWork();
   if (nStatus != 0)
   {
      ConsoleFlush();
      DBDisconnect(g_hDatabase);
      DBUnloadDriver();
      return nStatus;
   }

   // From here on a statement that waits for another session's lock is
   // reported at a terminal.
   ConsoleOnWait(DescribeWait);
   if (pCommand->bNeedsSyntax)
   {
      nStatus = DetectSyntax();
      if (nStatus != 0)
      {
         ConsoleOnWait(NULL);
         DBDisconnect(g_hDatabase);
         DBUnloadDriver();
         return nStatus;
      }
   }
   if (pCommand->pfnRunOnFile != NULL)
      pCommand->pfnRunOnFile(pszArgument);
   else
      pCommand->pfnRun();

   ConsoleOnWait(NULL);
   ConsoleFlush();
   DBDisconnect(g_hDatabase);
   DBUnloadDriver();
   return 0;
}
