/*
 * trusted_connections_test.cpp - connections an operator can trust: TLS that was asked for
 * is there or the connection fails, a certificate is checked when asked
 * whatever the yes/no word, a word the driver does not understand is
 * refused before anything is sent, and under TLS whose far end is not
 * verified no password goes out in clear.  Against the test MariaDB server
 * (TLS with a certificate for 127.0.0.1 from a test authority) directly
 * and through a relay that takes TLS away (faultproxy.h), and against
 * PostgreSQL through that relay.  And a server that accepts a connection
 * and never answers: every driver gives up within its limit.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>

#include <regex>
#include <string>
#include <vector>

#include "check_testdb.h"
#include "engines.h"
#include "faultproxy.h"
#include "harness.h"

namespace {

/* The database's configuration with DBDrvParams replaced by words (and the
   port given, a relay's, or the server's own). */
vt::TestDb WithParams(const vt::TestDb &db, const std::string &words, int port = 0)
{
   vt::TestDb changed = db;
   std::string text = vt::ReadFile(db.config);
   std::string portWord = "port=" + std::to_string(port != 0 ? port : vt::ServerPort(db));
   text = std::regex_replace(text, std::regex("DBDrvParams = [^\n]*"), "DBDrvParams = " + portWord + " " + words);
   changed.config = vt::WriteFile(db.dir + "/tls.conf", text);
   return changed;
}

const char *Env(const char *name)
{
   const char *value = getenv(name);
   return value != nullptr ? value : "";
}

/* The command that shows a connection works: unlock on an unlocked database. */
const std::string kUnlocked = std::string(vt::kBanner) + "Database is not locked\n";

bool HasMySqlTls()
{
   return vt::EngineAvailable(vt::Engine::MySQL) && *Env("VLT_TLS_CA") != 0;
}

TEST(MySqlTls, VerifiedWhateverTheYesWord)
{
   if (!HasMySqlTls())
      GTEST_SKIP() << "no MariaDB test server with TLS";
   vt::TestDb db = ct::MaintDb(vt::Engine::MySQL);
   const std::string ca = std::string(" ssl_ca=") + Env("VLT_TLS_CA");
   const std::string other = std::string(" ssl_ca=") + Env("VLT_TLS_OTHER_CA");
   struct Case
   {
      std::string words;
      bool bConnects;
   } cases[] = {
      { "ssl=1 ssl_verify=1" + ca, true },
      { "ssl=yes" + ca, true },
      { "ssl_verify=on" + ca, true },
      // A certificate from an authority that did not sign the server's.
      { "ssl=1 ssl_verify=1" + other, false },
      { "ssl=1 ssl_verify=yes" + other, false },
      { "ssl=1 ssl_verify=TRUE" + other, false },
      { "ssl=1 ssl_verify=on" + other, false },
      { "ssl_verify=On" + other, false },
      // Not verified (no authority named): TLS all the same.
      { "ssl=1 ssl_verify=off", true },
      { "ssl=true ssl_verify=no", true },
      { "ssl=ON", true },
   };
   for (const Case &c : cases)
   {
      vt::RunResult r = vt::Run(WithParams(db, c.words), { "unlock" });
      if (c.bConnects)
      {
         EXPECT_EQ(r.out, kUnlocked) << c.words << "\n" << r.err;
         EXPECT_EQ(r.status, 0) << c.words;
      }
      else
      {
         EXPECT_EQ(r.status, 4) << c.words << "\n" << r.out;
         EXPECT_NE(r.err.find("certificate"), std::string::npos) << c.words << "\n" << r.err;
      }
   }
}

/* Words the driver does not understand are refused before connecting, and
   the refusal never repeats a value (it may be a password typed there). */
TEST(MySqlTls, UnknownWordsRefusedWithoutTheirValues)
{
   if (!HasMySqlTls())
      GTEST_SKIP() << "no MariaDB test server";
   vt::TestDb db = ct::MaintDb(vt::Engine::MySQL);
   for (const char *words : { "ssl=required", "ssl=2", "tls=maybe", "ssl_verify=full", "password=Sec;ret",
                              "Secret" })
   {
      vt::RunResult r = vt::Run(WithParams(db, words), { "unlock" });
      EXPECT_EQ(r.status, 4) << words;
      EXPECT_NE(r.err.find("invalid DBDrvParams entry"), std::string::npos) << words << "\n" << r.err;
      EXPECT_EQ(r.err.find("Sec"), std::string::npos) << words << "\n" << r.err;
      EXPECT_EQ(r.err.find("required"), std::string::npos) << words << "\n" << r.err;
   }
}

/* A relay that takes TLS away: asked for, the connection fails; not asked
   for, it works in plain text (the relay passes everything else). */
TEST(MySqlTls, StrippedTlsFailsToConnect)
{
   if (!HasMySqlTls())
      GTEST_SKIP() << "no MariaDB test server with TLS";
   vt::TestDb db = ct::MaintDb(vt::Engine::MySQL);
   vt::FaultProxy relay(vt::ServerPort(db));
   relay.StripTls();
   vt::RunResult r = vt::Run(WithParams(db, "", relay.Port()), { "unlock" });
   EXPECT_EQ(r.out, kUnlocked) << r.err;
   for (const std::string &words : { std::string("ssl=1"), std::string("ssl=1 ssl_verify=1 ssl_ca=") + Env("VLT_TLS_CA") })
   {
      r = vt::Run(WithParams(db, words, relay.Port()), { "unlock" });
      EXPECT_EQ(r.status, 4) << words << "\n" << r.out;
      EXPECT_NE(r.out.find("Unable to connect to database "), std::string::npos) << words << "\n" << r.out;
      EXPECT_TRUE(r.err.find("SSL") != std::string::npos || r.err.find("TLS") != std::string::npos)
         << words << "\n" << r.err;
   }
}

/* A far end that asks for the password in clear gets it only under TLS
   whose certificate was verified: under unverified TLS the connection
   fails before the password goes out. */
TEST(MySqlTls, NoClearTextPasswordToAnUnverifiedPeer)
{
   if (!HasMySqlTls())
      GTEST_SKIP() << "no MariaDB test server with TLS";
   vt::TestDb db = ct::MaintDb(vt::Engine::MySQL);
   vt::FaultProxy relay(vt::ServerPort(db));
   relay.AskClearTextAuth();
   vt::RunResult r = vt::Run(WithParams(db, "ssl=1", relay.Port()), { "unlock" });
   EXPECT_EQ(r.status, 4) << r.out << r.err;
   EXPECT_NE(r.err.find("mysql_clear_password"), std::string::npos) << r.err;
   r = vt::Run(WithParams(db, std::string("ssl=1 ssl_verify=1 ssl_ca=") + Env("VLT_TLS_CA"), relay.Port()),
               { "unlock" });
   EXPECT_EQ(r.out, kUnlocked) << r.err;
}

/* PostgreSQL: libpq's own words; sslmode=require through a relay that
   answers "no TLS" fails to connect. */
TEST(PgTls, StrippedTlsFailsToConnectUnderSslmodeRequire)
{
   if (!vt::EngineAvailable(vt::Engine::PgSQL))
      GTEST_SKIP() << "no PostgreSQL test server";
   vt::TestDb db = ct::MaintDb(vt::Engine::PgSQL);
   vt::FaultProxy relay(vt::ServerPort(db));
   relay.StripTls();
   vt::RunResult r = vt::Run(WithParams(db, "sslmode=prefer", relay.Port()), { "unlock" });
   EXPECT_EQ(r.out, kUnlocked) << r.err;
   r = vt::Run(WithParams(db, "sslmode=require", relay.Port()), { "unlock" });
   EXPECT_EQ(r.status, 4) << r.out;
   EXPECT_NE(r.err.find("SSL"), std::string::npos) << r.err;
}

/* A server that accepts and never answers: PostgreSQL and MariaDB give up
   at their connect_timeout, ODBC (whose drivers may ignore the login
   timeout) at the library's limit; each says where it was connecting. */
TEST(ConnectLimit, ServerThatNeverAnswers)
{
   for (vt::Engine e : vt::TestEngines())
   {
      if (e == vt::Engine::SQLite)
         continue;
      vt::TestDb db = ct::MaintDb(e);
      vt::FaultProxy silent(vt::ServerPort(db));
      silent.Stall();
      vt::TestDb relayed = db;
      relayed.config = vt::ConfigThroughPort(db, silent.Port());
      std::vector<std::string> env;
      if (e == vt::Engine::ODBC)
         env.push_back("VLDBMGR_CONNECT_LIMIT=2");
      else
         relayed = WithParams(db, "connect_timeout=2", silent.Port());
      vt::RunOptions options;
      options.env = env;
      options.timeoutSec = 30;
      auto start = std::chrono::steady_clock::now();
      vt::RunResult r = vt::RunTool({ "-c", relayed.config, "unlock" }, options);
      double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      EXPECT_EQ(r.status, 4) << vt::EngineName(e) << "\n" << r.out << r.err;
      EXPECT_LT(seconds, 10.0) << vt::EngineName(e);
      if (e == vt::Engine::ODBC)
      {
         EXPECT_NE(r.err.find("no answer within 2 s while connecting to "), std::string::npos) << r.err;
      }
   }
}

}  // namespace

