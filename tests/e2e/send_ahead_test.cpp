// Statements sent ahead against statements sent one at a time: the queued
// statements of the upgrade steps (operation lists, config rows, per-row
// loops) and the probes that the check stages send ahead must leave
// everything as one-at-a-time execution leaves it.  Each case runs the tool
// twice, on two equal databases: once with VLDBMGR_SEND_AHEAD=0 (one at a
// time) and once as it runs by default; the whole standard output and
// standard error, the exit status and the final database must be the same.
// The cases hold damage where a repair changes what a later row's probe
// sees, tables longer than one window or batch, and failures in the middle
// of a batch, with and without -X.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "check_testdb.h"
#include "harness.h"

namespace {

using ct::Props;

std::string Row(const std::string &table, const std::string &columns, const std::string &values)
{
   return "INSERT INTO " + table + " (" + columns + ") VALUES (" + values + ");\n";
}

std::string Ids(int a, int b) { return std::to_string(a) + "," + std::to_string(b); }

/*
 * A database at the current version with damage in every stage, over more
 * rows than one window of probes sent ahead:
 *  - 450 nodes: every 7th without properties, every 11th live with an
 *    address but no subnet link (stage 1 deletes it), every 13th deleted;
 *  - 450 interfaces on those nodes (the ones on deleted nodes become
 *    orphans after stage 1), every 9th without properties;
 *  - interface 6000 is an orphan: its delete also removes properties row
 *    6000, which interfaces 6001 to 6003 (further down the table) name as
 *    their parent, so that their parent probe finds a row before the repair
 *    and none after it; interface 6100 has no properties row: its
 *    placeholder makes the parent of interface 6101 (an orphan before the
 *    repair) a live one;
 *  - network services, cluster members on nodes that stage 1 deletes or
 *    that never existed, timestamps of 0, and policy rows naming missing
 *    objects, events (one three times), groups and actions.
 */
vt::TestDb DamagedCheckDb(vt::Engine e)
{
   vt::TestDb db = vt::InitDb(e);
   std::string sql = "BEGIN;\n";
   for (int i = 0; i < 450; i++)
   {
      int id = 1000 + i;
      sql += Row("nodes", "id,primary_ip,community", std::to_string(id) + ",'10.1." + std::to_string(i / 200) + "." +
                                                        std::to_string(i % 200 + 1) + "','public'");
      if (i % 7 == 0)
         continue;
      sql += Props(id, "node" + std::to_string(id), i % 13 == 0 ? 1 : 0, i % 17 == 0 ? 0 : 1700000000);
      if (i % 11 != 0)
         sql += Row("nsmap", "subnet_id,node_id", Ids(2, id));
   }
   for (int i = 0; i < 450; i++)
   {
      int id = 5000 + i;
      sql += Row("interfaces", "id,node_id", Ids(id, 1000 + (i * 7) % 450));
      if (i % 9 != 0)
         sql += Props(id, "if" + std::to_string(id));
      if (i == 150)
      {
         sql += Row("interfaces", "id,node_id", Ids(6000, 999999)) + Props(6000, "if6000");
         sql += Row("interfaces", "id,node_id", Ids(6100, 1001));
      }
      if (i == 190 || i == 260 || i == 400)
         sql += Row("interfaces", "id,node_id", Ids(6001 + (i == 260) + 2 * (i == 400), 6000)) +
                Props(6001 + (i == 260) + 2 * (i == 400), "chained");
      if (i == 300)
         sql += Row("interfaces", "id,node_id", Ids(6101, 6100)) + Props(6101, "placeholder child");
   }
   for (int i = 0; i < 40; i++)
   {
      int id = 7000 + i;
      sql += Row("network_services", "id,node_id,poller_node_id,check_request,check_responce",
                 Ids(id, 1000 + i * 11 % 450) + ",0,'#00','#00'");
      if (i % 5 != 0)
         sql += Props(id, "svc" + std::to_string(id));
   }
   sql += Props(20, "cluster20") + Props(21, "cluster21");
   for (int i = 0; i < 30; i++)
      sql += Row("cluster_members", "cluster_id,node_id", Ids(20 + i % 2, i % 3 == 0 ? 1000 + i * 11 : 900 + i));
   sql += "INSERT INTO event_cfg (event_code,event_name,description) VALUES (90001,'TEST_EVENT','#00');\n"
          "INSERT INTO event_groups (id) VALUES (-2147483647);\n"
          "INSERT INTO actions (action_id,action_data) VALUES (3,'#00');\n";
   for (int i = 0; i < 250; i++)
   {
      sql += Row("policy_source_list", "object_id", std::to_string(i % 4 == 0 ? 888000 + i : 1001 + i));
      sql += Row("policy_event_list", "rule_id,event_code",
                 Ids(i, i % 50 == 7 ? 91234 : (i % 3 == 0 ? -2147483647 : (i % 31 == 0 ? -2147483000 : 90001))));
      sql += Row("policy_action_list", "action_id", std::to_string(i % 6 == 0 ? 40 + i : 3));
   }
   vt::Exec(db, sql + "COMMIT;\n");
   return db;
}

/* A fresh database loaded from tests/fixtures/v<version>.sql, then extra rows. */
vt::TestDb FixtureWithRows(vt::Engine e, int version, const std::string &extra)
{
   vt::TestDb db = vt::FixtureDb(e, version, "");
   if (!extra.empty())
      vt::Exec(db, "BEGIN;\n" + extra + "COMMIT;\n");
   return db;
}

/* n rows made by row(i), for i from 0. */
std::string Rows(int n, const std::function<std::string(int)> &row)
{
   std::string sql;
   for (int i = 0; i < n; i++)
      sql += row(i);
   return sql;
}

/* Version 14, with more items and policy events than one batch holds. */
vt::TestDb V14Db(vt::Engine e)
{
   return FixtureWithRows(e, 14, Rows(1200, [](int i) { return "INSERT INTO items VALUES (" + std::to_string(3000 + i) + ",'');\n"; }) +
                              Rows(1100, [](int i) {
                                 return Row("policy_event_list", "rule_id,event_id", Ids(100 + i, 7000 + i % 13));
                              }));
}

/* Version 65, with a condition map longer than one batch. */
vt::TestDb V65Db(vt::Engine e)
{
   return FixtureWithRows(e, 65, Rows(1500, [](int i) {
                       return Row("cond_dci_map", "condition_id,dci_id,node_id,dci_func,num_polls",
                                  std::to_string(100 + i / 4) + "," + std::to_string(i) + ",5,0,1");
                    }));
}

vt::TestDb V48Db(vt::Engine e) { return vt::FixtureDb(e, 48, ""); }

/* Version 48 whose config table refuses the row ActiveDiscoveryInterval,
   the second of the three config rows of the step from 53 to 54. */
vt::TestDb V48RefusedConfigDb(vt::Engine e)
{
   vt::TestDb db = vt::FixtureDb(e, 48, "");
   vt::RefuseConfigWrite(db, "INSERT", "NEW.var_name='ActiveDiscoveryInterval'");
   return db;
}

/* Version 48 with more nodes than one batch of the reindex step takes, each
   with its data table and old index, and node 7777 without a data table
   (its new index fails). */
vt::TestDb V48NodesDb(vt::Engine e)
{
   std::string sql = Rows(270, [](int i) {
      std::string id = std::to_string(100 + i);
      return Row("nodes",
                 "id,primary_ip,node_flags,snmp_version,community,status_poll_type,agent_port,auth_method,"
                 "secret,snmp_oid,description,node_type,agent_version,platform_name,poller_node_id,zone_guid",
                 id + ",'10.2.0.1',0,1,'public',0,4700,0,'#00','#00','#00',0,'0.2.20','Linux',0,0") +
             "CREATE TABLE idata_" + id + " (item_id integer not null,idata_timestamp integer not null);\n"
             "CREATE INDEX idx_idata_" + id + "_timestamp ON idata_" + id + "(idata_timestamp);\n";
   });
   sql += Row("nodes",
              "id,primary_ip,node_flags,snmp_version,community,status_poll_type,agent_port,auth_method,"
              "secret,snmp_oid,description,node_type,agent_version,platform_name,poller_node_id,zone_guid",
              "7777,'10.2.0.2',0,1,'public',0,4700,0,'#00','#00','#00',0,'0.2.20','Linux',0,0");
   return FixtureWithRows(e, 48, sql);
}

/* What differs between two runs by design: fresh GUIDs (of init and of the
   step to 41) and the clock of the repairs and copies; each statement where
   its table and column exist. */
const char *const kNormalize[] = {
   "UPDATE object_properties SET last_modified=1 WHERE last_modified>1700000000",
   "UPDATE users SET guid='-'",
   "UPDATE user_groups SET guid='-'",
};

/* The lines of a that b lacks and the lines of b that a lacks, as a list
   that reads well in a failure. */
std::string LineDifference(const std::string &a, const std::string &b)
{
   auto lines = [](const std::string &text) {
      std::multiset<std::string> set;
      size_t start = 0;
      while (start < text.size())
      {
         size_t end = text.find('\n', start);
         if (end == std::string::npos)
            end = text.size();
         set.insert(text.substr(start, end - start));
         start = end + 1;
      }
      return set;
   };
   std::multiset<std::string> la = lines(a), lb = lines(b);
   std::string diff;
   for (const std::string &line : la)
      if (lb.count(line) < la.count(line) && diff.size() < 4000)
         diff += "- " + line + "\n";
   for (const std::string &line : lb)
      if (la.count(line) < lb.count(line) && diff.size() < 8000)
         diff += "+ " + line + "\n";
   return diff;
}

struct Case
{
   const char *name;
   vt::TestDb (*make)(vt::Engine);
   std::vector<std::string> args;
   std::vector<std::string> env;
   const char *shows;   // in the output of both runs: the case reaches what it is about
};

std::vector<std::string> Fault(int at, const char *from)
{
   return { "VLDBMGR_FAULT=fail:" + std::to_string(at), std::string("VLDBMGR_FAULT_FROM=") + from };
}

const Case kCases[] = {
   // Interface 6003 (past the first window) is an orphan only once 6000 is deleted.
   { "CheckRepairsAll", DamagedCheckDb, { "-f", "check" }, {},
     "\rUnlinked interface object 6003 (\"chained\"). Delete? (Y/N) Y\n" },
   { "CheckAnswersNo", DamagedCheckDb, { "check" }, {},
     "\rUnlinked interface object 6101 (\"placeholder child\"). Delete? (Y/N) N\n" },
   // A probe fails in the middle of a window: that row sees the failure, the rows after it do not.
   { "CheckProbeFails", DamagedCheckDb, { "-f", "check" }, Fault(7, "SELECT id,node_id FROM interfaces"),
     "SQL query failed:\nSELECT " },
   { "CheckRepairFails", DamagedCheckDb, { "-f", "check" }, Fault(2, "DELETE FROM nodes WHERE id=1011"),
     "(fault injected at statement 2):\nDELETE FROM object_properties WHERE object_id=1011\n" },
   { "UpgradeFrom14", V14Db, { "upgrade" }, {}, "Database upgrade succeeded\n" },
   { "UpgradeFrom48", V48Db, { "upgrade" }, {}, "Database upgrade succeeded\n" },
   { "UpgradeFrom65", V65Db, { "upgrade" }, {}, "Database upgrade succeeded\n" },
   // The reindex step over two batches of nodes: a new index fails where the
   // data table is missing, and a statement fails in the middle of the first
   // batch (a shown CREATE where the engine sends ahead; on MySQL, whose
   // journal adds statements, it may be a DROP that fails unseen).
   { "ReindexNodes", V48NodesDb, { "upgrade" }, {}, "   * idata_7777\nSQL query failed (" },
   { "ReindexNodeFails", V48NodesDb, { "upgrade" }, Fault(100, "SELECT id FROM nodes"), "   * idata_7777\n" },
   // The 1,101st of 1,202 item rows fails: in the second batch of the loop.
   { "ItemRowFails", V14Db, { "upgrade" }, Fault(1101, "SELECT item_id FROM items"),
     "(fault injected at statement 1101):\nINSERT INTO raw_dci_values " },
   { "ItemRowFailsX", V14Db, { "-X", "upgrade" }, Fault(1101, "SELECT item_id FROM items"),
     "(fault injected at statement 1101):\nINSERT INTO raw_dci_values " },
   // A row of the rebuilt condition map fails, in the second and in the first batch.
   { "MapRowFails", V65Db, { "upgrade" }, Fault(1200, "CREATE TABLE cond_dci_map"),
     "(fault injected at statement 1200):\nINSERT INTO cond_dci_map " },
   { "MapRowFailsX", V65Db, { "-X", "upgrade" }, Fault(3, "CREATE TABLE cond_dci_map"),
     "(fault injected at statement 3):\nINSERT INTO cond_dci_map " },
   { "GuidRowFailsX", V14Db, { "-X", "upgrade" }, Fault(2, "SELECT id FROM users"),
     "(fault injected at statement 2):\nUPDATE users SET guid=" },
   // A step's operation list goes with its new version: a statement in the
   // middle of the list fails (the schema change after it waits behind it),
   // and the new version itself.
   { "StepListFails", V48Db, { "upgrade" }, Fault(1, "ADD all_thresholds"),
     "(fault injected at statement 1):\nUPDATE items SET all_thresholds=0\n" },
   { "StepListFailsX", V48Db, { "-X", "upgrade" }, Fault(1, "ADD all_thresholds"),
     "(fault injected at statement 1):\nUPDATE items SET all_thresholds=0\n" },
   { "VersionWriteFails", V48Db, { "upgrade" }, Fault(1, "var_name='MailEncoding'"),
     "(fault injected at statement 1):\nUPDATE config SET var_value='52' WHERE var_name='DBFormatVersion'\n" },
   // Config rows: their selects go ahead together, their writes wait; the
   // server refuses the second row's write.
   { "ConfigRowFails", V48RefusedConfigDb, { "upgrade" }, {},
     "):\nINSERT INTO config (var_name,var_value,is_visible,need_server_restart) VALUES ('ActiveDiscoveryInterval'" },
   { "ConfigRowFailsX", V48RefusedConfigDb, { "-X", "upgrade" }, {},
     "):\nINSERT INTO config (var_name,var_value,is_visible,need_server_restart) VALUES ('ActiveDiscoveryInterval'" },
};

struct SendAheadTest : ::testing::TestWithParam<std::tuple<vt::Engine, int>>
{
};

TEST_P(SendAheadTest, SameAsOneAtATime)
{
   const vt::Engine e = std::get<0>(GetParam());
   const Case &c = kCases[std::get<1>(GetParam())];

   vt::TestDb one = c.make(e);
   vt::TestDb ahead = c.make(e);
   vt::RunOptions optOne, optAhead;
   optOne.env = c.env;
   optOne.env.push_back("VLDBMGR_SEND_AHEAD=0");
   optAhead.env = c.env;
   vt::RunResult rOne = vt::Run(one, c.args, optOne);
   vt::RunResult rAhead = vt::Run(ahead, c.args, optAhead);

   // Fresh GUIDs are shown where a statement that holds one fails, and
   // MySQL names the database in its messages.
   const std::regex guid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
   for (vt::RunResult *r : { &rOne, &rAhead })
   {
      const std::string &name = (r == &rOne ? one : ahead).name;
      r->out = std::regex_replace(r->out, guid, "<guid>");
      for (size_t at = r->out.find(name); at != std::string::npos; at = r->out.find(name, at))
         r->out.replace(at, name.size(), "<db>");
   }
   EXPECT_NE(rOne.out.find(c.shows), std::string::npos) << rOne.out;
   EXPECT_EQ(rOne.status, rAhead.status);
   EXPECT_EQ(rOne.out, rAhead.out) << LineDifference(rOne.out, rAhead.out);
   EXPECT_EQ(rOne.err, rAhead.err);
   for (const char *pszNormalize : kNormalize)
   {
      vt::TryExec(one, pszNormalize);
      vt::TryExec(ahead, pszNormalize);
   }
   std::string snapOne = vt::Snapshot(one), snapAhead = vt::Snapshot(ahead);
   EXPECT_TRUE(snapOne == snapAhead) << "one at a time (-), sent ahead (+):\n" << LineDifference(snapOne, snapAhead);
}

std::vector<std::tuple<vt::Engine, int>> AllCases()
{
   std::vector<std::tuple<vt::Engine, int>> all;
   for (vt::Engine e : vt::TestEngines())
      for (int i = 0; i < (int)(sizeof(kCases) / sizeof(kCases[0])); i++)
         all.emplace_back(e, i);
   return all;
}

INSTANTIATE_TEST_SUITE_P(Cases, SendAheadTest, ::testing::ValuesIn(AllCases()),
                         [](const testing::TestParamInfo<std::tuple<vt::Engine, int>> &info) {
                            return std::string(kCases[std::get<1>(info.param)].name) + "_" +
                                   vt::EngineName(std::get<0>(info.param));
                         });

}  // namespace
