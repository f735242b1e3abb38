/*
 * The progress indicator: on a terminal it shows during a long check stage
 * and leaves the screen exactly as the plain output; a pipe gets the plain
 * output byte for byte.  The silence before the indicator is cut short
 * (VLDBMGR_PROGRESS_DELAY_MS), so that a few thousand rows are enough.  Once
 * shown, the indicator stays until the tool writes again, however many
 * statements it sends meanwhile, and a Ctrl-C takes it off the screen.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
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
      EXPECT_EQ(vt::Screen(r.out), vt::Screen(Expected()));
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

/* The state letter of a process in /proc ('T' when stopped). */
char ProcessState(pid_t pid)
{
   std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
   std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   size_t close = stat.rfind(") ");
   return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

/* Where the last drawing of the indicator ends in the bytes written, or 0. */
size_t AfterLastIndicator(const std::string &out)
{
   static const std::regex kIndicator("\\[[0-9]+/[0-9]+\\]");
   size_t nEnd = 0;
   for (auto it = std::sregex_iterator(out.begin(), out.end(), kIndicator); it != std::sregex_iterator(); ++it)
      nEnd = (size_t)(it->position() + it->length());
   return nEnd;
}

/* A check long enough for the indicator on the fastest engine (SQLite). */
vt::TestDb LongCheckDb()
{
   vt::TestDb db = MaintDb(vt::Engine::SQLite);
   vt::Exec(db, ManyNodes(10 * kNodeCount));
   return db;
}

/*
 * The tool is stopped (SIGSTOP) a moment after it drew the indicator,
 * several times during the stages, and what it wrote since is looked at:
 * either nothing (the indicator is on the screen), or real output after the
 * erasing (a stage ended).  Never the erasing alone: the statements the
 * tool sends while it prints nothing must not take the indicator off.
 */
TEST(ProgressIndicator, StaysWhileStatementsAreSent)
{
   vt::TestDb db = LongCheckDb();
   static const std::regex kErasedOnly("\b+ +");
   using Clock = std::chrono::steady_clock;
   int nStops = 0, nShown = 0, nErasedSilently = 0, nWait = 0;
   size_t nDrawn = 0;
   Clock::time_point drawnAt;
   bool bStopped = false;
   vt::RunOptions opt;
   opt.bPty = true;
   opt.env = { "NO_COLOR=1", "TERM=xterm", "VLDBMGR_PROGRESS_DELAY_MS=100" };
   opt.onOutput = [&](const std::string &out, pid_t pid, int) {
      if (!bStopped)
      {
         size_t nEnd = AfterLastIndicator(out);
         if (nEnd > nDrawn)
         {
            nDrawn = nEnd;
            drawnAt = Clock::now();
         }
         // A moment after the drawing: time enough for a statement or two.
         if (nDrawn == 0 || Clock::now() - drawnAt < std::chrono::milliseconds(10))
            return true;
         kill(pid, SIGSTOP);
         bStopped = true;
         nWait = 0;
         return true;
      }
      // Stopped: the bytes written before the stop are read in a few rounds.
      if (ProcessState(pid) != 'T' || ++nWait < 5)
         return true;
      std::string after = out.substr(nDrawn);
      if (after.empty())
         nShown++;
      else if (std::regex_match(after, kErasedOnly))
         nErasedSilently++;
      nDrawn = 0;
      kill(pid, SIGCONT);
      bStopped = false;
      return ++nStops < 6;
   };
   vt::RunResult r = vt::Run(db, { "check" }, opt);
   EXPECT_EQ(r.status, 0);
   EXPECT_GT(nShown, 0) << "the indicator was never found on the screen";
   EXPECT_EQ(nErasedSilently, 0) << "the indicator was erased while nothing was written";
   EXPECT_EQ(vt::Screen(r.out), vt::Screen(Expected()));
}

/* Ctrl-C while the indicator is shown: the tool ends as interrupted, the
   indicator is not left on the screen, and the terminal is as it was. */
TEST(ProgressIndicator, CtrlCTakesItOff)
{
   vt::TestDb db = LongCheckDb();
   vt::RunOptions opt;
   opt.bPty = true;
   opt.env = { "NO_COLOR=1", "TERM=xterm", "VLDBMGR_PROGRESS_DELAY_MS=100" };
   bool bTyped = false;
   opt.onOutput = [&](const std::string &out, pid_t, int fdTerminal) {
      size_t nEnd = AfterLastIndicator(out);
      if (nEnd == 0 || nEnd != out.size())
         return true;
      bTyped = write(fdTerminal, "\x03", 1) == 1;
      return false;
   };
   vt::RunResult r = vt::Run(db, { "check" }, opt);
   ASSERT_TRUE(bTyped) << r.out;
   EXPECT_EQ(r.status, 128 + SIGINT);
   std::string screen = vt::Screen(r.out);
   EXPECT_FALSE(std::regex_search(screen, std::regex("\\[[0-9]+/[0-9]+\\]"))) << screen;
   EXPECT_EQ(r.termAfter.c_lflag, r.termBefore.c_lflag);
}

INSTANTIATE_TEST_SUITE_P(Engines, ProgressTest, testing::ValuesIn(vt::TestEngines()), vt::EngineParamName());

}  // namespace
