/*
 * engines_connect_test.cpp - connecting to the server engines: every way a
 * connection can fail gives status 4 and the one message naming database,
 * server and login, and the password appears nowhere; the odbc driver
 * reaches a data source by its name as well as by a connection string, and
 * the others a server by its local socket.
 * Runs on each server engine whose environment is set.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

std::vector<vt::Engine> ServerEngines()
{
   std::vector<vt::Engine> out;
   for (vt::Engine e : vt::TestEngines())
      if (e != vt::Engine::SQLite)
         out.push_back(e);
   return out;
}

/* A configuration text as key/value pairs, in file order. */
typedef std::vector<std::pair<std::string, std::string>> Keys;

Keys ParseConfig(const std::string &text)
{
   Keys keys;
   std::stringstream ss(text);
   std::string line;
   while (std::getline(ss, line))
   {
      size_t eq = line.find(" = ");
      if (eq != std::string::npos)
         keys.push_back({ line.substr(0, eq), line.substr(eq + 3) });
   }
   return keys;
}

/* A key's value; an absent key reads as the library's default. */
std::string Get(const Keys &keys, const std::string &key)
{
   for (const auto &kv : keys)
      if (kv.first == key)
         return kv.second;
   return key == "DBServer" ? "localhost" : "";
}

/* The keys with one value replaced (or added). */
Keys With(Keys keys, const std::string &key, const std::string &value)
{
   for (auto &kv : keys)
      if (kv.first == key)
      {
         kv.second = value;
         return keys;
      }
   keys.push_back({ key, value });
   return keys;
}

std::string Text(const Keys &keys)
{
   std::string out;
   for (const auto &kv : keys)
      out += kv.first + " = " + kv.second + "\n";
   return out;
}

/* The driver parameters with the server's port replaced by another text
   ("1": one nobody listens on). */
std::string WithPort(vt::Engine e, const std::string &params, const std::string &port = "1")
{
   if (e != vt::Engine::ODBC)
      return "port=" + port;
   size_t at = params.find(";Port=");
   size_t end = params.find(';', at + 1);
   return params.substr(0, at) + ";Port=" + port + (end == std::string::npos ? "" : params.substr(end));
}

/* The server a failed connect names: DBServer, or without it what the
   connection really went to (an ODBC connection string's server). */
std::string ShownServer(vt::Engine e, const Keys &keys)
{
   std::string params = Get(keys, "DBDrvParams");
   size_t at = params.find(";Server=");
   if (e != vt::Engine::ODBC || Get(keys, "DBServer") != "localhost" || at == std::string::npos)
      return Get(keys, "DBServer");
   return params.substr(at + 8, params.find(';', at + 1) - at - 8);
}

struct EngineConnectTest : ::testing::TestWithParam<vt::Engine>
{
};

TEST_P(EngineConnectTest, FailuresGiveStatus4AndNeverThePassword)
{
   vt::Engine e = GetParam();
   vt::TestDb db = vt::NewDb(e);
   Keys good = ParseConfig(vt::ReadFile(db.config));
   std::string realPassword = Get(good, "DBPassword");
   ASSERT_FALSE(realPassword.empty());
   const std::string wrong = "Wr0ng-S3cret-Pa55";

   struct
   {
      const char *what;
      Keys keys;
   } cases[] = {
      { "wrong password", With(good, "DBPassword", wrong) },
      { "closed port", With(good, "DBDrvParams", WithPort(e, Get(good, "DBDrvParams"))) },
      // The client library refuses the value, which must not be repeated.
      { "password typed as the port", With(good, "DBDrvParams", WithPort(e, Get(good, "DBDrvParams"), wrong)) },
      { "unknown database", With(good, "DBName", "vlt_no_such_database") },
      { "unknown login", With(With(good, "DBLogin", "vlt_nobody"), "DBPassword", wrong) },
   };
   for (const auto &c : cases)
   {
      std::string config = vt::WriteFile(db.dir + "/bad.conf", Text(c.keys));
      for (const char *command : { "check", "init" })
      {
         std::vector<std::string> args = { "-c", config, command };
         if (std::string(command) == "init")
            args.push_back(vt::ShippedSchema(e));
         vt::RunResult r = vt::RunTool(args);
         EXPECT_EQ(r.out, std::string(vt::kBanner) + "Unable to connect to database " + Get(c.keys, "DBName") + "@" +
                             ShownServer(e, c.keys) + " as " + Get(c.keys, "DBLogin") + "\n")
            << c.what;
         EXPECT_EQ(r.status, 4) << c.what;
         // The engine's reason goes to standard error, for the operator.
         EXPECT_FALSE(r.err.empty()) << c.what;
         for (const std::string &secret : { wrong, realPassword })
         {
            EXPECT_EQ(r.out.find(secret), std::string::npos) << c.what;
            EXPECT_EQ(r.err.find(secret), std::string::npos) << c.what << ": " << r.err;
         }
      }
   }

   // The good settings do connect (so the failures above were the cases'):
   // the empty database then has no syntax to tell.
   vt::RunResult r = vt::Run(db, { "unlock" });
   EXPECT_EQ(r.out, std::string(vt::kBanner) + "Unable to determine database syntax\n") << r.err;
   EXPECT_EQ(r.status, 5);
}

// DBServer may name the server's local socket instead of a host: the
// socket's folder for PostgreSQL, the socket itself for MySQL.
struct EngineSocketTest : ::testing::TestWithParam<vt::Engine>
{
};

TEST_P(EngineSocketTest, ServerGivenAsLocalSocket)
{
   vt::Engine e = GetParam();
   const char *socket = getenv(e == vt::Engine::MySQL ? "VLT_MYSQL_SOCKET" : "VLT_PGSQL_SOCKET_DIR");
   if (socket == nullptr || *socket == 0)
      GTEST_SKIP() << "no local socket given for " << vt::EngineName(e);
   vt::TestDb db = vt::InitDb(e);
   Keys keys = With(ParseConfig(vt::ReadFile(db.config)), "DBServer", socket);
   std::string config = vt::WriteFile(db.dir + "/socket.conf", Text(keys));
   vt::RunResult r = vt::RunTool({ "-c", config, "unlock" });
   EXPECT_EQ(r.out, std::string(vt::kBanner) + "Database is not locked\n") << r.err;
   EXPECT_EQ(r.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, EngineConnectTest, ::testing::ValuesIn(ServerEngines()),
                         [](const ::testing::TestParamInfo<vt::Engine> &info) {
                            return std::string(vt::EngineName(info.param));
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(EngineConnectTest);

std::vector<vt::Engine> SocketEngines()
{
   std::vector<vt::Engine> out;
   for (vt::Engine e : ServerEngines())
      if (e != vt::Engine::ODBC)
         out.push_back(e);
   return out;
}

INSTANTIATE_TEST_SUITE_P(Engines, EngineSocketTest, ::testing::ValuesIn(SocketEngines()),
                         [](const ::testing::TestParamInfo<vt::Engine> &info) {
                            return std::string(vt::EngineName(info.param));
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(EngineSocketTest);

struct OdbcDsnTest : ::testing::TestWithParam<vt::Engine>
{
};

// An operator's usual set-up: a data source in odbc.ini, named in DBServer,
// with login and password in the server's configuration.
TEST_P(OdbcDsnTest, DataSourceByName)
{
   vt::TestDb db = vt::InitDb(vt::Engine::ODBC);
   Keys keys = ParseConfig(vt::ReadFile(db.config));
   // "Driver=...;Server=...;Port=...;Protocol=..." becomes the DSN's body.
   std::string params = Get(keys, "DBDrvParams"), ini = "[vlt_test_dsn]\n";
   std::stringstream ss(params);
   std::string item;
   while (std::getline(ss, item, ';'))
      // In odbc.ini the PostgreSQL driver calls the host "Servername".
      ini += (item.rfind("Server=", 0) == 0 ? "Servername=" + item.substr(7) : item) + "\n";
   ini += "Database = " + db.name + "\n";
   std::string odbcIni = vt::WriteFile(db.dir + "/odbc.ini", ini);
   vt::RunOptions opt;
   opt.env = { "ODBCINI=" + odbcIni };

   Keys dsn = With(With(With(keys, "DBDrvParams", ""), "DBServer", "vlt_test_dsn"), "DBName", "");
   std::string config = vt::WriteFile(db.dir + "/dsn.conf", Text(dsn));
   vt::RunResult r = vt::RunTool({ "-c", config, "unlock" }, opt);
   EXPECT_EQ(r.out, std::string(vt::kBanner) + "Database is not locked\n") << r.err;
   EXPECT_EQ(r.status, 0);

   // A data source that does not exist.
   config = vt::WriteFile(db.dir + "/nodsn.conf", Text(With(dsn, "DBServer", "vlt_no_such_dsn")));
   r = vt::RunTool({ "-c", config, "unlock" }, opt);
   EXPECT_EQ(r.out, std::string(vt::kBanner) + "Unable to connect to database @vlt_no_such_dsn as " +
                       Get(keys, "DBLogin") + "\n");
   EXPECT_EQ(r.status, 4);
   EXPECT_EQ(r.err.find(Get(keys, "DBPassword")), std::string::npos) << r.err;
}

// The PostgreSQL ODBC driver's communication log holds every statement and
// the password, in a file anyone may read.  A data source with the log on
// (CommLog=1, left from a debugging session, say) does not turn it on for
// the tool's connections; the driver notes no more than each connection's
// close, as its section in odbcinst.ini (Debian's: CommLog=1) asks.
TEST_P(OdbcDsnTest, DriverCommunicationLogStaysOff)
{
   const char *pszDriver = getenv("VLT_ODBC_DRIVER");
   std::string library = pszDriver != nullptr ? pszDriver : "";
   if (library.find('/') == std::string::npos)
      GTEST_SKIP() << "VLT_ODBC_DRIVER names an installed driver, not its library";
   vt::TestDb db = vt::InitDb(vt::Engine::ODBC);
   Keys keys = ParseConfig(vt::ReadFile(db.config));
   std::string logDir = db.dir + "/odbclog";
   ASSERT_EQ(mkdir(logDir.c_str(), 0755), 0);
   // The driver's section as Debian writes it, with the log in a folder of the test's own.
   vt::WriteFile(db.dir + "/odbcinst.ini",
                 "[PostgreSQL Unicode]\nDriver=" + library + "\nCommLog=1\nLogdir=" + logDir + "\n");
   // "Driver=...;Server=...;Port=...;Protocol=..." becomes the data source's body.
   std::string ini = "[vlt_log_dsn]\nCommLog=1\nDatabase=" + db.name + "\n", item;
   std::stringstream ss(Get(keys, "DBDrvParams"));
   while (std::getline(ss, item, ';'))
      if (item.rfind("Driver=", 0) == 0)
         ini += "Driver=PostgreSQL Unicode\n";
      else
         ini += (item.rfind("Server=", 0) == 0 ? "Servername=" + item.substr(7) : item) + "\n";
   vt::RunOptions opt;
   opt.env = { "ODBCSYSINI=" + db.dir, "ODBCINI=" + vt::WriteFile(db.dir + "/odbc.ini", ini) };
   Keys dsn = With(With(With(keys, "DBDrvParams", ""), "DBServer", "vlt_log_dsn"), "DBName", "");
   vt::RunResult r = vt::RunTool({ "-c", vt::WriteFile(db.dir + "/dsn.conf", Text(dsn)), "unlock" }, opt);
   EXPECT_EQ(r.out, std::string(vt::kBanner) + "Database is not locked\n") << r.err;
   EXPECT_EQ(r.status, 0);

   std::string log;
   if (DIR *pDir = opendir(logDir.c_str()))
   {
      while (struct dirent *pEntry = readdir(pDir))
         if (pEntry->d_name[0] != '.')
            log += vt::ReadFile(logDir + "/" + pEntry->d_name);
      closedir(pDir);
   }
   EXPECT_EQ(log.find(Get(keys, "DBPassword")), std::string::npos) << log;
   EXPECT_EQ(log.find("DBLockStatus"), std::string::npos) << log;
}

/*
 * The keys the configuration file leaves out (DBServer, DBName, DBLogin)
 * hold only the library's defaults, which yield to what DBDrvParams names:
 * a libpq service (pg_service.conf) or an ODBC data source (odbc.ini) with
 * its own server, database and login, and the same libpq keywords.  A key
 * the file sets wins over all of them.  A failed connect names what was
 * really tried.
 */
TEST(AbsentKeys, YieldToServiceOrDataSource)
{
   std::vector<vt::Engine> engines;
   for (vt::Engine e : vt::TestEngines())
      if (e == vt::Engine::PgSQL || e == vt::Engine::ODBC)
         engines.push_back(e);
   if (engines.empty())
      GTEST_SKIP() << "no PostgreSQL server";
   for (vt::Engine e : engines)
   {
      vt::TestDb db = vt::InitDb(e);
      Keys keys = ParseConfig(vt::ReadFile(db.config));
      const std::string host = getenv("VLT_PGSQL_HOST"), port = getenv("VLT_PGSQL_PORT");
      const std::string user = getenv("VLT_PGSQL_USER");
      // The service or data source "vlt_good" names the test database,
      // "vlt_bad" one that does not exist.
      vt::RunOptions opt;
      std::string place;
      if (e == vt::Engine::PgSQL)
      {
         std::string conf;
         for (const char *name : { "vlt_good", "vlt_bad" })
            conf += std::string("[") + name + "]\nhost=" + host + "\nport=" + port + "\nuser=" + user +
                    "\ndbname=" + (name == std::string("vlt_good") ? db.name : "vlt_no_such_database") + "\n";
         opt.env = { "PGSERVICEFILE=" + vt::WriteFile(db.dir + "/pg_service.conf", conf) };
         place = "service=";
      }
      else
      {
         std::string ini;
         for (const char *name : { "vlt_good", "vlt_bad" })
            ini += std::string("[") + name + "]\nDriver=" + getenv("VLT_ODBC_DRIVER") + "\nServername=" + host +
                   "\nPort=" + port + "\nUsername=" + user +
                   "\nDatabase=" + (name == std::string("vlt_good") ? db.name : "vlt_no_such_database") + "\n";
         opt.env = { "ODBCINI=" + vt::WriteFile(db.dir + "/odbc.ini", ini) };
      }
      // Only the driver, the password and the service or data source.
      Keys bare = { { "DBDriver", vt::EngineName(e) }, { "DBPassword", Get(keys, "DBPassword") } };
      auto Named = [&](const char *name) {
         return e == vt::Engine::PgSQL ? With(bare, "DBDrvParams", place + name) : With(bare, "DBServer", name);
      };
      const std::string unlocked = std::string(vt::kBanner) + "Database is not locked\n";
      struct
      {
         const char *what;
         Keys keys;
         std::string out;
         int status;
      } cases[] = {
         { "the place alone", Named("vlt_good"), unlocked, 0 },
         { "DBName set wins", With(Named("vlt_bad"), "DBName", db.name), unlocked, 0 },
         { "DBLogin set wins", With(Named("vlt_good"), "DBLogin", "vlt_nobody"),
           std::string(vt::kBanner) + "Unable to connect to database " + db.name + "@" +
              (e == vt::Engine::PgSQL ? host : "vlt_good") + " as vlt_nobody\n",
           4 },
         { "what was tried", Named("vlt_bad"),
           std::string(vt::kBanner) + "Unable to connect to database vlt_no_such_database@" +
              (e == vt::Engine::PgSQL ? host : "vlt_bad") + " as " + user + "\n",
           4 },
      };
      for (const auto &c : cases)
      {
         std::string config = vt::WriteFile(db.dir + "/place.conf", Text(c.keys));
         vt::RunResult r = vt::RunTool({ "-c", config, "unlock" }, opt);
         EXPECT_EQ(r.out, c.out) << vt::EngineName(e) << ", " << c.what << "\n" << r.err;
         EXPECT_EQ(r.status, c.status) << vt::EngineName(e) << ", " << c.what;
      }
      if (e != vt::Engine::PgSQL)
         continue;
      // libpq's own keywords in DBDrvParams likewise, with nothing else set.
      Keys words = With(bare, "DBDrvParams", "host=" + host + " port=" + port + " user=" + user + " dbname=" + db.name);
      vt::RunResult r = vt::RunTool({ "-c", vt::WriteFile(db.dir + "/words.conf", Text(words)), "unlock" });
      EXPECT_EQ(r.out, unlocked) << r.err;
   }
}

std::vector<vt::Engine> OdbcEngine()
{
   std::vector<vt::Engine> out;
   for (vt::Engine e : vt::TestEngines())
      if (e == vt::Engine::ODBC)
         out.push_back(e);
   return out;
}

INSTANTIATE_TEST_SUITE_P(Engines, OdbcDsnTest, ::testing::ValuesIn(OdbcEngine()),
                         [](const ::testing::TestParamInfo<vt::Engine> &info) {
                            return std::string(vt::EngineName(info.param));
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(OdbcDsnTest);

}  // namespace
