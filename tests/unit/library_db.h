/*
 * library_db.h - what the unit tests of the database library share: the
 * library connected to a test database as the tool connects it, from the
 * database's configuration file.
 */
#ifndef VLDBMGR_TEST_LIBRARY_DB_H
#define VLDBMGR_TEST_LIBRARY_DB_H

#include <stdlib.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <vlsrv.h>

#include "harness.h"

namespace ut {

/* The connection settings of the library, with its defaults. */
struct LibrarySetting
{
   const char *key;
   char *buffer;
   size_t size;
   const char *byDefault;
};

inline const LibrarySetting *LibrarySettings()
{
   static const LibrarySetting settings[] = {
      { "DBDriver", g_szDbDriver, sizeof(g_szDbDriver), "sqlite" },
      { "DBDrvParams", g_szDbDrvParams, sizeof(g_szDbDrvParams), "" },
      { "DBServer", g_szDbServer, sizeof(g_szDbServer), "localhost" },
      { "DBLogin", g_szDbLogin, sizeof(g_szDbLogin), "velmor" },
      { "DBPassword", g_szDbPassword, sizeof(g_szDbPassword), "" },
      { "DBName", g_szDbName, sizeof(g_szDbName), "velmor.db" },
      { nullptr, nullptr, 0, nullptr },
   };
   return settings;
}

/* Every setting back to the library's default. */
inline void ResetLibrarySettings()
{
   for (const LibrarySetting *s = LibrarySettings(); s->key != nullptr; s++)
      strcpy(s->buffer, s->byDefault);
}

/*
 * Loads the driver of the test database (from the built tool's folder) and
 * connects with the "Key = Value" settings of its configuration file, the
 * others at their defaults.  Returns the handle, or nullptr after a test
 * failure.
 */
inline db_handle_t ConnectLibrary(const vt::TestDb &db)
{
   setenv("VLDBMGR_DRIVER_DIR", vt::ToolPath().substr(0, vt::ToolPath().rfind('/')).c_str(), 1);
   ResetLibrarySettings();
   std::istringstream lines(vt::ReadFile(db.config));
   for (std::string line; std::getline(lines, line);)
   {
      size_t eq = line.find(" = ");
      for (const LibrarySetting *s = LibrarySettings(); s->key != nullptr && eq != std::string::npos; s++)
      {
         if (line.compare(0, eq, s->key) != 0)
            continue;
         std::string value = line.substr(eq + 3);
         if (value.size() >= s->size)
         {
            ADD_FAILURE() << s->key << " does not fit the library's setting: " << value;
            return nullptr;
         }
         strcpy(s->buffer, value.c_str());
      }
   }
   if (DBInit(0, 0, 0, nullptr) == 0)
   {
      ADD_FAILURE() << "cannot load the driver \"" << g_szDbDriver << "\"";
      return nullptr;
   }
   db_handle_t h = DBConnect();
   if (h == nullptr)
   {
      ADD_FAILURE() << "cannot connect to " << db.name;
      DBUnloadDriver();
   }
   return h;
}

/* Disconnects, unloads the driver and puts the settings back to their
   defaults, so that no test inherits another's. */
inline void DisconnectLibrary(db_handle_t h)
{
   if (h != nullptr)
   {
      DBDisconnect(h);
      DBUnloadDriver();
   }
   ResetLibrarySettings();
}

/* The engines with a driver of their own; ODBC sends nothing ahead and
   goes as SQLite does. */
inline std::vector<vt::Engine> NativeEngines()
{
   std::vector<vt::Engine> out;
   for (vt::Engine e : vt::TestEngines())
      if (e != vt::Engine::ODBC)
         out.push_back(e);
   return out;
}

}  // namespace ut

#endif
