// The upgrade command from format version 48 and 65 to the tool's: the driver's own
// cases, the whole walk from the fixtures, the data the steps convert, and
// what happens when a step fails (with and without -X).
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <set>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using vt::kBanner;
using Rows = std::vector<std::vector<std::string>>;

const char kSqliteWarning[] =
   "WARNING: Due to limitations of SQLite requested operation cannot be completed\n"
   "You system will still be limited to use SNMP commonity strings not longer than 32 characters.\n";

// On MySQL a rebuild that failed puts the old table back under its own
// name and says so.  Takes that line out of *out; true when it was there.
bool TakeTableBack(std::string *out, const std::string &table)
{
   const std::string line = "Table " + table + " is back as it was before this step\n";
   size_t at = out->find(line);
   if (at == std::string::npos)
      return false;
   out->erase(at, line.size());
   return true;
}

bool IsSqlite(const vt::TestDb &db)
{
   return db.engine == vt::Engine::SQLite;
}

// What the walk prints from version `from` up to `to` on a fixture database
// whose syntax is that of its engine: one line per step, the progress of step
// 52 to 53 and the warning of step 64 to 65 on SQLite.
std::string Walk(const vt::TestDb &db, int from, int to = vt::kToolVersion,
                 const std::string &nodes = "   * idata_5\n   * idata_9\n")
{
   return vt::StepLines(from, to, { { 52, "Reindexing database:\n" + nodes },
                                    { 64, IsSqlite(db) ? kSqliteWarning : "" } });
}

std::string Upgraded(const std::string &walk, const char *verdict = "succeeded")
{
   return std::string(kBanner) + "Upgrading database...\n" + walk + "Database upgrade " + verdict + "\n";
}

// True when the select runs, i.e. the table and its columns exist.
bool Selectable(const vt::TestDb &db, const std::string &what)
{
   return vt::TryExec(db, "SELECT " + what + ";\n");
}

// The names of the indexes of a table, in order, separated by ",".
std::string IndexNames(const vt::TestDb &db, const std::string &table)
{
   std::string query;
   if (db.engine == vt::Engine::SQLite)
      query = "SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='" + table + "' ORDER BY name";
   else if (db.engine == vt::Engine::MySQL)
      query = "SELECT DISTINCT index_name FROM information_schema.statistics WHERE table_schema=DATABASE() "
              "AND table_name='" + table + "' ORDER BY index_name";
   else
      query = "SELECT indexname FROM pg_indexes WHERE tablename='" + table + "' ORDER BY indexname";
   std::string names;
   for (const auto &row : vt::Query(db, query))
      names += (names.empty() ? "" : ",") + row[0];
   return names;
}

class Upgrade48 : public ::testing::TestWithParam<vt::Engine>
{
};

INSTANTIATE_TEST_SUITE_P(Engines, Upgrade48, ::testing::ValuesIn(vt::TestEngines()),
                         [](const ::testing::TestParamInfo<vt::Engine> &info) {
                            return std::string(vt::EngineName(info.param));
                         });

TEST_P(Upgrade48, FromVersion48)
{
   vt::TestDb db = vt::FixtureDb(GetParam(), 48);
   vt::RunResult r = vt::Run(db, { "upgrade" });
   EXPECT_EQ(r.out, Upgraded(Walk(db, 48))) << r.err;
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(vt::ConfigValue(db, "DBFormatVersion"), vt::ToolVersion());

   // 48 to 52: new columns with their values, tool changes.
   EXPECT_EQ(vt::Query(db, "SELECT item_id,all_thresholds,resource_id,proxy_node FROM items ORDER BY item_id"),
             (Rows{ { "1", "0", "0", "0" }, { "2", "0", "0", "0" } }));
   EXPECT_EQ(vt::Query(db, "SELECT threshold_id,rearm_event_code,repeat_interval FROM thresholds ORDER BY threshold_id"),
             (Rows{ { "1", "18", "-1" }, { "2", "18", "-1" } }));
   EXPECT_EQ(vt::Query(db, "SELECT tool_id,flags,confirmation_text FROM object_tools WHERE tool_id IN (1,3,4) ORDER BY tool_id"),
             (Rows{ { "1", "10", "Host #25OBJECT_NAME#25 (#25OBJECT_IP_ADDR#25) will be shut down. Are you sure?" },
                    { "3", "0", "#00" },
                    { "4", "10", "Velmor agent on host #25OBJECT_NAME#25 (#25OBJECT_IP_ADDR#25) will be restarted. Are you sure?" } }));
   EXPECT_EQ(vt::Query(db, "SELECT col_number,col_name,col_substr FROM object_tools_table_columns WHERE tool_id=12 ORDER BY col_number"),
             (Rows{ { "0", "IP address", "1" }, { "1", "Name", "5" }, { "2", "Packet size", "4" },
                    { "3", "Last RTT", "2" }, { "4", "Average RTT", "3" } }));
   EXPECT_EQ(vt::QueryValue(db, "SELECT tool_data FROM object_tools WHERE tool_id=16"),
             "Active User Sessions#7FSystem.ActiveUserSessions#7F^\"(.*)\" \"(.*)\" \"(.*)\"");
   EXPECT_EQ(vt::Query(db, "SELECT tool_id FROM object_tools_acl ORDER BY tool_id"),
             (Rows{ { "1" }, { "12" }, { "14" }, { "16" }, { "17" }, { "18" }, { "19" } }));
   EXPECT_EQ(vt::Query(db, "SELECT range_start,range_end FROM event_groups"), (Rows{ { "0", "0" } }));

   // 52 to 53: the template of the syntax replaced the old row.
   EXPECT_EQ(vt::Query(db, "SELECT var_value,is_visible,need_server_restart FROM config WHERE var_name='IDataIndexCreationCommand_1'"),
             (Rows{ { GetParam() == vt::Engine::MySQL
                         ? "CREATE INDEX idx_idata_%d_id_timestamp ON idata_%d(item_id,idata_timestamp)"
                         : "CREATE INDEX idx_idata_%d_timestamp_id ON idata_%d(idata_timestamp,item_id)",
                      "0", "1" } }));

   // 54 to 55: descriptions are gone, clusters are there.
   for (const char *table : { "containers", "nodes", "templates", "zones" })
      EXPECT_FALSE(Selectable(db, std::string("description FROM ") + table)) << table;
   EXPECT_TRUE(Selectable(db, "id,cluster_type FROM clusters"));

   // 61 to 62: the ack key became the key of terminating rules.
   EXPECT_EQ(vt::Query(db, "SELECT rule_id,alarm_key,alarm_timeout,alarm_timeout_event,situation_id,situation_instance FROM event_policy ORDER BY rule_id"),
             (Rows{ { "0", "DC_THRESHOLD_%i", "0", "43", "0", "#00" }, { "1", "DC_THRESHOLD_%i", "0", "43", "0", "#00" } }));
   EXPECT_FALSE(Selectable(db, "alarm_ack_key FROM event_policy"));
   EXPECT_EQ(vt::Query(db, "SELECT event_code FROM event_cfg WHERE event_code>=38 ORDER BY event_code"),
             (Rows{ { "38" }, { "39" }, { "40" }, { "41" }, { "42" }, { "43" }, { "44" }, { "45" }, { "46" },
                    { "47" }, { "48" }, { "49" }, { "50" }, { "51" } }));
   EXPECT_EQ(vt::QueryValue(db, "SELECT count(*) FROM oid_to_type"), "21");

   // config rows: existing ones kept, deleted ones gone, converted ones in days.
   EXPECT_EQ(vt::ConfigValue(db, "MailEncoding"), "utf-8");
   EXPECT_EQ(vt::ConfigValue(db, "EventLogRetentionTime"), "3");
   EXPECT_EQ(vt::ConfigValue(db, "SyslogRetentionTime"), "60");
   EXPECT_EQ(vt::ConfigValue(db, "WindowsConsoleUpgradeURL").find("%version%") != std::string::npos, true);
   EXPECT_EQ(vt::ConfigValue(db, "BeaconHosts"), "#00");
   for (const char *gone : { "EnableAccessControl", "EnableEventAccessControl", "NumberOfEventProcessors",
                             "EventStormThreshold", "RetainCustomInterfaceNames" })
      EXPECT_EQ(vt::QueryValue(db, std::string("SELECT count(*) FROM config WHERE var_name='") + gone + "'"), "0") << gone;

   // 76 to 77 and 80 to 81: rows kept and numbered.
   EXPECT_EQ(vt::Query(db, "SELECT condition_id,sequence_number,dci_id,node_id,dci_func,num_polls FROM cond_dci_map ORDER BY condition_id,sequence_number"),
             (Rows{ { "3", "0", "1", "5", "0", "1" }, { "3", "1", "2", "9", "1", "3" }, { "3", "2", "7", "9", "3", "2" },
                    { "8", "0", "1", "5", "0", "1" }, { "8", "1", "2", "9", "2", "5" } }));
   EXPECT_EQ(vt::Query(db, "SELECT item_id,schedule_id,schedule FROM dci_schedules ORDER BY schedule_id"),
             (Rows{ { "10", "1", "*/5 * * * *" }, { "10", "2", "0 8#2C20 * * 1-5" }, { "12", "3", "30 2 * * *" } }));
   EXPECT_FALSE(Selectable(db, "module_id FROM modules"));
   for (const char *table : { "audit_log", "situations", "snmp_communities", "trusted_nodes", "object_custom_attributes",
                              "web_maps", "config_clob", "address_lists", "lpp_rules", "certificates", "graphs" })
      EXPECT_TRUE(Selectable(db, std::string("* FROM ") + table)) << table;
}

TEST_P(Upgrade48, FromVersion65)
{
   vt::TestDb db = vt::FixtureDb(GetParam(), 65);
   vt::RunResult r = vt::Run(db, { "upgrade" });
   EXPECT_EQ(r.out, Upgraded(Walk(db, 65))) << r.err;
   EXPECT_EQ(vt::ConfigValue(db, "DBFormatVersion"), vt::ToolVersion());

   EXPECT_EQ(vt::Query(db, "SELECT port1,port2 FROM submap_links"), (Rows{ { "#00", "#00" } }));
   EXPECT_EQ(vt::Query(db, "SELECT synthetic_mask,required_polls FROM interfaces ORDER BY id"), (Rows{ { "0", "0" }, { "0", "0" } }));
   EXPECT_EQ(vt::Query(db, "SELECT synthetic_mask FROM subnets"), (Rows{ { "0" } }));
   EXPECT_EQ(vt::Query(db, "SELECT user_tag FROM snmp_trap_cfg"), (Rows{ { "#00" } }));
   EXPECT_EQ(vt::Query(db, "SELECT user_tag FROM event_log"), (Rows{ { "#00" } }));
   EXPECT_EQ(vt::Query(db, "SELECT required_polls,uname FROM nodes ORDER BY id"), (Rows{ { "0", "#00" }, { "0", "#00" } }));
   EXPECT_EQ(vt::Query(db, "SELECT required_polls FROM network_services"), (Rows{ { "0" } }));
   // Step 82 to 83 resets every alarm's timeout.
   EXPECT_EQ(vt::Query(db, "SELECT alarm_id,timeout,timeout_event FROM alarms ORDER BY alarm_id"),
             (Rows{ { "1", "0", "43" }, { "2", "0", "43" } }));

   // A condition id of 0 is numbered like any other; the rows stay as they were.
   EXPECT_EQ(vt::Query(db, "SELECT condition_id,sequence_number,dci_id,node_id,dci_func,num_polls FROM cond_dci_map ORDER BY condition_id,sequence_number"),
             (Rows{ { "0", "0", "3", "5", "1", "2" }, { "0", "1", "4", "9", "0", "1" },
                    { "3", "0", "1", "5", "0", "1" }, { "3", "1", "2", "9", "1", "3" }, { "3", "2", "7", "9", "3", "2" },
                    { "8", "0", "1", "5", "0", "1" }, { "8", "1", "2", "9", "2", "5" } }));
   // Schedule ids run over the whole table; they do not restart per item.
   EXPECT_EQ(vt::Query(db, "SELECT item_id,schedule_id,schedule FROM dci_schedules ORDER BY schedule_id"),
             (Rows{ { "10", "1", "*/5 * * * *" }, { "10", "2", "0 8#2C20 * * 1-5" }, { "12", "3", "30 2 * * *" },
                    { "1", "4", "0 */6 * * *" } }));
   EXPECT_EQ(vt::Query(db, "SELECT list_type,community_id,addr_type,addr1,addr2 FROM address_lists ORDER BY list_type,addr_type"),
             (Rows{ { "1", "0", "0", "10.0.0.0", "255.0.0.0" }, { "1", "0", "1", "192.168.1.1", "192.168.1.20" },
                    { "2", "0", "0", "172.16.0.0", "255.240.0.0" } }));

   // 1.5 days -> 1, 10 days -> 10; an existing CheckTrustedNodes keeps its value.
   EXPECT_EQ(vt::Query(db, "SELECT var_value,is_visible,need_server_restart FROM config WHERE var_name='EventLogRetentionTime'"),
             (Rows{ { "1", "1", "0" } }));
   EXPECT_EQ(vt::ConfigValue(db, "SyslogRetentionTime"), "10");
   EXPECT_EQ(vt::ConfigValue(db, "CheckTrustedNodes"), "0");
   EXPECT_EQ(vt::QueryValue(db, "SELECT count(*) FROM config WHERE var_name IN ('NumberOfEventProcessors','EventStormThreshold','RetainCustomInterfaceNames')"), "0");
   EXPECT_EQ(vt::ConfigValue(db, "EventStormEventsPerSecond"), "100");
}

// Seconds in, days out: truncated, at least 1, a missing row created with 60.
TEST_P(Upgrade48, RetentionTimesBecomeDays)
{
   struct Case
   {
      const char *seconds;   // nullptr: no row
      const char *days;
   };
   const Case pairs[][2] = {
      { { "5184000", "60" }, { "259200", "3" } },
      { { "129600", "1" }, { "86399", "1" } },
      { { "0", "1" }, { "-432000", "1" } },
      { { "ten days", "1" }, { nullptr, "60" } },
   };
   for (const auto &pair : pairs)
   {
      vt::TestDb db = vt::FixtureDb(GetParam(), 65);
      vt::Exec(db, "DELETE FROM config WHERE var_name IN ('EventLogRetentionTime','SyslogRetentionTime');\n");
      if (pair[0].seconds != nullptr)
         vt::SetConfigValue(db, "EventLogRetentionTime", pair[0].seconds);
      if (pair[1].seconds != nullptr)
         vt::SetConfigValue(db, "SyslogRetentionTime", pair[1].seconds);
      vt::RunResult r = vt::Run(db, { "upgrade" });
      EXPECT_EQ(r.out, Upgraded(Walk(db, 65))) << r.err;
      EXPECT_EQ(vt::ConfigValue(db, "EventLogRetentionTime"), pair[0].days) << pair[0].seconds;
      EXPECT_EQ(vt::ConfigValue(db, "SyslogRetentionTime"), pair[1].days)
         << (pair[1].seconds != nullptr ? pair[1].seconds : "no row");
   }
}

// The version read, the lock test and a version without a step.
TEST_P(Upgrade48, DriverStopsBeforeTheWalk)
{
   struct Case
   {
      const char *title;
      std::string version;   // empty: no DBFormatVersion row
      const char *lock;      // nullptr: no DBLockStatus row
      std::string out;       // after "Upgrading database...\n"
   };
   const Case cases[] = {
      { "up to date, lock never read", vt::ToolVersion(), "LOCKED", "Your database format is up to date\n" },
      { "newer than the tool, lock never read", std::to_string(vt::kToolVersion + 1), "LOCKED",
        vt::OtherVersionRefusal(std::to_string(vt::kToolVersion + 1)) },
      { "locked", "65", "LOCKED", "Database is locked\n" },
      { "lower-case unlocked is a lock", "65", "unlocked", "Database is locked\n" },
      { "lock value compared as stored, not decoded", "65", "#55NLOCKED", "Database is locked\n" },
      { "UNLOCKED with a trailing blank", "65", "UNLOCKED ", "Database is locked\n" },
      { "below the oldest step", "13", "UNLOCKED",
        "Unable to find upgrade procedure for version 13\nDatabase upgrade failed\n" },
      { "no version row", "", "UNLOCKED", "Unable to find upgrade procedure for version 0\nDatabase upgrade failed\n" },
      { "version that is not a number", "version 48", nullptr,
        "Unable to find upgrade procedure for version 0\nDatabase upgrade failed\n" },
      { "negative version", "-1", "UNLOCKED", "Unable to find upgrade procedure for version -1\nDatabase upgrade failed\n" },
   };
   for (const auto &c : cases)
   {
      vt::TestDb db = vt::FixtureDb(GetParam(), 65);
      vt::Exec(db, "DELETE FROM config WHERE var_name IN ('DBFormatVersion','DBLockStatus');\n");
      if (!c.version.empty())
         vt::SetConfigValue(db, "DBFormatVersion", c.version);
      if (c.lock != nullptr)
         vt::SetConfigValue(db, "DBLockStatus", c.lock);
      vt::RunResult r = vt::Run(db, { "upgrade" });
      EXPECT_EQ(r.out, std::string(kBanner) + "Upgrading database...\n" + c.out) << c.title << "\n" << r.err;
      EXPECT_EQ(r.status, 0) << c.title;
      EXPECT_EQ(vt::ConfigValue(db, "DBFormatVersion"), c.version) << c.title;
      EXPECT_TRUE(Selectable(db, "module_id FROM modules")) << c.title << ": nothing may be changed";
   }
}

TEST_P(Upgrade48, MissingLockRowCountsAsUnlocked)
{
   vt::TestDb db = vt::FixtureDb(GetParam(), 65);
   vt::Exec(db, "DELETE FROM config WHERE var_name='DBLockStatus';\n");
   vt::RunResult r = vt::Run(db, { "upgrade" });
   EXPECT_EQ(r.out, Upgraded(Walk(db, 65))) << r.err;
   EXPECT_EQ(vt::ConfigValue(db, "DBFormatVersion"), vt::ToolVersion());
}

// A re-insert of step 80 to 81 fails (two equal address rows cannot both go
// under the new primary key): the step is rolled back with both tables and
// all their rows (MySQL, which has committed the rebuild of the schedules,
// puts address_lists back as it was), the version stays at the last
// committed step, the operator removes the duplicate in address_lists, and
// the next run completes.
TEST_P(Upgrade48, FailedStepIsRolledBackAndTheNextRunResumes)
{
   vt::TestDb db = vt::FixtureDb(GetParam(), 65);
   vt::Exec(db, "INSERT INTO address_lists (list_type,addr_type,addr1,addr2) VALUES (1,0,'10.0.0.0','255.0.0.0');\n");
   const std::string dupInsert =
      "INSERT INTO address_lists (list_type,community_id,addr_type,addr1,addr2) VALUES(1,0,0,'10.0.0.0','255.0.0.0')\n";

   vt::RunResult r = vt::Run(db, { "upgrade" });
   const bool mysql = GetParam() == vt::Engine::MySQL;
   std::string out = r.out;
   EXPECT_EQ(TakeTableBack(&out, "address_lists"), mysql) << r.out;
   std::string before = std::string(kBanner) + "Upgrading database...\n" + Walk(db, 65, 81) + "SQL query failed (";
   std::string after = "):\n" + dupInsert + "Rolling back last stage due to upgrade errors...\n" +
                       (mysql ? vt::MySqlPartlyApplied(80) : "") + "Database upgrade failed\n";
   EXPECT_EQ(out.substr(0, before.size()), before) << r.out;
   ASSERT_GE(out.size(), after.size());
   EXPECT_EQ(out.substr(out.size() - after.size()), after) << r.out;
   if (IsSqlite(db))
   {
      EXPECT_EQ(out, before + "UNIQUE constraint failed: address_lists.list_type, address_lists.community_id, "
                              "address_lists.addr_type, address_lists.addr1, address_lists.addr2" + after);
   }
   EXPECT_EQ(vt::ConfigValue(db, "DBFormatVersion"), "80");
   EXPECT_FALSE(Selectable(db, "* FROM object_custom_attributes"));

   if (!mysql)
   {
      // Both rebuilt tables are back as they were, every row included.
      EXPECT_EQ(vt::Query(db, "SELECT item_id,schedule FROM dci_schedules ORDER BY item_id,schedule"),
                (Rows{ { "1", "0 */6 * * *" }, { "10", "*/5 * * * *" }, { "10", "0 8#2C20 * * 1-5" }, { "12", "30 2 * * *" } }));
      EXPECT_FALSE(Selectable(db, "schedule_id FROM dci_schedules"));
   }
   else
   {
      // MySQL committed the rebuild of the schedules; address_lists is
      // back under its own name with its old columns and every row, and
      // neither the set-aside copy nor the part-made new table is left.
      EXPECT_EQ(vt::QueryValue(db, "SELECT count(*) FROM dci_schedules"), "4");
      EXPECT_TRUE(Selectable(db, "schedule_id FROM dci_schedules"));
      EXPECT_FALSE(Selectable(db, "* FROM address_lists_vlold"));
      EXPECT_FALSE(Selectable(db, "* FROM address_lists_vlnew"));
   }
   EXPECT_EQ(vt::QueryValue(db, "SELECT count(*) FROM address_lists"), "4");
   vt::Exec(db, "DELETE FROM address_lists WHERE list_type=1 AND addr_type=0;\n"
                "INSERT INTO address_lists (list_type,addr_type,addr1,addr2,community_id) VALUES (1,0,'10.0.0.0','255.0.0.0',0);\n");
   r = vt::Run(db, { "upgrade" });
   std::string resumed = Walk(db, 80);
   if (mysql)
      resumed.insert(resumed.find('\n') + 1, "Resuming the step where an earlier run stopped\n");
   EXPECT_EQ(r.out, Upgraded(resumed)) << r.err;
   EXPECT_EQ(vt::ConfigValue(db, "DBFormatVersion"), vt::ToolVersion());
   EXPECT_EQ(vt::QueryValue(db, "SELECT count(*) FROM dci_schedules"), "4");
   EXPECT_EQ(vt::Query(db, "SELECT list_type,community_id,addr_type,addr1,addr2 FROM address_lists "
                           "ORDER BY list_type,addr_type"),
             (Rows{ { "1", "0", "0", "10.0.0.0", "255.0.0.0" }, { "1", "0", "1", "192.168.1.1", "192.168.1.20" },
                    { "2", "0", "0", "172.16.0.0", "255.240.0.0" } }));
   EXPECT_FALSE(Selectable(db, "* FROM address_lists_vlold"));

   // The same as an upgrade that never met the duplicate.
   vt::TestDb reference = vt::FixtureDb(GetParam(), 65);
   EXPECT_EQ(vt::Run(reference, { "upgrade" }).status, 0);
   EXPECT_EQ(vt::Snapshot(db), vt::Snapshot(reference));
}

// MySQL: the run that puts address_lists back is killed right after the
// rename, or cannot write its journal: the table is back all the
// same, and after the duplicate is removed there a plain run completes as
// one that never met it (the part-made table a kill left is dropped).
TEST_P(Upgrade48, PutBackInterruptedStillResumes)
{
   if (GetParam() != vt::Engine::MySQL)
      GTEST_SKIP() << "MySQL only: the other engines roll the step back";
   const std::string rename = "RENAME TABLE address_lists TO address_lists_vlnew";
   struct
   {
      const char *what;
      std::string fault;
      int status;
   } cases[] = {
      { "killed after the rename", "killafter:0", 128 + SIGKILL },
      { "record not written", "fail:1", 0 },
   };
   for (const auto &c : cases)
   {
      SCOPED_TRACE(c.what);
      vt::TestDb db = vt::FixtureDb(GetParam(), 65);
      vt::Exec(db, "INSERT INTO address_lists (list_type,addr_type,addr1,addr2) VALUES (1,0,'10.0.0.0','255.0.0.0');\n");
      vt::RunOptions opt;
      opt.env = { "VLDBMGR_FAULT=" + c.fault, "VLDBMGR_FAULT_FROM=" + rename };
      vt::RunResult r = vt::Run(db, { "upgrade" }, opt);
      EXPECT_EQ(r.status, c.status) << r.out;
      EXPECT_EQ(vt::ConfigValue(db, "DBFormatVersion"), "80");
      EXPECT_EQ(vt::QueryValue(db, "SELECT count(*) FROM address_lists"), "4");
      EXPECT_FALSE(Selectable(db, "* FROM address_lists_vlold"));
      EXPECT_EQ(Selectable(db, "* FROM address_lists_vlnew"), c.status != 0);   // the kill came before its drop
      vt::Exec(db, "DELETE FROM address_lists WHERE list_type=1 AND addr_type=0;\n"
                   "INSERT INTO address_lists (list_type,addr_type,addr1,addr2,community_id) VALUES (1,0,'10.0.0.0','255.0.0.0',0);\n");
      r = vt::Run(db, { "upgrade" });
      EXPECT_NE(r.out.find("Database upgrade succeeded\n"), std::string::npos) << r.out;
      EXPECT_FALSE(Selectable(db, "* FROM address_lists_vlnew"));
      vt::TestDb reference = vt::FixtureDb(GetParam(), 65);
      EXPECT_EQ(vt::Run(reference, { "upgrade" }).status, 0);
      EXPECT_EQ(vt::Snapshot(db), vt::Snapshot(reference));
   }
}

// With -X a failed statement is shown and the step goes on; a row that could
// not be copied back is named in a warning; the version still advances.
TEST_P(Upgrade48, IgnoreErrorsGoesOnAndSaysWhatWasLost)
{
   vt::TestDb db = vt::FixtureDb(GetParam(), 65);
   vt::Exec(db, "INSERT INTO address_lists (list_type,addr_type,addr1,addr2) VALUES (1,0,'10.0.0.0','255.0.0.0');\n"
                "ALTER TABLE submap_links ADD port1 varchar(255);\n");
   vt::RunResult r = vt::Run(db, { "-X", "upgrade" });
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(vt::ConfigValue(db, "DBFormatVersion"), vt::ToolVersion());
   // MySQL keeps the old table, since it cannot roll its drop back.
   const std::string lost =
      GetParam() == vt::Engine::MySQL
         ? "WARNING: 1 of 4 rows of table address_lists could not be copied back; the table as it was before this "
           "step is kept as address_lists_vlold\n"
         : "WARNING: 1 of 4 rows of table address_lists could not be copied back and are lost\n";
   EXPECT_EQ(Selectable(db, "* FROM address_lists_vlold"), GetParam() == vt::Engine::MySQL);
   EXPECT_NE(r.out.find("ALTER TABLE submap_links ADD port1 varchar(255)\nUpgrading") , std::string::npos) << r.out;
   EXPECT_NE(r.out.find("'255.0.0.0')\n" + lost + "Upgrading from version 81 to 82\n"), std::string::npos) << r.out;
   EXPECT_EQ(r.out.find("Rolling back"), std::string::npos);
   EXPECT_EQ(r.out.substr(r.out.size() - 27), "Database upgrade succeeded\n");
   // The script went on after its failed first line.
   EXPECT_EQ(vt::Query(db, "SELECT port1,port2 FROM submap_links"), (Rows{ { "#00", "#00" } }));
   EXPECT_EQ(vt::QueryValue(db, "SELECT count(*) FROM address_lists"), "3");
   if (IsSqlite(db))
   {
      std::string walk = Walk(db, 65);
      std::string failedAlter = "SQL query failed (duplicate column name: port1):\nALTER TABLE submap_links ADD port1 varchar(255)\n";
      std::string failedInsert =
         "SQL query failed (UNIQUE constraint failed: address_lists.list_type, address_lists.community_id, "
         "address_lists.addr_type, address_lists.addr1, address_lists.addr2):\n"
         "INSERT INTO address_lists (list_type,community_id,addr_type,addr1,addr2) VALUES(1,0,0,'10.0.0.0','255.0.0.0')\n";
      walk.insert(walk.find("Upgrading from version 66"), failedAlter);
      walk.insert(walk.find("Upgrading from version 81"), failedInsert + lost);
      EXPECT_EQ(r.out, Upgraded(walk));
   }
}

// Stored texts are copied as they stand, and a damaged one with quotes
// cannot end its literal.
TEST_P(Upgrade48, StoredTextsAreCopiedExactly)
{
   vt::TestDb db = vt::FixtureDb(GetParam(), 65);
   vt::Exec(db, "DELETE FROM dci_schedules;\n"
                "INSERT INTO dci_schedules (item_id,schedule) VALUES (7,'it''s #27 %d %s');\n"
                "INSERT INTO dci_schedules (item_id,schedule) VALUES (7,''');DROP TABLE nodes;--');\n"
                "INSERT INTO address_lists (list_type,addr_type,addr1,addr2) VALUES (3,0,'10.''1','#2710.2');\n");
   vt::RunResult r = vt::Run(db, { "upgrade" });
   EXPECT_EQ(r.out, Upgraded(Walk(db, 65))) << r.err;
   EXPECT_EQ(vt::Query(db, "SELECT schedule_id,schedule FROM dci_schedules ORDER BY schedule_id"),
             (Rows{ { "1", "it's #27 %d %s" }, { "2", "');DROP TABLE nodes;--" } }));
   EXPECT_EQ(vt::Query(db, "SELECT addr1,addr2 FROM address_lists WHERE list_type=3"), (Rows{ { "10.'1", "#2710.2" } }));
   EXPECT_EQ(vt::QueryValue(db, "SELECT count(*) FROM nodes"), "2");
}

// Step 52 to 53: a node without a data table shows the failed CREATE and the
// loop goes on; without nodes only the heading is printed.
TEST_P(Upgrade48, ReindexOfNodeDataTables)
{
   vt::TestDb db = vt::FixtureDb(GetParam(), 48);
   vt::Exec(db, "INSERT INTO nodes (id,primary_ip,node_flags,snmp_version,community,status_poll_type,agent_port,auth_method,secret,snmp_oid,description,node_type,agent_version,platform_name,poller_node_id,zone_guid) "
                "VALUES (11,'10.0.0.11',0,1,'public',0,4700,0,'#00','#00','#00',0,'#00','#00',0,0);\n");
   vt::RunResult r = vt::Run(db, { "upgrade" });
   std::string out = r.out;
   std::string index11 = "CREATE INDEX idx_idata_11_timestamp_id ON idata_11(idata_timestamp,item_id)\n";
   if (GetParam() == vt::Engine::MySQL)
      index11 = "CREATE INDEX idx_idata_11_id_timestamp ON idata_11(item_id,idata_timestamp)\n";
   size_t at = out.find("   * idata_11\nSQL query failed (");
   ASSERT_NE(at, std::string::npos) << out;
   size_t end = out.find("):\n" + index11, at);
   ASSERT_NE(end, std::string::npos) << out;
   out.replace(at, end + 3 + index11.size() - at, "   * idata_11\n");
   EXPECT_EQ(out, Upgraded(Walk(db, 48, vt::kToolVersion, "   * idata_5\n   * idata_9\n   * idata_11\n"))) << r.out;
   EXPECT_EQ(vt::ConfigValue(db, "DBFormatVersion"), vt::ToolVersion());
   // The old index is gone (MySQL needs its table named in the drop, which
   // is neither traced nor shown); the new one of the syntax stands alone.
   const bool mysql = GetParam() == vt::Engine::MySQL;
   EXPECT_EQ(IndexNames(db, "idata_5"), mysql ? "idx_idata_5_id_timestamp" : "idx_idata_5_timestamp_id");
   EXPECT_EQ(IndexNames(db, "idata_9"), mysql ? "idx_idata_9_id_timestamp" : "idx_idata_9_timestamp_id");

   vt::TestDb empty = vt::FixtureDb(GetParam(), 48);
   vt::Exec(empty, "DELETE FROM nodes;\n");
   r = vt::Run(empty, { "upgrade" });
   EXPECT_EQ(r.out, Upgraded(Walk(empty, 48, vt::kToolVersion, ""))) << r.err;
   EXPECT_EQ(vt::ConfigValue(empty, "DBFormatVersion"), vt::ToolVersion());
}

// ---- SQLite only: what needs triggers, locks or SQLite's own error texts ----

// Every step stores its own new version, in a transaction that commits.
TEST(Upgrade48Sqlite, EveryStepStoresItsVersion)
{
   vt::TestDb db = vt::FixtureDb(vt::Engine::SQLite, 48);
   vt::Exec(db, "CREATE TABLE version_log (seq integer primary key autoincrement, version varchar(10));\n"
                "CREATE TRIGGER log_version AFTER UPDATE ON config WHEN new.var_name='DBFormatVersion' "
                "BEGIN INSERT INTO version_log (version) VALUES (new.var_value); END;\n");
   vt::RunResult r = vt::Run(db, { "upgrade" });
   EXPECT_EQ(r.out, Upgraded(Walk(db, 48))) << r.err;
   Rows expected;
   for (int v = 49; v <= vt::kToolVersion; v++)
      expected.push_back({ std::to_string(v) });
   EXPECT_EQ(vt::Query(db, "SELECT version FROM version_log ORDER BY seq"), expected);
}

// On a database whose syntax is MySQL, a failed step that had changed the
// schema says that this stays and that the next upgrade resumes there,
// since MySQL commits every schema change at once.  Here the MySQL-only
// script of step 78 to 79 fails on SQLite after the step dropped a table.
TEST(Upgrade48Sqlite, MySqlSyntaxFailureSaysTheStepResumes)
{
   vt::TestDb db = vt::FixtureDb(vt::Engine::SQLite, 65);
   vt::SetConfigValue(db, "DBSyntax", "MYSQL");
   vt::RunResult r = vt::Run(db, { "upgrade" });
   EXPECT_EQ(r.out, std::string(kBanner) + "Upgrading database...\n" + Walk(db, 65, 79) +
                       "SQL query failed (near \"MODIFY\": syntax error):\n"
                       "ALTER TABLE users MODIFY COLUMN cert_mapping_data text not null\n"
                       "Rolling back last stage due to upgrade errors...\n"
                       "WARNING: MySQL commits every schema change at once: what the step from version 78 to 79\n"
                       "changed before the error stays, and the next upgrade resumes the step after it.\n"
                       "Database upgrade failed\n");
   EXPECT_EQ(vt::ConfigValue(db, "DBFormatVersion"), "78");
   // SQLite does roll back: the table the step dropped is still there.
   EXPECT_TRUE(Selectable(db, "module_id FROM modules"));
}

// A step whose commit fails is a failed step: here another connection holds a
// read lock, so the commit cannot get the write lock it needs.  The step is
// the one from 82, whose reset of the alarms' timeouts must be undone.
TEST(Upgrade48Sqlite, FailedCommitFailsTheStep)
{
   vt::TestDb db = vt::FixtureDb(vt::Engine::SQLite, 65);
   vt::Exec(db, "UPDATE config SET var_value='82' WHERE var_name='DBFormatVersion';\n");
   sqlite3 *pReader = nullptr;
   ASSERT_EQ(sqlite3_open(db.name.c_str(), &pReader), SQLITE_OK);
   ASSERT_EQ(sqlite3_exec(pReader, "BEGIN; SELECT count(*) FROM alarms;", nullptr, nullptr, nullptr), SQLITE_OK);

   vt::RunResult r = vt::Run(db, { "upgrade" });
   sqlite3_exec(pReader, "ROLLBACK", nullptr, nullptr, nullptr);
   sqlite3_close(pReader);

   EXPECT_EQ(r.out, std::string(kBanner) + "Upgrading database...\n"
                                           "Upgrading from version 82 to 83\n"
                                           "Unable to commit the upgrade from version 82 to 83\n"
                                           "Rolling back last stage due to upgrade errors...\n"
                                           "Database upgrade failed\n");
   EXPECT_EQ(vt::ConfigValue(db, "DBFormatVersion"), "82");
   EXPECT_EQ(vt::Query(db, "SELECT timeout FROM alarms ORDER BY alarm_id"), (Rows{ { "600" }, { "0" } }));
}

}  // namespace
