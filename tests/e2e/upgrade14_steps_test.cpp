/*
 * upgrade14_steps_test.cpp - single steps between versions 14 and 48 on
 * small databases that hold only what the step reads and changes.
 *
 * Each database starts at the step's version; the walk then goes on until
 * the next step that finds a table missing, fails there and rolls that step
 * back, so the database is left just past the step under test and the
 * output shows where the walk stopped.  The error text of the database is
 * compared on SQLite only.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "harness.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

// Fixture run once per engine that vt::TestEngines() yields (see the instantiation at the end).
// Each test builds a small database with Db, runs the tool's upgrade, and compares the output with
// what Walk builds. Both sides pass through Comparable, so expectations can be written with
// SQLite's error texts.
class Upgrade14Step : public ::testing::TestWithParam<vt::Engine>
{
protected:
   /* A database at format version nVersion with a config table and sql. */
   vt::TestDb Db(int nVersion, const std::string &sql)
   {
      // A fresh, empty database of the engine under test; every table the step needs must come
      // from the sql argument.
      vt::TestDb db = vt::NewDb(GetParam());
      // The config rows are inserted before the caller's sql in one Exec, so sql may add further
      // config rows, as the step 25 and 26 tests do. A var_name that repeats DBFormatVersion or
      // DBSyntax would break the primary key. DBSyntax comes from the engine, so the tool sends
      // that engine's statements; for example, Db(17, ...) starts the walk at "Upgrading from
      // version 17 to 18".
      vt::Exec(db, "CREATE TABLE config (var_name varchar(63) not null,var_value varchar(255),"
                   "is_visible integer not null,need_server_restart integer not null,PRIMARY KEY(var_name));\n"
                   "INSERT INTO config VALUES ('DBFormatVersion','" + std::to_string(nVersion) + "',0,1);\n"
                   "INSERT INTO config VALUES ('DBSyntax','" + vt::EngineSyntax(GetParam()) + "',0,1);\n" + sql);
      return db;
   }

   /* The database's error texts differ: compare them on SQLite only. */
   std::string Comparable(const std::string &out)
   {
      // SQLite's texts are the ones written in the expectations, so they are compared letter for
      // letter.
      if (GetParam() == vt::Engine::SQLite)
         return out;
      // The lazy [\s\S]*? spans newlines but stops at the first "):\n", so a message of several
      // lines collapses to "(...)". A failure with no bracketed text ("SQL query failed:\n") does
      // not match and stays as it is.
      return std::regex_replace(out, std::regex("SQL query failed \\([\\s\\S]*?\\):\n"), "SQL query failed (...):\n");
   }

   /*
    * Output of a walk through the step lines from..to, extra[v] after line v,
    * ending with the failure `end` of step `to`.  bCommitted: the step had
    * run a schema change before the failure, which MySQL has committed, so
    * the run warns that the step stays partly done until the next run.
    */
   std::string Walk(int from, int to, const std::map<int, std::string> &extra, const std::string &end,
                    bool bCommitted = false)
   {
      // Example: Walk(17, 19, ...) expects the step lines of 17, 18 and 19, each followed by its
      // extra entry if any, and then the failure of step 19.
      std::string out = std::string(vt::kBanner) + "Upgrading database...\n" + vt::StepLines(from, to + 1, extra);
      // The failure text and the rollback notice come in this order whether or not anything was
      // committed.
      out += end + "Rolling back last stage due to upgrade errors...\n";
      // Only MySQL gets the partly-applied warning, and only when the test says a schema change
      // ran before the failure. The other engines roll the schema back with the step.
      if (bCommitted && GetParam() == vt::Engine::MySQL)
         out += vt::MySqlPartlyApplied(to);
      // The run ends here after a failure, so the version stays at that of the failed step.
      return out + "Database upgrade failed\n";
   }
};

/*
 * A row that cannot go back into the rebuilt policy_event_list (the old
 * table had no key and held a row twice) fails the step.  SQLite and
 * PostgreSQL roll back to the old table with every row; MySQL, which has
 * already committed the rename of the old table, puts it back under its
 * own name and says so; once the duplicate is gone there, the next run
 * resumes the step.
 */
TEST_P(Upgrade14Step, Step17FailedReinsertLosesNoRow)
{
   // No key on the old table lets (1,17) be stored twice; the rebuilt table's unique key on
   // rule_id and event_code rejects the second copy.
   vt::TestDb db = Db(17,
      "CREATE TABLE policy_event_list (rule_id integer not null,event_id integer not null);\n"
      "INSERT INTO policy_event_list VALUES (1,17);\n"
      "INSERT INTO policy_event_list VALUES (1,17);\n"
      "INSERT INTO policy_event_list VALUES (2,4000);\n");
   vt::RunResult r = vt::Run(db, { "upgrade" });

   const bool mysql = GetParam() == vt::Engine::MySQL;
   // The INSERT names event_code, so the rebuild copies the rows under a renamed column; this is
   // the row that meets the duplicate.
   std::string failure = "SQL query failed (UNIQUE constraint failed: policy_event_list.rule_id, "
                         "policy_event_list.event_code):\n"
                         "INSERT INTO policy_event_list (rule_id,event_code) VALUES (1,17)\n";
   if (mysql)
      failure += "Table policy_event_list is back as it was before this step\n";
   // Walk(17, 17, ...) means the walk fails inside the step under test, with no later step line.
   // bCommitted is set because MySQL has committed the rename.
   EXPECT_EQ(Comparable(r.out), Comparable(Walk(17, 17, {}, failure, true)));
   EXPECT_EQ(vt::ConfigValue(db, "DBFormatVersion"), "17");
   // The rows are read through the old column name event_id, so this also shows that the old
   // table, not the rebuilt one, is what remains.
   EXPECT_EQ(vt::Query(db, "SELECT rule_id,event_id FROM policy_event_list ORDER BY rule_id"),
             (Rows{ { "1", "17" }, { "1", "17" }, { "2", "4000" } }));
   // The checks below concern MySQL's own recovery after its committed rename.
   if (!mysql)
      return;
   // TryExec is false when the statement fails, so neither helper table may remain after the
   // failure.
   EXPECT_FALSE(vt::TryExec(db, "SELECT * FROM policy_event_list_vlold;\n"));
   EXPECT_FALSE(vt::TryExec(db, "SELECT * FROM policy_event_list_vlnew;\n"));
   // The operator removes the duplicate where it always was; the rerun
   // resumes the step with the rebuild (and stops at the next table that
   // this small database lacks).
   vt::Exec(db, "DELETE FROM policy_event_list WHERE rule_id=1;\n"
                "INSERT INTO policy_event_list VALUES (1,17);\n");
   r = vt::Run(db, { "upgrade" });
   // The 22 is the length of "Upgrading database...\n", so the resume notice must come directly
   // after the first step line. The next failure then lies in step 17 itself, with MySQL's own
   // message naming the database.
   EXPECT_EQ(r.out.find("Upgrading from version 17 to 18\nResuming the step where an earlier run stopped\n"
                        "SQL query failed (Table '" + db.name + ".nodes' doesn't exist):\n"
                        "ALTER TABLE nodes DROP COLUMN inherit_access_rights\n"),
             std::string(vt::kBanner).size() + 22)
      << r.out;
   // After the resumed rebuild, the column is event_code and the duplicate is gone.
   EXPECT_EQ(vt::Query(db, "SELECT rule_id,event_code FROM policy_event_list ORDER BY rule_id"),
             (Rows{ { "1", "17" }, { "2", "4000" } }));
   EXPECT_FALSE(vt::TryExec(db, "SELECT * FROM policy_event_list_vlold;\n"));
}

TEST_P(Upgrade14Step, Step17KeepsEveryPolicyEventRow)
{
   // This holds what steps 17 to 19 read. The cases include a negative event code, the same event
   // in several rules and the same rule with several events, so only a copy that keeps every row
   // matches.
   vt::TestDb db = Db(17,
      "CREATE TABLE policy_event_list (rule_id integer not null,event_id integer not null,PRIMARY KEY(rule_id,event_id));\n"
      "INSERT INTO policy_event_list VALUES (1,17);\n"
      "INSERT INTO policy_event_list VALUES (1,4000);\n"
      "INSERT INTO policy_event_list VALUES (2,-2147483647);\n"
      "INSERT INTO policy_event_list VALUES (3,1);\n"
      "INSERT INTO policy_event_list VALUES (3,17);\n"
      "CREATE TABLE events (event_id integer not null,name varchar(63) not null,severity integer,flags integer,"
      "message varchar(255),description varchar(255),PRIMARY KEY(event_id));\n"
      "INSERT INTO events VALUES (1,'SYS_NODE_ADDED',0,1,'Node added','Generated when new node object added.');\n"
      "INSERT INTO events VALUES (17,'SYS_THRESHOLD_REACHED',3,1,'Threshold reached','Threshold.');\n"
      "CREATE TABLE nodes (id integer not null,is_agent integer,inherit_access_rights integer,PRIMARY KEY(id));\n"
      "INSERT INTO nodes VALUES (10,1,1);\n"
      "INSERT INTO nodes VALUES (11,0,1);\n"
      "CREATE TABLE event_group_members (group_id integer not null,event_id integer not null);\n"
      "INSERT INTO event_group_members VALUES (-2147483647,17);\n"
      "CREATE TABLE alarms (ack_by integer,source_event_id integer);\n"
      "INSERT INTO alarms VALUES (0,4000);\n"
      "CREATE TABLE snmp_trap_cfg (trap_id integer not null,event_id integer not null,PRIMARY KEY(trap_id));\n"
      "INSERT INTO snmp_trap_cfg VALUES (1,501);\n"
      "CREATE TABLE event_log (event_id integer not null,event_message varchar(255));\n"
      "INSERT INTO event_log VALUES (1,'lost');\n");

   // The walk passes steps 17 and 18 and stops in step 19, as the comment below says.
   vt::RunResult r = vt::Run(db, { "upgrade" });
   // Step 19 to 20 finds no images table.
   EXPECT_EQ(Comparable(r.out),
             Comparable(Walk(17, 19, {}, "SQL query failed (no such table: images):\nINSERT INTO images (image_id,name,"
                                         "file_name_png,file_hash_png,file_name_ico,file_hash_ico) VALUES (12,'Obj."
                                         "NetworkService','network_service.png','<invalid_hash>','network_service.ico',"
                                         "'<invalid_hash>')\n",
                             true)));
   // Steps 17 and 18 stay applied; only step 19 is rolled back.
   EXPECT_EQ(vt::ConfigValue(db, "DBFormatVersion"), "19");

   EXPECT_EQ(vt::Query(db, "SELECT rule_id,event_code FROM policy_event_list ORDER BY rule_id,event_code"),
             (Rows{ { "1", "17" }, { "1", "4000" }, { "2", "-2147483647" }, { "3", "1" }, { "3", "17" } }));
   // The events rows arrive in event_cfg with event_id as event_code and name as event_name. Codes
   // below 25 pick out the two copied rows.
   EXPECT_EQ(vt::Query(db, "SELECT event_code,event_name,severity,flags,message,description FROM event_cfg "
                           "WHERE event_code<25 ORDER BY event_code"),
             (Rows{ { "1", "SYS_NODE_ADDED", "0", "1", "Node added", "Generated when new node object added." },
                    { "17", "SYS_THRESHOLD_REACHED", "3", "1", "Threshold reached", "Threshold." } }));
   EXPECT_FALSE(vt::TryExec(db, "SELECT count(*) FROM events;\n"));
   // Node 10 (is_agent 1) is expected to read "<unknown>", and node 11 (is_agent 0) an empty
   // value.
   EXPECT_EQ(vt::Query(db, "SELECT id,agent_version FROM nodes ORDER BY id"), (Rows{ { "10", "<unknown>" }, { "11", "" } }));
   // The old source_event_id value 4000 moves to source_event_code, and source_event_id now reads
   // 0.
   EXPECT_EQ(vt::Query(db, "SELECT source_event_code,source_event_id FROM alarms"), (Rows{ { "4000", "0" } }));
   EXPECT_EQ(vt::Query(db, "SELECT trap_id,event_code FROM snmp_trap_cfg"), (Rows{ { "1", "501" } }));
   // event_log and event_group_members are expected empty after the step, although each held one
   // row before.
   EXPECT_EQ(vt::QueryValue(db, "SELECT count(*) FROM event_log"), "0");
   EXPECT_EQ(vt::QueryValue(db, "SELECT count(*) FROM event_group_members"), "0");
   // These inserts succeed only if event_group_members has an event_code column and a modules
   // table exists.
   EXPECT_TRUE(vt::TryExec(db, "INSERT INTO event_group_members (group_id,event_code) VALUES (1,2);\n"
                               "INSERT INTO modules (module_id) VALUES (1);\n"));
}

TEST_P(Upgrade14Step, Step20FoldsNodeFlagsIntoOneMask)
{
   // Every flag column has at least one non-1 value (2, 5 or -1), so the test shows that any
   // non-zero value sets its bit.
   vt::TestDb db = Db(20,
      "CREATE TABLE nodes (id integer not null,is_deleted integer,is_snmp integer,is_agent integer,is_bridge integer,"
      "is_router integer,is_local_mgmt integer,is_ospf integer,PRIMARY KEY(id));\n"
      "INSERT INTO nodes VALUES (10,0,1,0,0,1,0,1);\n"
      "INSERT INTO nodes VALUES (11,0,0,0,2,0,-1,0);\n"
      "INSERT INTO nodes VALUES (12,1,0,0,0,0,0,0);\n"
      "INSERT INTO nodes VALUES (13,0,0,5,0,0,0,-1);\n"
      "CREATE TABLE thresholds (item_id integer not null,sequence_number integer not null);\n"
      "CREATE TABLE event_cfg (event_code integer not null,event_name varchar(63) not null,severity integer,"
      "flags integer,message varchar(255),description varchar(255),PRIMARY KEY(event_code));\n");

   // Without a terminal the question is answered "N"; step 22 to 23 finds no items.
   vt::RunResult r = vt::Run(db, { "upgrade" });
   // The question line comes right after the step 20 line. bCommitted is false: step 22's first
   // statement is the one that fails, so MySQL has nothing of that step to report.
   EXPECT_EQ(Comparable(r.out),
             Comparable(Walk(20, 22, { { 20, "Create indexes on existing IDATA tables? (Y/N) N\n" } },
                             "SQL query failed (no such table: items):\nALTER TABLE items ADD template_item_id integer\n")));
   // Steps 20 and 21 are kept; step 22 is rolled back.
   EXPECT_EQ(vt::ConfigValue(db, "DBFormatVersion"), "22");
   // 0x01|0x08|0x40; 2 and -1 set their bits; 5 and -1 give 0x02|0x40.
   EXPECT_EQ(vt::Query(db, "SELECT id,node_flags FROM nodes ORDER BY id"),
             (Rows{ { "10", "73" }, { "11", "20" }, { "12", "0" }, { "13", "66" } }));
   // The separate flag columns are dropped once they are folded into the mask.
   EXPECT_FALSE(vt::TryExec(db, "SELECT is_snmp FROM nodes;\n"));
   EXPECT_FALSE(vt::TryExec(db, "SELECT is_ospf FROM nodes;\n"));
   EXPECT_EQ(vt::ConfigValue(db, "IDataIndexCreationCommand"), "CREATE INDEX idx_item_id ON idata_%d(item_id)");
   // ConfigValue-free raw read: the text is compared in its stored form, with the # escapes as
   // written.
   EXPECT_EQ(vt::QueryValue(db, "SELECT description FROM event_cfg WHERE event_code=30"),
             "Generated when server is unable to send SMS.#0D#0A   Parameters:#0D#0A   1) Phone number");
}

// Here the compared output is not passed through Comparable, since the stopping failure carries no
// engine text.
TEST_P(Upgrade14Step, Step25MovesTheIndexCommandUnchanged)
{
   // Step 26 to 27 finds no access_options (a failed select shows no error text).
   const std::string stop = "SQL query failed:\nSELECT object_id,inherit_rights FROM access_options\n";
   const std::string command1 = "CREATE INDEX idx_timestamp ON idata_%d(idata_timestamp)";

   // A command of the operator's own, stored encoded: it holds quotes.
   const std::string stored = "CREATE INDEX idx_item_id ON idata_%d(item_id) WHERE item_id<>#270#27";
   // The operator's command has quotes in it, and the test expects the move to keep it byte for
   // byte.
   vt::TestDb db = Db(25, "INSERT INTO config VALUES ('IDataIndexCreationCommand','" + stored + "',0,1);\n");
   vt::RunResult r = vt::Run(db, { "upgrade" });
   // Walk(25, 26, ...) with bCommitted: step 26 ran a schema change before it failed, so MySQL
   // gets the warning.
   EXPECT_EQ(r.out, Walk(25, 26, {}, stop, true));
   EXPECT_EQ(vt::ConfigValue(db, "DBFormatVersion"), "26");
   // The old row keeps its value and its 0,1 flags under the suffix _0, and the step adds the
   // second command as _1.
   EXPECT_EQ(vt::Query(db, "SELECT var_name,var_value,is_visible,need_server_restart FROM config "
                           "WHERE var_name LIKE 'IDataIndexCreationCommand%' ORDER BY var_name"),
             (Rows{ { "IDataIndexCreationCommand_0", stored, "0", "1" },
                    { "IDataIndexCreationCommand_1", command1, "0", "1" } }));

   // No old row: nothing to move, the second command still comes.
   db = Db(25, "");
   // With -t, every statement the tool sends is traced with ">>> ".
   r = vt::Run(db, { "-t", "upgrade" });
   // With no old row, the SELECT finds nothing and no _0 insert follows. The DELETE is still sent,
   // and then the _1 insert and the version update.
   EXPECT_EQ(r.out.substr(0, r.out.find("Upgrading from version 26")),
             std::string(vt::kBanner) + "Upgrading database...\nUpgrading from version 25 to 26\n"
             ">>> SELECT var_value FROM config WHERE var_name='IDataIndexCreationCommand'\n"
             ">>> DELETE FROM config WHERE var_name='IDataIndexCreationCommand'\n"
             ">>> INSERT INTO config (var_name,var_value,is_visible,need_server_restart) VALUES "
             "('IDataIndexCreationCommand_1','" + command1 + "',0,1)\n"
             ">>> UPDATE config SET var_value='26' WHERE var_name='DBFormatVersion'\n");
   EXPECT_EQ(vt::Query(db, "SELECT var_name FROM config WHERE var_name LIKE 'IDataIndexCreationCommand%'"),
             (Rows{ { "IDataIndexCreationCommand_1" } }));
}

TEST_P(Upgrade14Step, Step26MovesObjectProperties)
{
   // The same column list is used for all five object tables, so each of them gives the step a
   // name, status, deletion flag and image to move.
   const std::string objectTable = " (id integer not null,name varchar(63),status integer,is_deleted integer,"
                                   "image_id integer,PRIMARY KEY(id));\n";
   // Id 10 is both a node and a deleted template, and the expected row for 10 is the node's. A
   // template has no status column, and 40 is expected with status 5. The access_options values 0,
   // 9 and 99 match no object, and 60 holds 5 where other rows hold 0 or 1.
   vt::TestDb db = Db(26,
      "CREATE TABLE nodes" + objectTable + "CREATE TABLE interfaces" + objectTable + "CREATE TABLE subnets" +
      objectTable + "CREATE TABLE network_services" + objectTable + "CREATE TABLE containers" + objectTable +
      "CREATE TABLE templates (id integer not null,name varchar(63),is_deleted integer,image_id integer,PRIMARY KEY(id));\n"
      "CREATE TABLE access_options (object_id integer not null,inherit_rights integer not null,PRIMARY KEY(object_id));\n"
      "CREATE TABLE event_cfg (event_code integer not null,event_name varchar(63) not null,severity integer,"
      "flags integer,message varchar(255),description varchar(255),PRIMARY KEY(event_code));\n"
      // the same id in nodes and templates; a template; a service
      "INSERT INTO nodes VALUES (10,'node#2Dten',2,0,3);\n"
      "INSERT INTO templates VALUES (10,'template-ten',1,9);\n"
      "INSERT INTO templates VALUES (40,'tmpl',0,7);\n"
      "INSERT INTO network_services VALUES (60,'http',1,3,11);\n"
      // root 1: image but no name row; root 2: a name with quotes, no image row; root 3: nothing
      "INSERT INTO config VALUES ('TopologyRootImageId','4',1,1);\n"
      "INSERT INTO config VALUES ('ServiceRootObjectName','O#27Brien#27s services',1,1);\n"
      "INSERT INTO access_options VALUES (0,1);\n"
      "INSERT INTO access_options VALUES (1,1);\n"
      "INSERT INTO access_options VALUES (2,0);\n"
      "INSERT INTO access_options VALUES (3,1);\n"
      "INSERT INTO access_options VALUES (9,1);\n"
      "INSERT INTO access_options VALUES (10,1);\n"
      "INSERT INTO access_options VALUES (40,0);\n"
      "INSERT INTO access_options VALUES (60,5);\n"
      "INSERT INTO access_options VALUES (99,1);\n");

   vt::RunResult r = vt::Run(db, { "upgrade" });
   // The three warnings come after the step 26 line. Ids 0 and 9 are reported as invalid built-in
   // ids, and 99 as found in no data table.
   EXPECT_EQ(Comparable(r.out),
             Comparable(Walk(26, 27,
                             { { 26, "WARNING: Invalid built-in object ID 0\n"
                                     "WARNING: Invalid built-in object ID 9\n"
                                     "WARNING: object with ID 99 presented in access control tables but cannot be "
                                     "found in data tables\n" } },
                             "SQL query failed (no such table: users):\nALTER TABLE users ADD system_access integer\n")));
   EXPECT_EQ(vt::ConfigValue(db, "DBFormatVersion"), "27");
   // Roots 1 to 3 are built from config: root 1 takes image 4 from TopologyRootImageId, and root 2
   // takes its name as stored. Every object gets status 5 where no status was given. The inherit
   // value 5 of service 60 reads back as 1.
   EXPECT_EQ(vt::Query(db, "SELECT object_id,name,status,is_deleted,image_id,inherit_access_rights "
                           "FROM object_properties ORDER BY object_id"),
             (Rows{ { "1", "Entire Network", "5", "0", "4", "1" },
                    { "2", "O#27Brien#27s services", "5", "0", "0", "0" },
                    { "3", "Templates", "5", "0", "0", "1" },
                    { "10", "node#2Dten", "2", "0", "3", "1" },
                    { "40", "tmpl", "5", "0", "7", "0" },
                    { "60", "http", "1", "1", "11", "1" } }));
   // The root rows are removed from config once moved, along with any other name containing
   // "Root".
   EXPECT_EQ(vt::QueryValue(db, "SELECT count(*) FROM config WHERE var_name LIKE '%Root%'"), "0");
   // The moved columns are gone from the data tables, and access_options no longer answers a
   // select of object_id.
   EXPECT_FALSE(vt::TryExec(db, "SELECT name FROM nodes;\n"));
   EXPECT_FALSE(vt::TryExec(db, "SELECT image_id FROM templates;\n"));
   EXPECT_FALSE(vt::TryExec(db, "SELECT object_id FROM access_options;\n"));
   EXPECT_EQ(vt::Query(db, "SELECT event_code,message FROM event_cfg ORDER BY event_code"),
             (Rows{ { "31", "Connectivity with SNMP agent restored" }, { "32", "Connectivity with native agent restored" } }));
}

TEST_P(Upgrade14Step, Step34RecreatesStatusCalculationAlgorithm)
{
   // An old StatusCalculationAlgorithm row and a StatusShift row exist before the step. status_alg
   // is -1.
   vt::TestDb db = Db(34,
      "INSERT INTO config VALUES ('StatusCalculationAlgorithm','0',1,1);\n"
      "INSERT INTO config VALUES ('StatusShift','7',1,1);\n"
      "CREATE TABLE object_properties (object_id integer not null,status_alg integer,PRIMARY KEY(object_id));\n"
      "INSERT INTO object_properties VALUES (1,-1);\n");
   vt::RunResult r = vt::Run(db, { "upgrade" });
   EXPECT_EQ(Comparable(r.out),
             Comparable(Walk(34, 35, {}, "SQL query failed (no such table: nodes):\nALTER TABLE nodes ADD proxy_node integer\n")));
   EXPECT_EQ(vt::ConfigValue(db, "DBFormatVersion"), "35");
   // StatusShift keeps its old 7, while StatusCalculationAlgorithm is expected as 1 although it
   // was 0. The other rows are new.
   EXPECT_EQ(vt::Query(db, "SELECT var_name,var_value FROM config WHERE var_name LIKE 'Status%' OR var_name='FixedStatusValue' "
                           "ORDER BY var_name"),
             (Rows{ { "FixedStatusValue", "0" }, { "StatusCalculationAlgorithm", "1" },
                    { "StatusPropagationAlgorithm", "1" }, { "StatusShift", "7" },
                    { "StatusSingleThreshold", "75" }, { "StatusThresholds", "503C2814" },
                    { "StatusTranslation", "01020304" } }));
   // The object's status_alg -1 does not carry over: every new column holds the value expected
   // from the step.
   EXPECT_EQ(vt::Query(db, "SELECT object_id,status_calc_alg,status_prop_alg,status_fixed_val,status_shift,"
                           "status_translation,status_single_threshold,status_thresholds FROM object_properties"),
             (Rows{ { "1", "0", "0", "0", "0", "01020304", "75", "503C2814" } }));
   EXPECT_FALSE(vt::TryExec(db, "SELECT status_alg FROM object_properties;\n"));
}

TEST_P(Upgrade14Step, Step40GivesEveryGroupAGuidWhenThereAreNoUsers)
{
   // No user rows, and group ids at the 32-bit minimum and a small positive value, so each
   // generated UPDATE names its id exactly.
   vt::TestDb db = Db(40,
      "CREATE TABLE users (id integer not null,PRIMARY KEY(id));\n"
      "CREATE TABLE user_groups (id integer not null,PRIMARY KEY(id));\n"
      "INSERT INTO user_groups VALUES (-2147483648);\n"
      "INSERT INTO user_groups VALUES (7);\n");
   vt::RunResult r = vt::Run(db, { "-t", "upgrade" });
   // No user row, so no update of users; one per group, each with a GUID of its own.
   std::regex guid("guid='[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}'");
   std::string out = std::regex_replace(r.out, guid, "guid='<GUID>'");
   // UPDATE users for auth_method is still sent, but after SELECT id FROM users there is no
   // per-user UPDATE; each group gets one.
   EXPECT_EQ(out.substr(0, out.find("Upgrading from version 41")),
             std::string(vt::kBanner) + "Upgrading database...\nUpgrading from version 40 to 41\n"
             ">>> ALTER TABLE users ADD guid varchar(36)\n"
             ">>> ALTER TABLE users ADD auth_method integer\n"
             ">>> ALTER TABLE user_groups ADD guid varchar(36)\n"
             ">>> UPDATE users SET auth_method=0\n"
             "Generating GUIDs...\n"
             ">>> SELECT id FROM users\n"
             ">>> SELECT id FROM user_groups\n"
             ">>> UPDATE user_groups SET guid='<GUID>' WHERE id=-2147483648\n"
             ">>> UPDATE user_groups SET guid='<GUID>' WHERE id=7\n"
             ">>> INSERT INTO config (var_name,var_value,is_visible,need_server_restart) VALUES ('RADIUSServer','localhost',1,0)\n"
             ">>> INSERT INTO config (var_name,var_value,is_visible,need_server_restart) VALUES ('RADIUSSecret','quelba',1,0)\n"
             ">>> INSERT INTO config (var_name,var_value,is_visible,need_server_restart) VALUES ('RADIUSNumRetries','5',1,0)\n"
             ">>> INSERT INTO config (var_name,var_value,is_visible,need_server_restart) VALUES ('RADIUSTimeout','3',1,0)\n"
             ">>> UPDATE config SET var_value='41' WHERE var_name='DBFormatVersion'\n");
   EXPECT_EQ(vt::ConfigValue(db, "DBFormatVersion"), "41");
   Rows guids = vt::Query(db, "SELECT guid FROM user_groups ORDER BY id");
   // ASSERT, so the indexing below never goes past a missing row.
   ASSERT_EQ(guids.size(), 2u);
   EXPECT_EQ(guids[0][0].size(), 36u);
   EXPECT_EQ(guids[1][0].size(), 36u);
   // The two groups must not share a GUID.
   EXPECT_NE(guids[0][0], guids[1][0]);
}

// Test names carry the engine's name, so a failure shows which engine it was.
INSTANTIATE_TEST_SUITE_P(Engines, Upgrade14Step, ::testing::ValuesIn(vt::TestEngines()),
                         [](const ::testing::TestParamInfo<vt::Engine> &info) { return vt::EngineName(info.param); });

}  // namespace
