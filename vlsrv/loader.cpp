/*
 * loader.cpp - the database access library's driver loader and the
 * connection settings it exports.
 *
 * A driver is a shared module "<name>.ddr".  The module is looked up in the
 * folder that VLDBMGR_DRIVER_DIR names, then beside the executable, then in
 * the installed driver folder.  Only one driver is loaded at a time, as the
 * tools that use the library need no more.
 */
#include "internal.h"
#include <platform.h>

#include <dirent.h>
#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#ifndef VL_DRIVER_DIR
#define VL_DRIVER_DIR "/usr/local/lib/velmor"
#endif
#ifndef VL_DRIVER_RELDIR
#define VL_DRIVER_RELDIR "../lib/velmor"
#endif

char g_szDbDriver[DB_DRIVER_SIZE] = "sqlite";
char g_szDbDrvParams[DB_DRVPARAMS_SIZE] = "";
char g_szDbServer[DB_SERVER_SIZE] = "localhost";
char g_szDbLogin[DB_LOGIN_SIZE] = "velmor";
char g_szDbPassword[DB_PASSWORD_SIZE] = "";
char g_szDbName[DB_NAME_SIZE] = "velmor.db";
unsigned int g_nDbDefaults = 0;

namespace vlsrv {

const VlDbDriver *g_pDriver = nullptr;
std::string g_driverName;
bool g_bSendAhead = true;
bool g_bConnectAbandoned = false;

}  // namespace vlsrv

using namespace vlsrv;

namespace {

void *g_pModule = nullptr;               // the loaded driver's module handle

const char *const kDriverSuffix = ".ddr";

/* "/usr/lib/velmor/SQLite.ddr" -> "sqlite"; "" -> "sqlite". */
std::string NormaliseDriverName(const char *pszName)
{
   std::string name(pszName);
   size_t slash = name.find_last_of("/\\");
   if (slash != std::string::npos)
      name = name.substr(slash + 1);
   size_t nSuffix = strlen(kDriverSuffix);
   if (name.size() > nSuffix && strcasecmp(name.c_str() + name.size() - nSuffix, kDriverSuffix) == 0)
      name.resize(name.size() - nSuffix);
   for (char &c : name)
      if (c >= 'A' && c <= 'Z')
         c = (char)(c - 'A' + 'a');
   if (name.empty())
      name = "sqlite";
   return name;
}

std::vector<std::string> DriverDirectories()
{
   std::vector<std::string> dirs;
   const char *pszEnv = getenv("VLDBMGR_DRIVER_DIR");
   if (pszEnv != nullptr && *pszEnv != 0)
      dirs.push_back(pszEnv);
   char szExe[PATH_MAX];
   ssize_t n = readlink("/proc/self/exe", szExe, sizeof(szExe) - 1);
   if (n > 0)
   {
      szExe[n] = 0;
      std::string exe(szExe);
      size_t slash = exe.find_last_of('/');
      if (slash != std::string::npos)
      {
         std::string dir = exe.substr(0, slash);
         dirs.push_back(dir);
         dirs.push_back(dir + "/" VL_DRIVER_RELDIR);
      }
   }
   dirs.push_back(VL_DRIVER_DIR);
   return dirs;
}

bool ValidName(const std::string &name)
{
   for (char c : name)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
         return false;
   return true;
}

std::string KnownDrivers(const std::vector<std::string> &dirs)
{
   std::set<std::string> names;
   for (const std::string &dir : dirs)
   {
      DIR *d = opendir(dir.c_str());
      if (d == nullptr)
         continue;
      while (struct dirent *e = readdir(d))
      {
         std::string file(e->d_name);
         size_t nSuffix = strlen(kDriverSuffix);
         if (file.size() > nSuffix && file.compare(file.size() - nSuffix, nSuffix, kDriverSuffix) == 0)
            names.insert(file.substr(0, file.size() - nSuffix));
      }
      closedir(d);
   }
   std::string list;
   for (const std::string &name : names)
      list += (list.empty() ? "" : ", ") + name;
   return list.empty() ? std::string("none") : list;
}

/* The first operation a driver must have and lacks, or nullptr; a name too. */
const char *MissingEntry(const VlDbDriver *pDriver)
{
   if (pDriver->pszName == nullptr || *pDriver->pszName == 0)
      return "pszName";
   if (pDriver->pfnConnect == nullptr)
      return "pfnConnect";
   if (pDriver->pfnDisconnect == nullptr)
      return "pfnDisconnect";
   if (pDriver->pfnQuery == nullptr)
      return "pfnQuery";
   if (pDriver->pfnSelect == nullptr)
      return "pfnSelect";
   if (pDriver->pfnBegin == nullptr)
      return "pfnBegin";
   if (pDriver->pfnCommit == nullptr)
      return "pfnCommit";
   if (pDriver->pfnRollback == nullptr)
      return "pfnRollback";
   if (pDriver->pfnQuoteString == nullptr)
      return "pfnQuoteString";
   return nullptr;
}

}  // namespace

extern "C" int DBInit(int, int, int, DB_EVENT_HANDLER)
{
   if (g_pDriver != nullptr)
      return 1;

   std::string name = NormaliseDriverName(g_szDbDriver);
   std::vector<std::string> dirs = DriverDirectories();
   if (!ValidName(name))
   {
      ConsoleErrorPrintf("Database driver \"%s\": invalid driver name; known drivers: %s\n",
                  g_szDbDriver, KnownDrivers(dirs).c_str());
      return 0;
   }

   for (const std::string &dir : dirs)
   {
      std::string path = dir + "/" + name + kDriverSuffix;
      struct stat st;
      if (stat(path.c_str(), &st) != 0)
         continue;
      void *pModule = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (pModule == nullptr)
      {
         ConsoleErrorPrintf("Database driver \"%s\": cannot load %s: %s\n", name.c_str(), path.c_str(), dlerror());
         return 0;
      }
      VlDbDriverEntryFn pfnEntry = (VlDbDriverEntryFn)dlsym(pModule, VL_DRIVER_ENTRY_SYMBOL);
      const VlDbDriver *pDriver = pfnEntry != nullptr ? pfnEntry() : nullptr;
      if (pDriver == nullptr || pDriver->nApiVersion != VL_DRIVER_API_VERSION)
      {
         ConsoleErrorPrintf("Database driver \"%s\": %s is not a driver module of this version\n",
                     name.c_str(), path.c_str());
         dlclose(pModule);
         return 0;
      }
      const char *pszMissing = MissingEntry(pDriver);
      if (pszMissing != nullptr)
      {
         ConsoleErrorPrintf("Database driver \"%s\": %s lacks the operation %s\n", name.c_str(), path.c_str(),
                            pszMissing);
         dlclose(pModule);
         return 0;
      }
      g_pDriver = pDriver;
      g_pModule = pModule;
      g_driverName = pDriver->pszName;
      const char *pszAhead = getenv("VLDBMGR_SEND_AHEAD");
      g_bSendAhead = pszAhead == nullptr || strcmp(pszAhead, "0") != 0;
      ResetFaultPlan();
      return 1;
   }

   ConsoleErrorPrintf("Database driver \"%s\": unknown driver; known drivers: %s\n", name.c_str(),
               KnownDrivers(dirs).c_str());
   return 0;
}

extern "C" void DBUnloadDriver(void)
{
#ifndef VL_SANITIZE_BUILD
   // A connect given up may still run inside the module: it stays mapped.
   if (g_pModule != nullptr && !g_bConnectAbandoned)
      dlclose(g_pModule);
#endif
   // Under the sanitizers the module stays mapped, so that what the
   // engines' client libraries leave allocated at exit is reported with
   // their names (and suppressed by name), not as an unknown module.
   g_pModule = nullptr;
   g_pDriver = nullptr;
   g_driverName.clear();
}
