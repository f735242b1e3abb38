/*
 * hardening_terminal_test.cpp - the terminal after a signal during a
 * question.  While the tool waits for a key the terminal is without echo
 * and without line editing; a SIGINT (also typed as Ctrl-C), SIGTERM or
 * SIGHUP at that moment must leave it as it was before the run, and the
 * signal ends the tool as it would any program (status 128 + N), with
 * nothing changed in the database.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <termios.h>
#include <unistd.h>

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

}  // namespace
