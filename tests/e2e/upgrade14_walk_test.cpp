/*
 * upgrade14_walk_test.cpp - the whole upgrade from format version 14 to the tool's
 * on SQLite, from the fixture tests/fixtures/v14.sql.
 *
 * On SQLite index names are global, so steps 20 to 21, 23 to 24 and 24 to
 * 25, which reuse idx_item_id and idx_timestamp, cannot create all of them:
 * the failure is shown and the step goes on, as the index of that name is
 * there.  The walks below show that, with and without -X, the prompts of
 * steps 20 and 24 answered both ways, an operator interrupting the walk at
 * step 24 and finishing it, and then what the walk left: the converted
 * rows, and the same tables and columns as a database made by "init" from
 * the shipped schema.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "check_testdb.h"
#include "harness.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

const char *const kQuestion = "Create indexes on existing IDATA tables? (Y/N) ";

vt::TestDb FixtureDb()
{
   return vt::FixtureDb(vt::Engine::SQLite, 14);
}

/* The failed-statement display; on a terminal the statement is yellow. */
std::string Failed(const std::string &error, const std::string &statement, bool bColor = false)
{
   return "SQL query failed (" + error + "):\n" + (bColor ? "<14>" : "") + statement + "\n" +
          (bColor ? "<7>" : "");
}

/*
 * The output of a walk from version `from` to the tool's: banner, the step
 * lines, and after the line of step N whatever extra[N] holds.
 */
std::string WalkOutput(int from, const std::map<int, std::string> &extra)
{
   return std::string(vt::kBanner) + "Upgrading database...\n" + vt::StepLines(from, vt::kToolVersion, extra) +
          "Database upgrade succeeded\n";
}

/* What every walk from 26 on prints, whatever the answers were. */
std::map<int, std::string> CommonExtras()
{
   return {
      { 26, "WARNING: Invalid built-in object ID 7\n"
            "WARNING: object with ID 99 presented in access control tables but cannot be found in data tables\n" },
      { 40, "Generating GUIDs...\n" },
      { 52, "Reindexing database:\n   * idata_10\n   * idata_11\n   * idata_12\n" },
      { 64, "WARNING: Due to limitations of SQLite requested operation cannot be completed\n"
            "You system will still be limited to use SNMP commonity strings not longer than 32 characters.\n" },
   };
}

std::string IndexesOf(const vt::TestDb &db, const std::string &table)
{
   std::string names;
   for (const auto &row : vt::Query(db, "SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='" +
                                           table + "' AND name NOT LIKE 'sqlite_%' ORDER BY name"))
      names += (names.empty() ? "" : ",") + row[0];
   return names;
}

/* Tables (per-node data tables aside) and their columns with declared types. */
std::map<std::string, std::map<std::string, std::string>> Catalogue(const vt::TestDb &db)
{
   std::map<std::string, std::map<std::string, std::string>> tables;
   for (const auto &t : vt::Query(db, "SELECT name FROM sqlite_master WHERE type='table' AND "
                                      "name NOT LIKE 'sqlite_%' AND name NOT LIKE 'idata_%'"))
   {
      auto &columns = tables[t[0]];
      for (const auto &c : vt::Query(db, "SELECT name,lower(type) FROM pragma_table_info('" + t[0] + "')"))
         columns[c[0]] = c[1];
   }
   return tables;
}

/* Differences between two catalogues, one line each; empty when they agree. */
std::string CatalogueDiff(const vt::TestDb &upgraded, const vt::TestDb &init)
{
   auto a = Catalogue(upgraded), b = Catalogue(init);
   std::string diff;
   for (const auto &t : a)
      if (b.count(t.first) == 0)
         diff += "table only after upgrade: " + t.first + "\n";
   for (const auto &t : b)
   {
      if (a.count(t.first) == 0)
      {
         diff += "table only after init: " + t.first + "\n";
         continue;
      }
      for (const auto &c : a[t.first])
         if (t.second.count(c.first) == 0)
            diff += "column only after upgrade: " + t.first + "." + c.first + "\n";
      for (const auto &c : t.second)
      {
         auto it = a[t.first].find(c.first);
         if (it == a[t.first].end())
            diff += "column only after init: " + t.first + "." + c.first + "\n";
         else if (it->second != c.second)
            diff += "type of " + t.first + "." + c.first + ": " + it->second + " after upgrade, " + c.second +
                    " after init\n";
      }
   }
   return diff;
}

/*
 * What the walk from 14 makes of the fixture's rows, on any engine.
 */
void ExpectConvertedFixture(const vt::TestDb &db)
{
   // Six flag columns became one mask: 0x01|0x02|0x08, then 2 and -1 set 0x04 and 0x10.
   EXPECT_EQ(vt::Query(db, "SELECT id,node_flags FROM nodes ORDER BY id"),
             (Rows{ { "10", "11" }, { "11", "20" }, { "12", "0" } }));

   // Object properties: from the first object table holding the object (10
   // is a node, not the template of that id), templates and roots status 5,
   // the roots from config (1 with its quote intact and its image, 2 without
   // image row, 3 with no rows at all); 7 and 99 got none.
   EXPECT_EQ(vt::Query(db, "SELECT object_id,name,status,is_deleted,image_id,inherit_access_rights,comments,"
                           "status_calc_alg,status_translation,status_thresholds FROM object_properties ORDER BY object_id"),
             (Rows{ { "1", "Bob#27s Network", "5", "0", "1", "1", "#00", "0", "01020304", "503C2814" },
                    { "2", "All Services Here", "5", "0", "0", "0", "#00", "0", "01020304", "503C2814" },
                    { "3", "Templates", "5", "0", "0", "1", "#00", "0", "01020304", "503C2814" },
                    { "10", "router#2D1", "0", "0", "3", "1", "#00", "0", "01020304", "503C2814" },
                    { "11", "server-1", "1", "0", "4", "0", "#00", "0", "01020304", "503C2814" },
                    { "12", "old-node", "0", "1", "4", "1", "#00", "0", "01020304", "503C2814" },
                    { "20", "eth0", "0", "0", "5", "1", "#00", "0", "01020304", "503C2814" },
                    { "30", "10.0.0.0/24", "2", "0", "6", "1", "#00", "0", "01020304", "503C2814" },
                    { "40", "Linux servers", "5", "0", "7", "0", "#00", "0", "01020304", "503C2814" },
                    { "50", "Office", "3", "0", "8", "1", "#00", "0", "01020304", "503C2814" } }));
   EXPECT_EQ(vt::QueryValue(db, "SELECT count(*) FROM config WHERE var_name LIKE '%Root%'"), "0");

   // Alarms: is_ack became alarm_state, severity and time went into two columns each.
   EXPECT_EQ(vt::Query(db, "SELECT alarm_state,original_severity,current_severity,creation_time,last_change_time,"
                           "repeat_count,term_by,ack_by,hd_state,hd_ref,source_event_code,source_event_id,"
                           "timeout,timeout_event FROM alarms ORDER BY creation_time"),
             (Rows{ { "0", "3", "3", "1100000001", "1100000001", "1", "0", "0", "0", "#00", "4000", "0", "0", "43" },
                    { "2", "4", "4", "1100000002", "1100000002", "1", "2", "2", "0", "#00", "28", "0", "0", "43" } }));
   EXPECT_EQ(vt::QueryValue(db, "SELECT count(*) FROM alarm_notes"), "0");

   // Every policy row survived the rebuild of step 17 to 18.
   EXPECT_EQ(vt::Query(db, "SELECT rule_id,event_code FROM policy_event_list ORDER BY rule_id,event_code"),
             (Rows{ { "1", "-2147483647" }, { "1", "17" }, { "1", "4000" }, { "2", "1" }, { "2", "999" } }));

   // Users and groups: access moved, and every row has a GUID of its own.
   EXPECT_EQ(vt::Query(db, "SELECT id,system_access,grace_logins,auth_method FROM users ORDER BY id"),
             (Rows{ { "0", "65535", "5", "0" }, { "1", "0", "5", "0" }, { "2", "17", "5", "0" } }));
   EXPECT_EQ(vt::Query(db, "SELECT id,system_access FROM user_groups ORDER BY id"),
             (Rows{ { "-2147483648", "1" }, { "1", "65535" } }));
   std::set<std::string> guids;
   const std::regex guidForm("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
   for (const auto &row : vt::Query(db, "SELECT guid FROM users UNION ALL SELECT guid FROM user_groups"))
   {
      EXPECT_EQ(row[0].size(), 36u) << row[0];
      EXPECT_TRUE(std::regex_match(row[0], guidForm)) << row[0];
      guids.insert(row[0]);
   }
   EXPECT_EQ(guids.size(), 5u);

   // The event templates moved to event_cfg; 4000 took the rewritten description.
   for (const char *dropped : { "events", "access_options", "locks", "new_nodes" })
      EXPECT_FALSE(vt::TryExec(db, std::string("SELECT count(*) FROM ") + dropped + ";\n")) << dropped;
   EXPECT_EQ(vt::QueryValue(db, "SELECT description FROM event_cfg WHERE event_code=4000"),
             "Generated when threshold value reached for specific data collection item.#0D#0A   1) Parameter name#0D#0A   "
             "2) Item description#0D#0A   3) Threshold value#0D#0A   4) Actual value#0D#0A   5) Data collection item "
             "ID#0D#0A   6) Instance");
   EXPECT_EQ(vt::QueryValue(db, "SELECT description FROM event_cfg WHERE event_code=5000"), "kept");
   // 4003 was inserted before that rewrite and took it too.
   EXPECT_EQ(vt::QueryValue(db, "SELECT description FROM event_cfg WHERE event_code=4003"),
             vt::QueryValue(db, "SELECT description FROM event_cfg WHERE event_code=4000"));
   // An existing row keeps its value: the fixture's 90 days, not the default 60 of step 33 to 34.
   EXPECT_EQ(vt::ConfigValue(db, "SyslogRetentionTime"), "90");
   EXPECT_EQ(vt::ConfigValue(db, "StatusCalculationAlgorithm"), "1");
   EXPECT_EQ(vt::ConfigValue(db, "IDataIndexCreationCommand_0"), "CREATE INDEX idx_item_id ON idata_%d(item_id)");

}

TEST(Upgrade14Walk, ForcedWithIgnoreErrorsConvertsEverything)
{
   vt::TestDb db = FixtureDb();
   long before = (long)time(nullptr);
   vt::RunResult r = vt::Run(db, { "-X", "-f", "upgrade" });
   long after = (long)time(nullptr);

   auto extra = CommonExtras();
   // Step 20 to 21: thresholds took idx_item_id a moment before.
   extra[20] = std::string(kQuestion) + "Y\n" +
               "Creating indexes for table \"idata_10\"...\n" +
               Failed("index idx_item_id already exists", "CREATE INDEX idx_item_id ON idata_10(item_id)") +
               "Creating indexes for table \"idata_11\"...\n" +
               Failed("index idx_item_id already exists", "CREATE INDEX idx_item_id ON idata_11(item_id)");
   extra[23] = Failed("index idx_item_id already exists", "CREATE INDEX idx_item_id ON raw_dci_values(item_id)");
   // Step 24 to 25: the first data table gets idx_timestamp, the second cannot.
   extra[24] = std::string(kQuestion) + "Y\n" + "Creating indexes for table \"idata_10\"...\n" +
               "Creating indexes for table \"idata_11\"...\n" +
               Failed("index idx_timestamp already exists", "CREATE INDEX idx_timestamp ON idata_11(idata_timestamp)");
   EXPECT_EQ(r.out, WalkOutput(14, extra));
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(vt::ConfigValue(db, "DBFormatVersion"), vt::ToolVersion());

   EXPECT_EQ(IndexesOf(db, "idata_10"), "idx_idata_10_timestamp_id,idx_timestamp");
   EXPECT_EQ(IndexesOf(db, "idata_11"), "idx_idata_11_timestamp_id");
   for (const auto &row : vt::Query(db, "SELECT last_modified FROM object_properties"))
   {
      EXPECT_GE(std::stol(row[0]), before);
      EXPECT_LE(std::stol(row[0]), after);
   }
   ExpectConvertedFixture(db);

   // The same tables with the same columns as a database made by init.
   vt::TestDb init = vt::InitDb(vt::Engine::SQLite);
   EXPECT_EQ(CatalogueDiff(db, init), "");

   // The check finds only what the fixture was built to hold: node 11 with
   // an address and no subnet, and a policy row naming event 999.
   r = vt::Run(db, { "check" });
   EXPECT_EQ(r.out, std::string(vt::kBanner) + "Checking database:\n" + ct::Stage(ct::kNodes) +
                       "\rUnlinked node object 11 (\"server-1\"). Delete? (Y/N) N\n" + ct::Error(ct::kNodes) +
                       ct::Passed(ct::kInterfaces) + ct::Passed(ct::kServices) + ct::Passed(ct::kClusters) +
                       ct::Passed(ct::kProperties) + ct::Stage(ct::kPolicy) +
                       "\rInvalid event ID 0x000003E7 used. Correct? (Y/N) N\n" + ct::Error(ct::kPolicy) +
                       "2 errors was found, 0 errors was corrected\nDatabase still contain errors\n"
                       "Database check completed\n");
}

TEST(Upgrade14Walk, InterruptedAtStep24ThenFinished)
{
   vt::TestDb db = FixtureDb();
   vt::RunOptions terminal;
   terminal.bPty = true;

   // "N" at step 20; Ctrl-C at the question of step 24 ends the process
   // inside that step's transaction, so the database stays at 24.
   terminal.keys = "N\x03";
   vt::RunResult r = vt::Run(db, { "upgrade" }, terminal);
   std::string out =
      std::string(vt::kBanner) + "Upgrading database...\n" +
      vt::StepLines(14, 25,
                    { { 20, std::string(kQuestion) + "N\n" },
                      { 23, Failed("index idx_item_id already exists",
                                   "CREATE INDEX idx_item_id ON raw_dci_values(item_id)", true) } });
   EXPECT_EQ(vt::ShowColors(r.out), out + kQuestion);
   EXPECT_EQ(r.status, 128 + SIGINT);
   EXPECT_EQ(vt::ConfigValue(db, "DBFormatVersion"), "24");
   EXPECT_EQ(IndexesOf(db, "idata_10"), "");
   EXPECT_EQ(vt::QueryValue(db, "SELECT count(*) FROM raw_dci_values"), "2");

   // From 24, "Y" (after keys that are no answer): the second data table
   // cannot take idx_timestamp, which the first one has, and the walk ends.
   terminal.keys = "q\rY";
   r = vt::Run(db, { "upgrade" }, terminal);
   auto extra = CommonExtras();
   extra[24] = std::string(kQuestion) + "Y\nCreating indexes for table \"idata_10\"...\n" +
               "Creating indexes for table \"idata_11\"...\n" +
               Failed("index idx_timestamp already exists", "CREATE INDEX idx_timestamp ON idata_11(idata_timestamp)", true);
   EXPECT_EQ(vt::ShowColors(r.out), WalkOutput(24, extra));
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(vt::ConfigValue(db, "DBFormatVersion"), vt::ToolVersion());
   EXPECT_EQ(IndexesOf(db, "idata_10"), "idx_idata_10_timestamp_id,idx_timestamp");
   EXPECT_EQ(vt::Query(db, "SELECT id,node_flags FROM nodes ORDER BY id"),
             (Rows{ { "10", "11" }, { "11", "20" }, { "12", "0" } }));

   vt::TestDb init = vt::InitDb(vt::Engine::SQLite);
   EXPECT_EQ(CatalogueDiff(db, init), "");
}

TEST(Upgrade14Walk, WithoutIgnoringErrorsReachesTheToolVersion)
{
   // Without a terminal the questions are answered "N"; the index of step
   // 23 to 24 is there under its name already, which is shown, and the
   // walk goes on.  Any other failure still stops it (see FailingIndex).
   vt::TestDb db = FixtureDb();
   vt::RunResult r = vt::Run(db, { "upgrade" });
   auto extra = CommonExtras();
   extra[20] = std::string(kQuestion) + "N\n";
   extra[23] = Failed("index idx_item_id already exists", "CREATE INDEX idx_item_id ON raw_dci_values(item_id)");
   extra[24] = std::string(kQuestion) + "N\n";
   EXPECT_EQ(r.out, WalkOutput(14, extra));
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(vt::ConfigValue(db, "DBFormatVersion"), vt::ToolVersion());
   ExpectConvertedFixture(db);
}

TEST(Upgrade14Walk, FailingIndexStillStopsTheStep)
{
   // An index that cannot be made for another reason (here a table of that
   // name in the way) fails the step as any statement does.
   vt::TestDb db = FixtureDb();
   vt::Exec(db, "CREATE TABLE idx_item_id (x integer);\n");
   vt::RunResult r = vt::Run(db, { "upgrade" });
   std::string out = std::string(vt::kBanner) + "Upgrading database...\n" + vt::StepLines(14, 21);
   EXPECT_EQ(r.out, out + Failed("there is already a table named idx_item_id",
                                 "CREATE INDEX idx_item_id ON thresholds(item_id)") +
                       "Rolling back last stage due to upgrade errors...\nDatabase upgrade failed\n");
   EXPECT_EQ(vt::ConfigValue(db, "DBFormatVersion"), "20");
}

/* Tables (per-node data tables aside) and their column names, on any engine. */
std::map<std::string, std::set<std::string>> ColumnNames(const vt::TestDb &db)
{
   std::string query;
   switch (db.engine)
   {
      case vt::Engine::SQLite:
         query = "SELECT m.name,p.name FROM sqlite_master m, pragma_table_info(m.name) p WHERE m.type='table' "
                 "AND m.name NOT LIKE 'sqlite_%'";
         break;
      case vt::Engine::MySQL:
         query = "SELECT table_name,column_name FROM information_schema.columns WHERE table_schema=database()";
         break;
      default:
         query = "SELECT table_name,column_name FROM information_schema.columns WHERE table_schema=current_schema()";
         break;
   }
   std::map<std::string, std::set<std::string>> tables;
   for (const auto &row : vt::Query(db, query))
      if (row[0].compare(0, 6, "idata_") != 0)
         tables[row[0]].insert(row[1]);
   return tables;
}

class Upgrade14WalkOnEngine : public ::testing::TestWithParam<vt::Engine>
{
};

// The fixture on every engine, with -X -f: the same conversions, and the
// tables and columns of the engine's shipped schema.  (The output, which
// differs by engine in its error texts and row order, is compared whole on
// SQLite above.)
TEST_P(Upgrade14WalkOnEngine, ReachesTheShippedSchema)
{
   vt::TestDb db = vt::FixtureDb(GetParam(), 14);

   vt::RunResult r = vt::Run(db, { "-X", "-f", "upgrade" });
   EXPECT_EQ(vt::CountStepLines(r.out), vt::kToolVersion - 14) << r.out;
   EXPECT_NE(r.out.find("Upgrading from version 26 to 27\nWARNING: Invalid built-in object ID 7\nWARNING: object "
                        "with ID 99 presented in access control tables but cannot be found in data tables\n"),
             std::string::npos)
      << r.out;
   EXPECT_EQ(r.out.substr(r.out.size() - 27), "Database upgrade succeeded\n");
   EXPECT_EQ(vt::ConfigValue(db, "DBFormatVersion"), vt::ToolVersion());
   ExpectConvertedFixture(db);

   vt::TestDb init = vt::InitDb(GetParam());
   EXPECT_EQ(ColumnNames(db), ColumnNames(init));
}

INSTANTIATE_TEST_SUITE_P(Engines, Upgrade14WalkOnEngine, ::testing::ValuesIn(vt::TestEngines()),
                         [](const ::testing::TestParamInfo<vt::Engine> &info) { return vt::EngineName(info.param); });

}  // namespace
