/*
 * check_test.cpp - the check command end to end: version gate, lock
 * question, each kind of broken reference found and repaired or declined,
 * failing repairs, the commit question, stage lines and verdict colours.
 */
#include <gtest/gtest.h>

#include <string>

#include "check_testdb.h"
#include "harness.h"

using namespace ct;

namespace {

/* A node row; the shipped schema wants a community text. */
std::string Node(int id, const std::string &address)
{
   return "INSERT INTO nodes (id,primary_ip,community) VALUES (" + std::to_string(id) + ",'" + address + "','public');\n";
}

/* A network service row of a node (MySQL has no default for its text columns). */
std::string Service(int id, int node)
{
   // poller_node_id is fixed at 0 and both texts at '#00'. For example, Service(12, 10) gives "...
   // VALUES (12,10,0,'#00','#00');\n", service 12 on node 10.
   return "INSERT INTO network_services (id,node_id,poller_node_id,check_request,check_responce) VALUES (" +
          std::to_string(id) + "," + std::to_string(node) + ",0,'#00','#00');\n";
}

/* Sound rows of every kind: none of them is a problem. */
std::string SoundRows()
{
   // In this baseline every reference resolves. Interface 11 and service 12 hang off node 10.
   // Cluster 20 lists node 10. Node 10 sits in subnet 2 through nsmap. The policy lists name
   // object 10, event 90001, the negative group code and action 3. Each repair case adds its rows
   // on top, so its expected output shows only its own problem. Node 13 is also the deleted parent
   // used by the service case.
   return Node(10, "10.0.0.10") + Props(10, "router") +
          "INSERT INTO nsmap (subnet_id,node_id) VALUES (2,10);\n" +
          // deleted node without a subnet link, live node without an address
          Node(13, "10.0.0.13") + Props(13, "old", 1) +
          Node(14, "0.0.0.0") + Props(14, "noaddr") +
          "INSERT INTO interfaces (id,node_id) VALUES (11,10);\n" + Props(11, "eth0") +
          Service(12, 10) + Props(12, "http") +
          Props(20, "cluster20") + "INSERT INTO cluster_members (cluster_id,node_id) VALUES (20,10);\n" +
          Props(2, "subnet2") +
          "INSERT INTO event_cfg (event_code,event_name,description) VALUES (90001,'TEST_EVENT','#00');\n"
          "INSERT INTO event_groups (id) VALUES (-2147483647);\n"
          "INSERT INTO actions (action_id,action_data) VALUES (3,'#00');\n"
          "INSERT INTO policy_source_list (object_id) VALUES (10);\n"
          "INSERT INTO policy_event_list (rule_id,event_code) VALUES (1,90001);\n"
          "INSERT INTO policy_event_list (rule_id,event_code) VALUES (2,-2147483647);\n"
          "INSERT INTO policy_action_list (action_id) VALUES (3);\n";
}

// Every check run's output starts with the banner and this line. Tests build their expected text
// from here.
std::string Head() { return std::string(vt::kBanner) + "Checking database:\n"; }

/* The output of stages first..last that found nothing. */
std::string PassedStages(int first, int last)
{
   // The array position gives the stage number: 1 nodes, 2 interfaces, 3 services, 4 clusters, 5
   // properties, 6 policy. This is also the order in which the check prints its stages.
   static const char *const titles[] = { kNodes, kInterfaces, kServices, kClusters, kProperties, kPolicy };
   std::string out;
   // The range is inclusive: PassedStages(2, 4) gives the Passed lines of interfaces, services and
   // clusters, and PassedStages(6, 6) only policy. When first is greater than last the result is
   // empty. Callers keep both bounds within 1..6.
   for (int i = first; i <= last; i++)
      out += Passed(titles[i - 1]);
   return out;
}

// This is the tail of a run whose commit question is answered yes. In these tests the commit
// question appears only when at least one repair was taken. It does not appear on a clean
// database, or when every repair is declined.
const std::string kCommitted =
   "Commit changes (Y/N) Y\nCommitting changes...\nChanges was successfully committed to database\n"
   "Database check completed\n";

// Each TEST_P below runs once per engine listed by vt::TestEngines(). GetParam() gives that engine
// to MaintDb and to the dialect-dependent helpers.
class CheckTest : public ::testing::TestWithParam<vt::Engine>
{
};

TEST_P(CheckTest, CleanDatabaseCommitsWithoutQuestion)
{
   vt::TestDb db = MaintDb(GetParam());
   vt::Exec(db, SoundRows());
   // No -f and no terminal, but since nothing is found, no question and no commit prompt appear.
   vt::RunResult r = vt::Run(db, { "check" });
   EXPECT_EQ(r.out, Head() + PassedStages(1, 6) + "Database doesn't contain any errors\nDatabase check completed\n");
   EXPECT_EQ(r.status, 0);
}

TEST_P(CheckTest, EmptyTablesPass)
{
   vt::TestDb db = MaintDb(GetParam());
   // Even with -f there is no commit question: with all tables empty, nothing was found to repair.
   vt::RunResult r = vt::Run(db, { "-f", "check" });
   EXPECT_EQ(r.out, Head() + PassedStages(1, 6) + "Database doesn't contain any errors\nDatabase check completed\n");
   EXPECT_EQ(r.status, 0);
}

/* One kind of problem, repaired under -f: the stage output, and the rows afterwards. */
struct RepairCase
{
   const char *name;
   std::string rows;        /* added to the sound rows */
   std::string stages;      /* output of the six stages */
   // This count is expected twice in the summary, as found and as corrected, because -f answers
   // every question yes. A missing properties row counts 2: it is created in its own stage and
   // then flagged again for its timestamp in the properties stage.
   int found;
   std::string probe;       /* a query on the repaired database */
   std::string expected;    /* its rows, "|" between columns, ";" after each row */
};

// Turns a query result into the format of RepairCase::expected. For example, {{"0","1","0"}}
// becomes "0|1|0;". An empty result gives "".
std::string Rows(const std::vector<std::vector<std::string>> &rows)
{
   std::string out;
   for (const auto &row : rows)
   {
      for (size_t i = 0; i < row.size(); i++)
         out += (i ? "|" : "") + row[i];
      out += ";";
   }
   return out;
}

// These cases serve two tests: one case at a time in the repair test, and all at once in the
// decline test. So their ids (nodes 30, 31; interfaces 40–42; services 50, 51; object 60; clusters
// 20, 21) and policy rows must not clash.
std::vector<RepairCase> RepairCases()
{
   // Under -f each question is echoed with the answer Y.
   const std::string yes = "(Y/N) Y\n";
   // A created properties row is named "lost_<kind>_<id>", e.g. lost_node_30 or "lost_network
   // service_51". Cluster 21 has no properties row, so it shows as <unknown>. Event codes print as
   // eight hex digits: 5000 is 0x00001388, 6000 is 0x00001770, and -2147483643 read as unsigned
   // 32-bit is 0x80000005, a group. Each of the three rows with event 6000 gets its own question,
   // so that case counts 3 and leaves the 2 sound rows.
   return {
      { "NodeWithoutProperties", Node(30, "0.0.0.0"),
        Stage(kNodes) + "\rMissing node object 30 properties. Create? " + yes + Fixed(kNodes) +
           PassedStages(2, 4) + Stage(kProperties) +
           "\rObject 30 [lost_node_30] has invalid timestamp. Correct? " + yes + Fixed(kProperties) +
           PassedStages(6, 6),
        2,
        "SELECT name,status,is_deleted,image_id,inherit_access_rights,CASE WHEN last_modified>0 THEN 1 ELSE 0 END,status_thresholds "
        "FROM object_properties WHERE object_id=30",
        "lost_node_30|5|0|0|1|1|00000000;" },
      { "UnlinkedNode",
        Node(31, "10.0.0.31") + Props(31, "lonely") +
           "INSERT INTO acl (object_id) VALUES (31);\n"
           "INSERT INTO acl (object_id) VALUES (10);\n",
        Stage(kNodes) + "\rUnlinked node object 31 (\"lonely\"). Delete? " + yes + Fixed(kNodes) +
           PassedStages(2, 6),
        1,
        "SELECT (SELECT COUNT(*) FROM nodes WHERE id=31),(SELECT COUNT(*) FROM acl),"
        "(SELECT COUNT(*) FROM object_properties WHERE object_id=31)",
        "0|1|0;" },
      { "InterfaceWithoutProperties", "INSERT INTO interfaces (id,node_id) VALUES (40,10);\n",
        PassedStages(1, 1) + Stage(kInterfaces) + "\rMissing interface object 40 properties. Create? " + yes +
           Fixed(kInterfaces) + PassedStages(3, 4) + Stage(kProperties) +
           "\rObject 40 [lost_interface_40] has invalid timestamp. Correct? " + yes + Fixed(kProperties) +
           PassedStages(6, 6),
        2, "SELECT name,status FROM object_properties WHERE object_id=40", "lost_interface_40|5;" },
      { "InterfaceOfMissingNode", "INSERT INTO interfaces (id,node_id) VALUES (41,99);\n" + Props(41, "eth9"),
        PassedStages(1, 1) + Stage(kInterfaces) + "\rUnlinked interface object 41 (\"eth9\"). Delete? " + yes +
           Fixed(kInterfaces) + PassedStages(3, 6),
        1,
        "SELECT (SELECT COUNT(*) FROM interfaces),(SELECT COUNT(*) FROM object_properties WHERE object_id=41)",
        "1|0;" },
      { "ServiceOfDeletedNode", Service(50, 13) + Props(50, "ssh"),
        PassedStages(1, 2) + Stage(kServices) + "\rUnlinked network service object 50 (\"ssh\"). Delete? " + yes +
           Fixed(kServices) + PassedStages(4, 6),
        1, "SELECT id FROM network_services ORDER BY id", "12;" },
      { "ServiceWithoutProperties", Service(51, 10),
        PassedStages(1, 2) + Stage(kServices) + "\rMissing network service object 51 properties. Create? " + yes +
           Fixed(kServices) + PassedStages(4, 4) + Stage(kProperties) +
           "\rObject 51 [lost_network service_51] has invalid timestamp. Correct? " + yes + Fixed(kProperties) +
           PassedStages(6, 6),
        2, "SELECT name FROM object_properties WHERE object_id=51", "lost_network service_51;" },
      { "InterfaceWithNeitherPropertiesNorParent", "INSERT INTO interfaces (id,node_id) VALUES (42,98);\n",
        PassedStages(1, 1) + Stage(kInterfaces) + "\rMissing interface object 42 properties. Create? " + yes +
           "\rUnlinked interface object 42 (\"\"). Delete? " + yes + Fixed(kInterfaces) + PassedStages(3, 6),
        2,
        "SELECT (SELECT COUNT(*) FROM interfaces WHERE id=42),"
        "(SELECT COUNT(*) FROM object_properties WHERE object_id=42)",
        "0|0;" },
      { "ClusterMemberMissing",
        "INSERT INTO cluster_members (cluster_id,node_id) VALUES (20,97);\n"
        "INSERT INTO cluster_members (cluster_id,node_id) VALUES (21,10);\n"
        "INSERT INTO cluster_members (cluster_id,node_id) VALUES (21,96);\n",
        PassedStages(1, 3) + Stage(kClusters) +
           "\rCluster object cluster20 [20] refers to non-existing node 97. Dereference? " + yes +
           "\rCluster object <unknown> [21] refers to non-existing node 96. Dereference? " + yes +
           Fixed(kClusters) + PassedStages(5, 6),
        2, "SELECT cluster_id,node_id FROM cluster_members ORDER BY cluster_id,node_id", "20|10;21|10;" },
      { "InvalidTimestamp", Props(60, "stale", 0, 0),
        PassedStages(1, 4) + Stage(kProperties) + "\rObject 60 [stale] has invalid timestamp. Correct? " + yes +
           Fixed(kProperties) + PassedStages(6, 6),
        1, "SELECT CASE WHEN last_modified>1700000000 THEN 1 ELSE 0 END FROM object_properties WHERE object_id=60", "1;" },
      { "PolicyReferences",
        "INSERT INTO policy_source_list (object_id) VALUES (77);\n"
        "INSERT INTO policy_event_list (rule_id,event_code) VALUES (3,5000);\n"
        "INSERT INTO policy_event_list (rule_id,event_code) VALUES (4,-2147483643);\n"
        "INSERT INTO policy_action_list (action_id) VALUES (8);\n",
        PassedStages(1, 5) + Stage(kPolicy) + "\rInvalid object ID 77 used. Correct? " + yes +
           "\rInvalid event ID 0x00001388 used. Correct? " + yes +
           "\rInvalid event group ID 0x80000005 used. Correct? " + yes +
           "\rInvalid action ID 8 used. Correct? " + yes + Fixed(kPolicy),
        4,
        "SELECT (SELECT COUNT(*) FROM policy_source_list),(SELECT COUNT(*) FROM policy_event_list),"
        "(SELECT COUNT(*) FROM policy_action_list)",
        "1|2|1;" },
      { "SameMissingEventInThreeRules",
        "INSERT INTO policy_event_list (rule_id,event_code) VALUES (5,6000);\n"
        "INSERT INTO policy_event_list (rule_id,event_code) VALUES (6,6000);\n"
        "INSERT INTO policy_event_list (rule_id,event_code) VALUES (7,6000);\n",
        PassedStages(1, 5) + Stage(kPolicy) + "\rInvalid event ID 0x00001770 used. Correct? " + yes +
           "\rInvalid event ID 0x00001770 used. Correct? " + yes +
           "\rInvalid event ID 0x00001770 used. Correct? " + yes + Fixed(kPolicy),
        3, "SELECT COUNT(*) FROM policy_event_list", "2;" },
   };
}

// Each case is repaired under -f, committed, and probed. A second run without -f must then pass
// all six stages. This shows a repair leaves nothing new to flag, for example that the created
// properties row already has a valid timestamp.
TEST_P(CheckTest, EachKindOfProblemIsRepairedAndCommitted)
{
   for (const RepairCase &c : RepairCases())
   {
      SCOPED_TRACE(c.name);
      // A fresh database per case keeps one case's leftovers out of the next case's output.
      vt::TestDb db = MaintDb(GetParam());
      vt::Exec(db, SoundRows() + c.rows);
      vt::RunResult r = vt::Run(db, { "-f", "check" });
      std::string count = std::to_string(c.found);
      EXPECT_EQ(r.out, Head() + c.stages + count + " errors was found, " + count + " errors was corrected\n" +
                          "All errors in database was fixed\n" + kCommitted);
      EXPECT_EQ(r.status, 0);
      // The probe checks the rows the repair left, not just the printed text.
      EXPECT_EQ(Rows(vt::Query(db, c.probe)), c.expected);

      // The repaired database is clean.
      r = vt::Run(db, { "check" });
      EXPECT_EQ(r.out, Head() + PassedStages(1, 6) + "Database doesn't contain any errors\nDatabase check completed\n");
   }
}

/* Everything the repair cases break at once, every question declined: nothing changes. */
TEST_P(CheckTest, DeclinedRepairsRollBackSilently)
{
   // With every question declined, the properties rows are never created. So the timestamp
   // questions for 30, 40 and 51 never appear, and the total is 18: nodes 2, interfaces 4,
   // services 2, clusters 2, properties 1, policy 7.
   vt::TestDb db = MaintDb(GetParam());
   std::string rows = SoundRows();
   for (const RepairCase &c : RepairCases())
      rows += c.rows;
   vt::Exec(db, rows);
   // This is a snapshot to compare after the run. With 0 corrected, no commit question is asked,
   // and the table must match exactly.
   const std::string before = Rows(vt::Query(db, "SELECT object_id,name,last_modified FROM object_properties "
                                                 "ORDER BY object_id"));

   // No terminal: every question gets the safe answer at once.
   vt::RunResult r = vt::Run(db, { "check" });
   // Without a terminal, each question is echoed with N.
   const std::string no = "(Y/N) N\n";
   EXPECT_EQ(r.out,
             Head() + Stage(kNodes) + "\rMissing node object 30 properties. Create? " + no +
                "\rUnlinked node object 31 (\"lonely\"). Delete? " + no + Error(kNodes) + Stage(kInterfaces) +
                "\rMissing interface object 40 properties. Create? " + no +
                "\rUnlinked interface object 41 (\"eth9\"). Delete? " + no +
                "\rMissing interface object 42 properties. Create? " + no +
                "\rUnlinked interface object 42 (\"\"). Delete? " + no + Error(kInterfaces) + Stage(kServices) +
                "\rUnlinked network service object 50 (\"ssh\"). Delete? " + no +
                "\rMissing network service object 51 properties. Create? " + no + Error(kServices) +
                Stage(kClusters) + "\rCluster object cluster20 [20] refers to non-existing node 97. Dereference? " +
                no + "\rCluster object <unknown> [21] refers to non-existing node 96. Dereference? " + no +
                Error(kClusters) + Stage(kProperties) + "\rObject 60 [stale] has invalid timestamp. Correct? " + no +
                Error(kProperties) + Stage(kPolicy) + "\rInvalid object ID 77 used. Correct? " + no +
                "\rInvalid event ID 0x00001388 used. Correct? " + no +
                "\rInvalid event group ID 0x80000005 used. Correct? " + no +
                "\rInvalid event ID 0x00001770 used. Correct? " + no +
                "\rInvalid event ID 0x00001770 used. Correct? " + no +
                "\rInvalid event ID 0x00001770 used. Correct? " + no + "\rInvalid action ID 8 used. Correct? " + no +
                Error(kPolicy) + "18 errors was found, 0 errors was corrected\nDatabase still contain errors\n"
                "Database check completed\n");
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(Rows(vt::Query(db, "SELECT object_id,name,last_modified FROM object_properties ORDER BY object_id")),
             before);
   // The count is 7: the 2 sound rows, plus 2 from PolicyReferences, plus 3 from
   // SameMissingEventInThreeRules. All of them are kept.
   EXPECT_EQ(vt::QueryValue(db, "SELECT COUNT(*) FROM policy_event_list"), "7");
}

/* A stage line as the terminal gets it: marker and brackets white, verdict coloured. */
std::string ColorStage(const char *title)
{
   // Replaces the first character of Stage(title) with "*" in colour 15 followed by colour 7. The
   // colours are written in the "<n>" form that vt::ShowColors gives.
   return "<15>*<7>" + Stage(title).substr(1);
}

std::string ColorLine(const char *title, const char *verdict)
{
   // The colour comes from the verdict's first letter: 'P' (PASSED) is <10>, 'F' (FIXED) is <14>,
   // and anything else, such as ERROR, is <12>. Verdicts are padded to six characters so all three
   // have the same width.
   std::string colour = verdict[0] == 'P' ? "<10>" : verdict[0] == 'F' ? "<14>" : "<12>";
   // On a terminal the verdict goes on a fresh copy of the stage line, its brackets white and the
   // verdict coloured.
   return ColorStage(title) + "<15>[" + colour + verdict + "<15>]<7>\n";
}

/*
 * Keys typed on the terminal: keys other than y/n are ignored without echo;
 * the questions overwrite the stage line, the verdict goes on a second copy;
 * a stage with some repairs declined is an error; the commit is declined.
 */
TEST_P(CheckTest, TerminalAnswersAndDeclinedCommit)
{
   vt::TestDb db = MaintDb(GetParam());
   // Props(25, "stale", 0, 0) gives an invalid timestamp, as in the InvalidTimestamp case. Object
   // 25 comes before 30, so its question is asked first.
   vt::Exec(db, SoundRows() + Node(30, "0.0.0.0") + Props(25, "stale", 0, 0));
   vt::RunOptions opt;
   opt.bPty = true;
   // 'q', '\r', '1', ESC and '\n' are swallowed without echo. Upper-case 'Y' and 'N' count as
   // answers just like lower case.
   opt.keys = std::string("q\r1\x1by") + "n" + "Y" + "\nN";   // create; stamp of 25; stamp of 30; commit
   vt::RunResult r = vt::Run(db, { "check" }, opt);
   // The summary reads 3 found, 2 corrected, so the database "still contains errors". The commit
   // question is asked anyway, because some repairs were taken.
   EXPECT_EQ(vt::ShowColors(r.out),
             Head() + ColorStage(kNodes) + "\rMissing node object 30 properties. Create? (Y/N) Y\n" +
                ColorLine(kNodes, "FIXED ") + ColorLine(kInterfaces, "PASSED") + ColorLine(kServices, "PASSED") +
                ColorLine(kClusters, "PASSED") + ColorStage(kProperties) +
                "\rObject 25 [stale] has invalid timestamp. Correct? (Y/N) N\n"
                "\rObject 30 [lost_node_30] has invalid timestamp. Correct? (Y/N) Y\n" +
                ColorLine(kProperties, "ERROR ") + ColorLine(kPolicy, "PASSED") +
                "3 errors was found, 2 errors was corrected\nDatabase still contain errors\n"
                "Commit changes (Y/N) N\nRolling back changes...\nAll changes made to database was cancelled\n"
                "Database check completed\n");
   EXPECT_EQ(r.status, 0);
   // Declining the commit rolls back the created row of node 30 along with the corrected
   // timestamp. Object 25's timestamp was never changed, so it stays 0.
   EXPECT_EQ(vt::QueryValue(db, "SELECT COUNT(*) FROM object_properties WHERE object_id=30"), "0");
   EXPECT_EQ(vt::QueryValue(db, "SELECT last_modified FROM object_properties WHERE object_id=25"), "0");
}

/* Some repairs taken, some declined, the commit confirmed: the taken ones stand. */
TEST_P(CheckTest, PartialRepairCommitted)
{
   vt::TestDb db = MaintDb(GetParam());
   vt::Exec(db, SoundRows() + Props(60, "stale", 0, 0) +
                   "INSERT INTO policy_action_list (action_id) VALUES (8);\n");
   vt::RunOptions opt;
   opt.bPty = true;
   // The keys are y to correct object 60, n to decline action 8, and y to commit.
   opt.keys = "yny";
   vt::RunResult r = vt::Run(db, { "check" }, opt);
   EXPECT_EQ(vt::ShowColors(r.out),
             Head() + ColorLine(kNodes, "PASSED") + ColorLine(kInterfaces, "PASSED") + ColorLine(kServices, "PASSED") +
                ColorLine(kClusters, "PASSED") + ColorStage(kProperties) +
                "\rObject 60 [stale] has invalid timestamp. Correct? (Y/N) Y\n" + ColorLine(kProperties, "FIXED ") +
                ColorStage(kPolicy) + "\rInvalid action ID 8 used. Correct? (Y/N) N\n" + ColorLine(kPolicy, "ERROR ") +
                "2 errors was found, 1 errors was corrected\nDatabase still contain errors\n" + kCommitted);
   // The accepted timestamp repair survives the commit, even though the policy stage ended in
   // ERROR.
   EXPECT_NE(vt::QueryValue(db, "SELECT last_modified FROM object_properties WHERE object_id=60"), "0");
   // Two rows remain: the sound action 3 and the declined action 8.
   EXPECT_EQ(vt::QueryValue(db, "SELECT COUNT(*) FROM policy_action_list"), "2");
}

/*
 * A live node with an address and no subnet link is tested only once its
 * properties row can be read: the run that creates the row does not delete
 * the node on the strength of data it could not read; the next run does ask.
 */
TEST_P(CheckTest, NodeWithoutPropertiesGetsNoSubnetTest)
{
   vt::TestDb db = MaintDb(GetParam());
   vt::Exec(db, SoundRows() + Node(30, "10.0.0.30"));
   // First run, no terminal: the create is declined. No subnet question is asked for node 30,
   // although it has an address and no nsmap row.
   vt::RunResult r = vt::Run(db, { "check" });
   EXPECT_EQ(r.out, Head() + Stage(kNodes) + "\rMissing node object 30 properties. Create? (Y/N) N\n" +
                       Error(kNodes) + PassedStages(2, 6) +
                       "1 errors was found, 0 errors was corrected\nDatabase still contain errors\n"
                       "Database check completed\n");

   // This run creates and stamps the row, but still asks nothing about the missing subnet link.
   r = vt::Run(db, { "-f", "check" });
   EXPECT_EQ(r.out, Head() + Stage(kNodes) + "\rMissing node object 30 properties. Create? (Y/N) Y\n" +
                       Fixed(kNodes) + PassedStages(2, 4) + Stage(kProperties) +
                       "\rObject 30 [lost_node_30] has invalid timestamp. Correct? (Y/N) Y\n" + Fixed(kProperties) +
                       PassedStages(6, 6) + "2 errors was found, 2 errors was corrected\n"
                       "All errors in database was fixed\n" + kCommitted);

   // Only now, with a readable properties row, is node 30 found unlinked and deleted under the
   // name it was given.
   r = vt::Run(db, { "-f", "check" });
   EXPECT_EQ(r.out, Head() + Stage(kNodes) + "\rUnlinked node object 30 (\"lost_node_30\"). Delete? (Y/N) Y\n" +
                       Fixed(kNodes) + PassedStages(2, 6) + "1 errors was found, 1 errors was corrected\n"
                       "All errors in database was fixed\n" + kCommitted);
   EXPECT_EQ(vt::QueryValue(db, "SELECT COUNT(*) FROM nodes WHERE id=30"), "0");
}

/* Database texts cannot steer the terminal: control characters in a name are shown visibly. */
TEST_P(CheckTest, StoredNameIsShownSafely)
{
   const vt::Engine e = GetParam();
   vt::TestDb db = MaintDb(e);
   // Object 60's invalid timestamp makes the check print the name that is set just below.
   vt::Exec(db, SoundRows() + Props(60, "stale", 0, 0));
   // 'x', ESC, '[2Jy' (an escape sequence that clears the screen)
   const char *name = e == vt::Engine::SQLite  ? "'x' || char(27) || '[2Jy'"
                      : e == vt::Engine::MySQL ? "CONCAT('x',CHAR(27 USING utf8mb4),'[2Jy')"
                                               : "'x' || chr(27) || '[2Jy'";
   // Each dialect writes character 27 differently, hence the per-engine expression chosen above.
   vt::Exec(db, std::string("UPDATE object_properties SET name=") + name + " WHERE object_id=60");
   vt::RunResult r = vt::Run(db, { "check" });
   // ESC appears as the two visible characters "^[", so the "[2J" after it is printed as plain
   // text.
   EXPECT_EQ(r.out, Head() + PassedStages(1, 4) + Stage(kProperties) +
                       "\rObject 60 [x^[[2Jy] has invalid timestamp. Correct? (Y/N) N\n" + Error(kProperties) +
                       PassedStages(6, 6) + "1 errors was found, 0 errors was corrected\nDatabase still contain errors\n"
                       "Database check completed\n");
}

/* A database of another format version is refused before the lock is read or a stage runs. */
TEST_P(CheckTest, OtherFormatVersionIsRefused)
{
   struct
   {
      // An empty version deletes the row instead, and the refusal then shows "0".
      std::string version;   /* stored DBFormatVersion; empty: no row */
      std::string shown;
   } cases[] = {
      { std::to_string(vt::kToolVersion - 1), std::to_string(vt::kToolVersion - 1) },
      { std::to_string(vt::kToolVersion + 1), std::to_string(vt::kToolVersion + 1) },
      { "", "0" },
   };
   for (const auto &c : cases)
   {
      SCOPED_TRACE(c.version.empty() ? "no row" : c.version);
      vt::TestDb db = MaintDb(GetParam());
      // A locked database with a broken row: neither the lock nor the row is looked at.
      vt::Exec(db, Props(60, "stale", 0, 0));
      // The lock would normally prompt. The expected output has no prompt, so the version is
      // refused before the lock is read.
      vt::SetConfigValue(db, "DBLockStatus", "srv1");
      ct::SetFormatVersion(db, c.version);
      vt::RunResult r = vt::Run(db, { "-f", "check" });
      EXPECT_EQ(r.out, Head() + vt::OtherVersionRefusal(c.shown) + "Database check aborted\n");
      EXPECT_EQ(r.status, 0);
      // Even under -f, which would otherwise answer the lock question, the lock is left as it was.
      EXPECT_EQ(vt::ConfigValue(db, "DBLockStatus"), "srv1");
      EXPECT_EQ(vt::QueryValue(db, "SELECT last_modified FROM object_properties WHERE object_id=60"), "0");
   }
}

/* A locked database: the unlock question; no aborts, yes clears the lock and the check runs. */
TEST_P(CheckTest, LockedDatabaseAsksForUnlock)
{
   // The prompt is built from the two config values set below.
   const std::string prompt = "Database is locked by server srv1 [pid 42]\nDo you wish to force database unlock? (Y/N) ";
   vt::TestDb db = MaintDb(GetParam());
   vt::Exec(db, SoundRows() + Props(60, "stale", 0, 0));
   vt::SetConfigValue(db, "DBLockStatus", "srv1");
   vt::SetConfigValue(db, "DBLockInfo", "pid#2042");

   vt::RunOptions opt;
   opt.bPty = true;
   // 'n' refuses the unlock. The run aborts before any stage, and the lock stays.
   opt.keys = "n";
   vt::RunResult r = vt::Run(db, { "check" }, opt);
   EXPECT_EQ(r.out, Head() + prompt + "N\nDatabase check aborted\n");
   EXPECT_EQ(vt::ConfigValue(db, "DBLockStatus"), "srv1");

   // Without a terminal the answer is no as well.
   r = vt::Run(db, { "check" });
   // Without a terminal the answer is echoed as N, as on a terminal.
   EXPECT_EQ(r.out, Head() + prompt + "N\nDatabase check aborted\n");

   // The unlock stands by itself even though the check's repairs are rolled back.
   opt.keys = "yyn";
   // Keys: y unlocks, y corrects object 60, n declines the commit.
   r = vt::Run(db, { "check" }, opt);
   EXPECT_EQ(vt::ShowColors(r.out),
             Head() + prompt + "Y\nDatabase lock removed\n" + ColorLine(kNodes, "PASSED") +
                ColorLine(kInterfaces, "PASSED") + ColorLine(kServices, "PASSED") + ColorLine(kClusters, "PASSED") +
                ColorStage(kProperties) + "\rObject 60 [stale] has invalid timestamp. Correct? (Y/N) Y\n" +
                ColorLine(kProperties, "FIXED ") + ColorLine(kPolicy, "PASSED") +
                "1 errors was found, 1 errors was corrected\nAll errors in database was fixed\n"
                "Commit changes (Y/N) N\nRolling back changes...\nAll changes made to database was cancelled\n"
                "Database check completed\n");
   // The lock is "UNLOCKED" even though the timestamp repair was rolled back and is still 0.
   EXPECT_EQ(vt::ConfigValue(db, "DBLockStatus"), "UNLOCKED");
   EXPECT_EQ(vt::QueryValue(db, "SELECT last_modified FROM object_properties WHERE object_id=60"), "0");

   // -f answers the lock question too.
   vt::SetConfigValue(db, "DBLockStatus", "srv1");
   // The lock is set again so that -f has a lock question to answer.
   r = vt::Run(db, { "-f", "check" });
   EXPECT_EQ(r.out, Head() + prompt + "Y\nDatabase lock removed\n" + PassedStages(1, 4) + Stage(kProperties) +
                       "\rObject 60 [stale] has invalid timestamp. Correct? (Y/N) Y\n" + Fixed(kProperties) +
                       PassedStages(6, 6) + "1 errors was found, 1 errors was corrected\n"
                       "All errors in database was fixed\n" + kCommitted);
   EXPECT_EQ(vt::ConfigValue(db, "DBLockStatus"), "UNLOCKED");
   EXPECT_NE(vt::QueryValue(db, "SELECT last_modified FROM object_properties WHERE object_id=60"), "0");
}

/* -t echoes every select and repair of the stages, in white and green on a terminal. */
TEST_P(CheckTest, TraceShowsStageStatements)
{
   vt::TestDb db = MaintDb(GetParam());
   // The cluster lists node 97, which does not exist. Cluster 20 has no properties row in this
   // database, so it shows as <unknown>.
   vt::Exec(db, "INSERT INTO cluster_members (cluster_id,node_id) VALUES (20,97);\n");
   // With -t and no terminal, a stage with traced statements ends with a bare "[PASSED]" line
   // instead of Passed(title).
   vt::RunResult r = vt::Run(db, { "-t", "-f", "check" });
   // Formats one traced statement as the tool echoes it.
   auto t = [](const std::string &q) { return ">>> " + q + "\n"; };
   // For each cluster member, the check selects the node, then the cluster's name, and only after
   // the answer issues the DELETE. The other stages show only their table select when nothing is
   // wrong.
   EXPECT_EQ(r.out, Head() + Stage(kNodes) + t("SELECT id,primary_ip FROM nodes") + "[PASSED]\n" +
                       Stage(kInterfaces) + t("SELECT id,node_id FROM interfaces") + "[PASSED]\n" + Stage(kServices) +
                       t("SELECT id,node_id FROM network_services") + "[PASSED]\n" + Stage(kClusters) +
                       t("SELECT cluster_id,node_id FROM cluster_members") + t("SELECT id FROM nodes WHERE id=97") +
                       t("SELECT name FROM object_properties WHERE object_id=20") +
                       "\rCluster object <unknown> [20] refers to non-existing node 97. Dereference? (Y/N) Y\n" +
                       t("DELETE FROM cluster_members WHERE cluster_id=20 AND node_id=97") + Fixed(kClusters) +
                       Stage(kProperties) + t("SELECT object_id,name,last_modified FROM object_properties") +
                       "[PASSED]\n" + Stage(kPolicy) + t("SELECT object_id FROM policy_source_list") +
                       t("SELECT event_code FROM policy_event_list") + t("SELECT action_id FROM policy_action_list") +
                       "[PASSED]\n1 errors was found, 1 errors was corrected\nAll errors in database was fixed\n" +
                       kCommitted);
}

/* A trigger that refuses to delete the row of `table` where `condition` holds, with `message`. */
std::string Refusal(vt::Engine e, const std::string &name, const std::string &table, const std::string &condition,
                    const std::string &message)
{
   // Every branch reads the deleted row through old.<column>, so the same condition text works in
   // all three. The message becomes the engine error shown inside "SQL query failed (...)". SQLite
   // uses RAISE(ABORT) and MySQL uses SIGNAL SQLSTATE '45000'.
   switch (e)
   {
      case vt::Engine::SQLite:
         return "CREATE TRIGGER " + name + " BEFORE DELETE ON " + table + " WHEN " + condition +
                " BEGIN SELECT RAISE(ABORT,'" + message + "'); END;\n";
      case vt::Engine::MySQL:
         return "CREATE TRIGGER " + name + " BEFORE DELETE ON " + table + " FOR EACH ROW BEGIN IF " + condition +
                " THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT='" + message + "'; END IF; END;\n";
      default:
         // PostgreSQL triggers call a function, so one raising the message is created first. Any
         // engine not matched above gets this form.
         return "CREATE FUNCTION " + name + "_f() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION '" + message +
                "'; END $$ LANGUAGE plpgsql;\n"
                "CREATE TRIGGER " + name + " BEFORE DELETE ON " + table + " FOR EACH ROW WHEN (" + condition +
                ") EXECUTE PROCEDURE " + name + "_f();\n";
   }
}

/* The output with every engine error text replaced by "<error>". */
std::string MaskErrors(const std::string &out)
{
   // For example, "x SQL query failed (no table):\nQ" becomes "x SQL query failed (<error>):\nQ".
   std::string masked;
   size_t pos = 0;
   const std::string head = "SQL query failed (";
   for (;;)
   {
      // The search starts at pos, so each error is masked once, in order.
      size_t at = out.find(head, pos);
      size_t close = at == std::string::npos ? at : out.find("):\n", at);
      // Stops when no head is left, or when a head has no closing "):\n". The rest is then copied
      // unchanged.
      if (close == std::string::npos)
         break;
      // Copies the text up to the head, then the head and the mask. Resuming at close keeps the
      // "):\n" and the statement line that follows.
      masked += out.substr(pos, at - pos) + head + "<error>";
      pos = close;
   }
   return masked + out.substr(pos);
}

/*
 * Repairs that fail: shown where they happen, counted only by each stage's
 * own rule, and the other repairs of the same transaction still committed.
 */
TEST_P(CheckTest, FailingRepairs)
{
   const vt::Engine e = GetParam();
   vt::TestDb db = MaintDb(e);
   // All three refusals are installed with the rows, so they fire during the check's own deletes.
   vt::Exec(db, SoundRows() +
                   // node 31: its delete fails; node 32: its acl delete fails
                   Node(31, "10.0.0.31") + Props(31, "n31") +
                   "INSERT INTO acl (object_id) VALUES (31);\n" +
                   Node(32, "10.0.0.32") + Props(32, "n32") +
                   "INSERT INTO acl (object_id) VALUES (32);\n" +
                   // interface 41: gone, but its properties delete fails; it still counts
                   "INSERT INTO interfaces (id,node_id) VALUES (41,99);\n" + Props(41, "eth9") +
                   Refusal(e, "keep31", "nodes", "old.id=31", "node 31 is protected") +
                   Refusal(e, "keepacl32", "acl", "old.object_id=32", "acl 32 is protected") +
                   Refusal(e, "keep41", "object_properties", "old.object_id=41", "properties 41 are protected"));
   // -f answers yes to everything, so every delete is attempted.
   vt::RunResult r = vt::Run(db, { "-f", "check" });
   // Summary: 3 found, 1 corrected. The two node deletes that hit a refusal leave the nodes stage
   // in ERROR and count as not corrected. Interface 41's row goes despite the failing properties
   // delete, so the interfaces stage reads FIXED and counts it.
   const std::string expected = Head() + Stage(kNodes) + "\rUnlinked node object 31 (\"n31\"). Delete? (Y/N) Y\n" +
                       "SQL query failed (node 31 is protected):\nDELETE FROM nodes WHERE id=31\n" +
                       "\rUnlinked node object 32 (\"n32\"). Delete? (Y/N) Y\n" +
                       "SQL query failed (acl 32 is protected):\nDELETE FROM acl WHERE object_id=32\n" +
                       Error(kNodes) + Stage(kInterfaces) + "\rUnlinked interface object 41 (\"eth9\"). Delete? (Y/N) Y\n" +
                       "SQL query failed (properties 41 are protected):\n"
                       "DELETE FROM object_properties WHERE object_id=41\n" +
                       Fixed(kInterfaces) + PassedStages(3, 6) + "3 errors was found, 1 errors was corrected\n"
                       "Database still contain errors\n" + kCommitted;
   // Both sides are masked, so on every engine only the structure around the error text is
   // compared.
   EXPECT_EQ(MaskErrors(r.out), MaskErrors(expected));
   if (e == vt::Engine::SQLite)
   {
      // On SQLite the trigger message is expected verbatim as the error text.
      EXPECT_EQ(r.out, expected);
   }
   // Node 31 stays whole: its access rights and properties are not taken from it.
   EXPECT_EQ(Rows(vt::Query(db, "SELECT (SELECT COUNT(*) FROM nodes WHERE id=31),"
                                "(SELECT COUNT(*) FROM acl WHERE object_id=31),"
                                "(SELECT COUNT(*) FROM object_properties WHERE object_id=31)")),
             "1|1|1;");
   // Node 32 is gone with its properties; only the protected acl row remains.
   EXPECT_EQ(Rows(vt::Query(db, "SELECT (SELECT COUNT(*) FROM nodes WHERE id=32),"
                                "(SELECT COUNT(*) FROM acl WHERE object_id=32),"
                                "(SELECT COUNT(*) FROM object_properties WHERE object_id=32)")),
             "0|1|0;");
   // Interface 41's own row is deleted, although its properties row was protected.
   EXPECT_EQ(vt::QueryValue(db, "SELECT COUNT(*) FROM interfaces WHERE id=41"), "0");
}

/* A table that cannot be read ends its stage with a verdict and the next stage runs. */
TEST_P(CheckTest, UnreadableTableSkipsItsWork)
{
   vt::TestDb db = MaintDb(GetParam());
   // Two tables are dropped so that one stage fails its only select and another fails one of
   // three. Object 60 and action 8 still give each stage something to repair.
   vt::Exec(db, Props(60, "stale", 0, 0) + "DROP TABLE interfaces;\nDROP TABLE policy_event_list;\n"
                "INSERT INTO policy_action_list (action_id) VALUES (8);\n");
   // A failed select prints "SQL query failed:" with no engine text. The policy stage still
   // reaches action 8 and repairs it, yet ends in ERROR, and the count of failed selects is 2.
   vt::RunResult r = vt::Run(db, { "-f", "check" });
   // A stage that could not read its table is no "PASSED" (nor "FIXED "),
   // and the summary says that the check is incomplete.
   EXPECT_EQ(r.out, Head() + PassedStages(1, 1) + Stage(kInterfaces) +
                       "SQL query failed:\nSELECT id,node_id FROM interfaces\n" + Error(kInterfaces) +
                       PassedStages(3, 4) + Stage(kProperties) +
                       "\rObject 60 [stale] has invalid timestamp. Correct? (Y/N) Y\n" + Fixed(kProperties) +
                       Stage(kPolicy) + "SQL query failed:\nSELECT event_code FROM policy_event_list\n" +
                       "\rInvalid action ID 8 used. Correct? (Y/N) Y\n" + Error(kPolicy) +
                       "The check is incomplete (failed selects: 2): what could not be read may hold errors\n"
                       "2 errors was found, 2 errors was corrected\nAll errors in database was fixed\n" + kCommitted);
}

/* The sample of examples/: batch loads it, check -f repairs all of it, and a second check is clean. */
TEST_P(CheckTest, DemoBrokenReferences)
{
   vt::TestDb db = MaintDb(GetParam());
   // batch prints only the banner when every statement of the file runs.
   vt::RunResult r = vt::Run(db, { "batch", vt::SourceDir() + "/examples/demo_broken_refs.sql" });
   ASSERT_EQ(r.out, vt::kBanner);
   r = vt::Run(db, { "-f", "check" });
   const std::string yes = "(Y/N) Y\n";
   // The sample holds 6 problems, one kind per stage except services, and -f fixes them all.
   EXPECT_EQ(r.out, Head() + Stage(kNodes) + "\rMissing node object 110 properties. Create? " + yes +
                       "\rUnlinked node object 140 (\"old-switch\"). Delete? " + yes + Fixed(kNodes) + Stage(kInterfaces) +
                       "\rUnlinked interface object 121 (\"eth9\"). Delete? " + yes + Fixed(kInterfaces) +
                       Passed(kServices) + Stage(kClusters) +
                       "\rCluster object web-cluster [130] refers to non-existing node 998. Dereference? " + yes +
                       Fixed(kClusters) + Stage(kProperties) +
                       "\rObject 110 [lost_node_110] has invalid timestamp. Correct? " + yes + Fixed(kProperties) +
                       Stage(kPolicy) + "\rInvalid action ID 7 used. Correct? " + yes + Fixed(kPolicy) +
                       "6 errors was found, 6 errors was corrected\nAll errors in database was fixed\n" + kCommitted);
   r = vt::Run(db, { "check" });
   // A second run proves nothing from the sample is left.
   EXPECT_EQ(r.out, Head() + PassedStages(1, 6) + "Database doesn't contain any errors\nDatabase check completed\n");
}

// Instantiates the suite once per engine, each named by vt::EngineName so the engine appears in
// the test name.
INSTANTIATE_TEST_SUITE_P(Engines, CheckTest, ::testing::ValuesIn(vt::TestEngines()),
                         [](const auto &info) { return std::string(vt::EngineName(info.param)); });

}  // namespace
