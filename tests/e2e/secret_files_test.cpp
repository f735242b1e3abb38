/*
 * secret_files_test.cpp - the files that hold secrets: a configuration
 * file with the database password that others may change is refused, one
 * that others may read gets a warning; a SQLite database that init creates
 * is its owner's alone (or its folder's group's), whatever the umask, and
 * is never created through a symbolic link planted at DBName.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "check_testdb.h"
#include "harness.h"

namespace {

/* A SQLite database at the tool's version whose configuration file also
   names a password (the driver has no use for it), with the given mode. */
vt::TestDb WithPassword(mode_t mode, bool bPassword = true)
{
   vt::TestDb db = ct::MaintDb(vt::Engine::SQLite);
   vt::WriteFile(db.config, vt::ReadFile(db.config) + (bPassword ? "DBPassword = s3cret\n" : ""));
   chmod(db.config.c_str(), mode);
   return db;
}

std::string Mode(mode_t mode)
{
   char text[8];
   snprintf(text, sizeof(text), "%04o", (unsigned int)mode);
   return text;
}

TEST(SecretFiles, ConfigurationFileWithThePassword)
{
   const std::string unlocked = std::string(vt::kBanner) + "Database is not locked\n";
   struct Case
   {
      mode_t mode;
      bool bPassword;
      int nStatus;        // 0: the run goes on
      bool bWarning;
   } cases[] = {
      { 0600, true, 0, false }, { 0400, true, 0, false }, { 0640, true, 0, true }, { 0644, true, 0, true },
      { 0620, true, 0, true },  { 0666, true, 2, false }, { 0602, true, 2, false }, { 0666, false, 0, false },
   };
   for (const Case &c : cases)
   {
      vt::TestDb db = WithPassword(c.mode, c.bPassword);
      vt::RunResult r = vt::Run(db, { "unlock" });
      std::string what = Mode(c.mode) + (c.bPassword ? " with" : " without") + " a password";
      EXPECT_EQ(r.status, c.nStatus) << what;
      if (c.nStatus == 2)
      {
         EXPECT_EQ(r.out, std::string(vt::kBanner) + "Error loading configuration file\n") << what;
         EXPECT_EQ(r.err, "Configuration file " + db.config + " holds the database password and anybody may change "
                             "it (mode " + Mode(c.mode) + "): refused; make it writable by its owner only (chmod 600)\n")
            << what;
         continue;
      }
      EXPECT_EQ(r.out, unlocked) << what;
      EXPECT_EQ(r.err, c.bWarning ? "WARNING: configuration file " + db.config +
                                       " holds the database password and others may read it (mode " + Mode(c.mode) +
                                       "); chmod 600 it\n"
                                  : std::string())
         << what;
      EXPECT_EQ(r.err.find("s3cret"), std::string::npos);
   }
}

/* The file init creates, under the usual umask 022. */
TEST(SecretFiles, SqliteInitCreatesAPrivateFile)
{
   mode_t old = umask(022);
   for (bool bGroupFolder : { false, true })
   {
      vt::TestDb db = vt::NewDb(vt::Engine::SQLite);
      std::string dir = db.dir + "/data";
      mkdir(dir.c_str(), 0755);
      if (bGroupFolder)
         chmod(dir.c_str(), 02755);
      db.name = dir + "/velmor.db";
      db.config = vt::WriteFile(db.dir + "/data.conf", "DBDriver = sqlite\nDBName = " + db.name + "\n");
      vt::RunResult r = vt::Run(db, { "init", vt::ShippedSchema(vt::Engine::SQLite) });
      EXPECT_EQ(r.out, std::string(vt::kBanner) + "Initializing database...\nDatabase initialized successfully\n")
         << r.err;
      struct stat st;
      ASSERT_EQ(stat(db.name.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, bGroupFolder ? 0640u : 0600u) << (bGroupFolder ? "set-group-ID folder" : "folder");
   }
   umask(old);
}

/* A link planted at DBName that points to nothing: init refuses to make
   the database there (status 4) and the link's target is not created. */
TEST(SecretFiles, SqliteInitNeverCreatesThroughALink)
{
   vt::TestDb db = vt::NewDb(vt::Engine::SQLite);
   std::string target = db.dir + "/elsewhere.db", link = db.dir + "/planted.db";
   ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
   db.config = vt::WriteFile(db.dir + "/planted.conf", "DBDriver = sqlite\nDBName = " + link + "\n");
   vt::RunResult r = vt::Run(db, { "init", vt::ShippedSchema(vt::Engine::SQLite) });
   EXPECT_EQ(r.status, 4) << r.out;
   EXPECT_NE(r.err.find("a symbolic link to nothing"), std::string::npos) << r.err;
   EXPECT_NE(access(target.c_str(), F_OK), 0) << "the link's target was created";
}

}  // namespace
