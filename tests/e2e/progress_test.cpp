/*
 * The progress indicator: on a terminal it shows during a long check stage
 * and leaves the screen exactly as the plain output; a pipe gets the plain
 * output byte for byte.  The silence before the indicator is cut to nothing
 * (VLDBMGR_PROGRESS_DELAY_MS=0), so that a few thousand rows are enough.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "check_testdb.h"
#include "harness.h"

using namespace ct;

namespace {

const int kNodeCount = 2000;

/* Sound nodes, each with its properties, its subnet link and one interface. */
std::string ManyNodes(int count)
{
   std::string sql = "BEGIN;\nINSERT INTO object_properties (object_id,name,status,is_deleted,image_id,inherit_access_rights,"
                     "last_modified,status_calc_alg,status_prop_alg,status_fixed_val,status_shift,status_translation,"
                     "status_single_threshold,status_thresholds,comments) VALUES (2,'subnet2',0,0,0,1,1700000000,0,0,0,0,0,0,"
                     "'00000000','#00');\n";
   for (int i = 0; i < count; i++)
   {
      std::string node = std::to_string(1000 + 2 * i);
      std::string iface = std::to_string(1001 + 2 * i);
      sql += "INSERT INTO nodes (id,primary_ip,community) VALUES (" + node + ",'10.1." + std::to_string(i / 250) + "." +
             std::to_string(i % 250 + 1) + "','public');\n";
      sql += "INSERT INTO nsmap (subnet_id,node_id) VALUES (2," + node + ");\n";
      sql += "INSERT INTO interfaces (id,node_id) VALUES (" + iface + "," + node + ");\n";
      for (const std::string &id : { node, iface })
         sql += "INSERT INTO object_properties (object_id,name,status,is_deleted,image_id,inherit_access_rights,"
                "last_modified,status_calc_alg,status_prop_alg,status_fixed_val,status_shift,status_translation,"
                "status_single_threshold,status_thresholds,comments) VALUES (" +
                id + ",'o" + id + "',0,0,0,1,1700000000,0,0,0,0,0,0,'00000000','#00');\n";
   }
   return sql + "COMMIT;\n";
}

/*
 * The text a terminal shows after these bytes: characters overwrite the
 * cell under the cursor, a carriage return goes to the start of the line, a
 * backspace one cell back, a line feed to the start of the next line.
 * Blanks that end a line are not part of what the screen shows.
 */
std::string Screen(const std::string &bytes)
{
   std::vector<std::string> lines(1);
   size_t col = 0;
   for (char ch : bytes)
   {
      std::string &line = lines.back();
      if (ch == '\n')
      {
         lines.emplace_back();
         col = 0;
      }
      else if (ch == '\r')
         col = 0;
      else if (ch == '\b')
         col = col > 0 ? col - 1 : 0;
      else
      {
         if (line.size() <= col)
            line.resize(col + 1, ' ');
         line[col++] = ch;
      }
   }
   std::string screen;
   for (size_t i = 0; i < lines.size(); i++)
   {
      std::string line = lines[i];
      line.erase(line.find_last_not_of(' ') + 1);
      screen += line;
      if (i + 1 < lines.size())
         screen += "\n";
   }
   return screen;
}

std::string Expected()
{
   return "Velmor Database Manager Version 0.2.23-rc2\n\nChecking database:\n" + Passed(ct::kNodes) + Passed(kInterfaces) +
          Passed(kServices) + Passed(kClusters) + Passed(kProperties) + Passed(kPolicy) +
          "Database doesn't contain any errors\nDatabase check completed\n";
}

class ProgressTest : public testing::TestWithParam<vt::Engine>
{
};

/* A plain terminal (no colours by NO_COLOR or TERM=dumb) shows the row
   count during the stages, and afterwards exactly the plain output. */
TEST_P(ProgressTest, TerminalShowsCountAndEndsAsPlainOutput)
{
   vt::TestDb db = MaintDb(GetParam());
   vt::Exec(db, ManyNodes(kNodeCount));
   const std::vector<std::string> plainTerminals[] = {
      { "NO_COLOR=1", "TERM=xterm" },
      { "TERM=dumb" },
   };
   for (const std::vector<std::string> &env : plainTerminals)
   {
      SCOPED_TRACE(env.back());
      vt::RunOptions opt;
      opt.bPty = true;
      opt.env = env;
      opt.env.push_back("VLDBMGR_PROGRESS_DELAY_MS=0");
      vt::RunResult r = vt::Run(db, { "check" }, opt);
      EXPECT_EQ(r.status, 0);
      EXPECT_TRUE(std::regex_search(r.out, std::regex("\\[[0-9]+/" + std::to_string(kNodeCount) + "\\]")))
         << "no row count shown:\n" << r.out;
      EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "escape sequence on a plain terminal";
      EXPECT_EQ(Screen(r.out), Screen(Expected()));
   }
}

/* A pipe gets today's output byte for byte, however short the delay. */
TEST_P(ProgressTest, PipeGetsPlainOutputOnly)
{
   vt::TestDb db = MaintDb(GetParam());
   vt::Exec(db, ManyNodes(kNodeCount));
   vt::RunOptions opt;
   opt.env = { "VLDBMGR_PROGRESS_DELAY_MS=0", "TERM=xterm" };
   vt::RunResult r = vt::Run(db, { "check" }, opt);
   EXPECT_EQ(r.out, Expected());
   EXPECT_EQ(r.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, ProgressTest, testing::ValuesIn(vt::TestEngines()), vt::EngineParamName());

}  // namespace
