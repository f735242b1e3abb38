/*
 * hardening_terminal_test.cpp - the terminal after a signal during a
 * question.  While the tool waits for a key the terminal is without echo
 * and without line editing; a SIGINT (also typed as Ctrl-C), SIGTERM or
 * SIGHUP at that moment must leave it as it was before the run, and the
 * signal ends the tool as it would any program (status 128 + N), with
 * nothing changed in the database.  While the tool works the terminal is
 * without echo, and keys typed then, or typed ahead of a question, answer
 * nothing; Ctrl-Z at a question gives the terminal back, and fg asks again.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>

#include <string>
#include <vector>

#include "check_testdb.h"
#include "harness.h"

namespace {

struct SignalledRun
{
   vt::RunResult run;
   bool bAsked = false;     // the question was shown and a key awaited
};

/* A question answered before the one that gets the signal. */
struct Answer
{
   std::string question;
   char key;
};

/*
 * Runs the tool on a terminal, types each answer once its question is
 * shown; once `question` has been printed and the terminal is in key mode,
 * delivers the signal (by kill, or for bTyped as Ctrl-C typed on the
 * terminal).
 */
SignalledRun RunAndSignal(const vt::TestDb &db, const std::vector<std::string> &args, const std::string &question,
                          int nSignal, bool bTyped, const std::vector<Answer> &answers = {})
{
   SignalledRun signalled;
   size_t nAnswered = 0;
   signalled.run = vt::RunWatched(
      db, args,
      [&](const std::string &out, pid_t pid, int fdTerminal) {
         if (!vt::WaitsForKey(fdTerminal))
            return true;
         if (nAnswered < answers.size())
         {
            if (out.find(answers[nAnswered].question) != std::string::npos)
            {
               if (write(fdTerminal, &answers[nAnswered].key, 1) != 1)
                  ADD_FAILURE() << "cannot type on the terminal";
               nAnswered++;
            }
            return true;
         }
         if (out.find(question) == std::string::npos)
            return true;
         signalled.bAsked = true;
         if (bTyped)
         {
            if (write(fdTerminal, "\x03", 1) != 1)
               ADD_FAILURE() << "cannot type on the terminal";
         }
         else
         {
            kill(pid, nSignal);
         }
         return false;
      },
      true);
   return signalled;
}

/* The settings a question changes, as before the run. */
void ExpectRestored(const SignalledRun &signalled, const std::string &what)
{
   const vt::RunResult &run = signalled.run;
   EXPECT_TRUE(signalled.bAsked) << what << ": the question never came; output:\n" << run.out;
   EXPECT_EQ(run.termAfter.c_lflag, run.termBefore.c_lflag) << what;
   EXPECT_EQ(run.termAfter.c_iflag, run.termBefore.c_iflag) << what;
   EXPECT_EQ(run.termAfter.c_cc[VMIN], run.termBefore.c_cc[VMIN]) << what;
   EXPECT_EQ(run.termAfter.c_cc[VTIME], run.termBefore.c_cc[VTIME]) << what;
   EXPECT_NE(run.termAfter.c_lflag & ICANON, 0u) << what;
   EXPECT_NE(run.termAfter.c_lflag & ECHO, 0u) << what;
}

TEST(TerminalAfterSignal, UnlockQuestion)
{
   const std::string question = "Do you wish to force database unlock? (Y/N) ";
   struct
   {
      const char *what;
      int nSignal;
      bool bTyped;
   } cases[] = {
      { "SIGINT", SIGINT, false },
      { "Ctrl-C typed", SIGINT, true },
      { "SIGTERM", SIGTERM, false },
      { "SIGHUP", SIGHUP, false },
   };
   for (const auto &c : cases)
   {
      vt::TestDb db = ct::MaintDb(vt::Engine::SQLite);
      vt::SetConfigValue(db, "DBLockStatus", "server1");
      SignalledRun signalled = RunAndSignal(db, { "unlock" }, question, c.nSignal, c.bTyped);
      ExpectRestored(signalled, c.what);
      const vt::RunResult &run = signalled.run;
      EXPECT_EQ(run.status, 128 + c.nSignal) << c.what;
      EXPECT_EQ(run.out, vt::kBanner + std::string("Database is locked by server server1 []\n") + question)
         << c.what;
      EXPECT_EQ(vt::ConfigValue(db, "DBLockStatus"), "server1") << c.what;
   }
}

/* In the middle of the check: the repairs made so far are not committed. */
TEST(TerminalAfterSignal, CheckQuestionLeavesNothingCommitted)
{
   vt::TestDb db = ct::MaintDb(vt::Engine::SQLite);
   vt::Exec(db, "INSERT INTO nodes (id,primary_ip,community) VALUES (10,'0.0.0.0','public');\n"
                "INSERT INTO nodes (id,primary_ip,community) VALUES (11,'0.0.0.0','public');\n");
   // The first question is answered with "y" (the repair runs inside the
   // transaction); the signal comes at the second.
   SignalledRun signalled =
      RunAndSignal(db, { "check" }, "Missing node object 11 properties. Create? (Y/N) ", SIGTERM, false,
                   { { "Missing node object 10 properties. Create? (Y/N) ", 'y' } });
   ExpectRestored(signalled, "SIGTERM in check");
   const vt::RunResult &run = signalled.run;
   EXPECT_EQ(run.status, 128 + SIGTERM);
   EXPECT_NE(run.out.find("Missing node object 10 properties. Create? (Y/N) Y\n"), std::string::npos) << run.out;
   EXPECT_EQ(vt::QueryValue(db, "SELECT count(*) FROM object_properties"), "0");
}

/* The state letter of a process in /proc ('T' when stopped). */
char ProcessState(pid_t pid)
{
   std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
   std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   size_t close = stat.rfind(") ");
   return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

void Type(int fdTerminal, const std::string &keys)
{
   if (write(fdTerminal, keys.data(), keys.size()) != (ssize_t)keys.size())
      ADD_FAILURE() << "cannot type on the terminal";
}

/*
 * Keys typed while the tool works show nowhere and answer nothing, and two
 * keys pressed at one question answer that question only: the next one
 * still waits.  The configuration comes through a pipe, so that the tool,
 * its banner shown, waits while the keys are typed.
 */
TEST(TerminalTypeAhead, KeysTypedAheadAnswerNothing)
{
   vt::TestDb db = ct::MaintDb(vt::Engine::SQLite);
   vt::Exec(db, "INSERT INTO nodes (id,primary_ip,community) VALUES (10,'0.0.0.0','public');\n"
                "INSERT INTO nodes (id,primary_ip,community) VALUES (11,'0.0.0.0','public');\n");
   const std::string fifo = vt::TempDir() + "/velmord.conf";
   ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
   const std::string config = vt::ReadFile(db.config);

   // Answered, in turn: the keys typed ahead, then what is typed at each question.
   const std::string kTyped[] = { "yy\nyY", "yy", "n", "n", "n" };
   std::vector<std::string> waiting;   // the open line whenever the tool waited for a key
   size_t nTyped = 0, nSeen = 0;
   vt::RunOptions opt;
   opt.bPty = true;
   opt.env = { "NO_COLOR=1", "VLDBMGR_PROGRESS_DELAY_MS=60000" };
   opt.onOutput = [&](const std::string &out, pid_t, int fdTerminal) {
      if (nTyped == 0)
      {
         if (out != vt::kBanner)
            return true;
         Type(fdTerminal, kTyped[nTyped++]);
         vt::WriteFile(fifo, config);   // the tool goes on
         nSeen = out.size();
         return true;
      }
      // A question is on the open line and the terminal waits for a key
      // (the mode of the key just read may linger a moment after it).
      const std::string ask = "(Y/N) ";
      if (out.size() == nSeen || out.size() < ask.size() ||
          out.compare(out.size() - ask.size(), ask.size(), ask) != 0 || !vt::WaitsForKey(fdTerminal))
         return true;
      nSeen = out.size();
      waiting.push_back(out.substr(out.find_last_of("\r\n") + 1));
      Type(fdTerminal, kTyped[nTyped++]);
      return nTyped < sizeof(kTyped) / sizeof(kTyped[0]);
   };
   vt::RunResult r = vt::RunTool({ "-c", fifo, "check" }, opt);

   const std::vector<std::string> questions = {
      "Missing node object 10 properties. Create? (Y/N) ",
      "Missing node object 11 properties. Create? (Y/N) ",
      "Object 10 [lost_node_10] has invalid timestamp. Correct? (Y/N) ",
      "Commit changes (Y/N) ",
   };
   EXPECT_EQ(waiting, questions);
   EXPECT_EQ(r.out, std::string(vt::kBanner) + "Checking database:\n" + ct::Stage(ct::kNodes) + "\r" + questions[0] +
                       "Y\n\r" + questions[1] + "N\n" + ct::Error(ct::kNodes) + ct::Passed(ct::kInterfaces) +
                       ct::Passed(ct::kServices) + ct::Passed(ct::kClusters) + ct::Stage(ct::kProperties) + "\r" +
                       questions[2] + "N\n" + ct::Error(ct::kProperties) + ct::Passed(ct::kPolicy) +
                       "3 errors was found, 1 errors was corrected\nDatabase still contain errors\n" + questions[3] +
                       "N\nRolling back changes...\nAll changes made to database was cancelled\n"
                       "Database check completed\n");
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(r.termAfter.c_lflag, r.termBefore.c_lflag);
   EXPECT_EQ(vt::QueryValue(db, "SELECT count(*) FROM object_properties"), "0");
}

/*
 * Ctrl-Z at a question: the terminal is the operator's while the tool is
 * stopped; after fg the question is shown again and waits for its key.
 * Then SIGTSTP and SIGCONT as a shell sends them.
 */
TEST(TerminalAfterSignal, StopAtQuestionThenContinue)
{
   const std::string question = "Do you wish to force database unlock? (Y/N) ";
   vt::TestDb db = ct::MaintDb(vt::Engine::SQLite);
   vt::SetConfigValue(db, "DBLockStatus", "server1");
   int nStep = 0;
   struct termios stopped = {};
   vt::RunResult r = vt::RunWatched(
      db, { "unlock" },
      [&](const std::string &out, pid_t pid, int fdTerminal) {
         switch (nStep)
         {
            case 0:   // the question waits: Ctrl-Z
               if (vt::WaitsForKey(fdTerminal) && out.size() >= question.size() &&
                   out.compare(out.size() - question.size(), question.size(), question) == 0)
               {
                  kill(pid, SIGTSTP);
                  nStep++;
               }
               return true;
            case 1:   // stopped: fg
               if (ProcessState(pid) != 'T')
                  return true;
               tcgetattr(fdTerminal, &stopped);
               kill(pid, SIGCONT);
               nStep++;
               return true;
            default:   // the question again, waiting: answered
               if (!vt::WaitsForKey(fdTerminal) || out.find("\r" + question) == std::string::npos)
                  return true;
               Type(fdTerminal, "n");
               return false;
         }
      },
      true);
   EXPECT_EQ(nStep, 2);
   EXPECT_NE(stopped.c_lflag & ECHO, 0u) << "no echo while stopped";
   EXPECT_NE(stopped.c_lflag & ICANON, 0u) << "no line editing while stopped";
   EXPECT_EQ(r.out, std::string(vt::kBanner) + "Database is locked by server server1 []\n" + question + "\r" +
                       question + "N\n");
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(r.termAfter.c_lflag, r.termBefore.c_lflag);
   EXPECT_EQ(vt::ConfigValue(db, "DBLockStatus"), "server1");
}

}  // namespace
