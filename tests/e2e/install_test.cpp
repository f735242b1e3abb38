/*
 * The installed tree: staged under a DESTDIR, the installed binary finds its
 * driver on its own and runs upgrade, check and init on SQLite exactly as
 * the built one does; the manual page renders without warnings.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

bool Exists(const std::string &path)
{
   struct stat st;
   return stat(path.c_str(), &st) == 0;
}

/* The same run with the built and with the installed binary. */
struct Outcome
{
   vt::RunResult built;
   vt::RunResult installed;
};

TEST(Install, DestdirTreeRunsLikeTheBuild)
{
   std::string destdir = vt::TempDir();
   vt::RunOptions install;
   install.env = { "DESTDIR=" + destdir };
   vt::RunResult staged = vt::RunProgram("cmake", { "--install", VL_BUILD_DIR }, install);
   ASSERT_EQ(staged.status, 0) << staged.err;

   std::string root = destdir + VL_INSTALL_PREFIX;
   std::string tool = root + "/" VL_INSTALL_BINDIR "/vldbmgr";
   for (const std::string &file : { tool, root + "/" VL_DRIVER_INSTALL_DIR "/sqlite.ddr",
                                    root + "/" VL_DATA_INSTALL_DIR "/dbinit_sqlite.sql",
                                    root + "/" VL_INSTALL_MANDIR "/man1/vldbmgr.1" })
      EXPECT_TRUE(Exists(file)) << file;

   // No driver folder from the environment: the installed binary must find its own.
   vt::RunOptions opt;
   opt.env = { "VLDBMGR_DRIVER_DIR=" };
   vt::TestDb builtDb = vt::FixtureDb(vt::Engine::SQLite, 48);
   vt::TestDb installedDb = vt::FixtureDb(vt::Engine::SQLite, 48);
   const std::vector<std::vector<std::string>> commands = {
      { "-h" }, { "upgrade" }, { "check" }, { "upgrade" },
   };
   for (const std::vector<std::string> &args : commands)
   {
      SCOPED_TRACE(args[0]);
      Outcome o;
      o.built = vt::Run(builtDb, args, opt);
      setenv("VLDBMGR_TOOL", tool.c_str(), 1);
      o.installed = vt::Run(installedDb, args, opt);
      unsetenv("VLDBMGR_TOOL");
      EXPECT_EQ(o.installed.out, o.built.out);
      EXPECT_EQ(o.installed.err, o.built.err);
      EXPECT_EQ(o.installed.status, o.built.status);
   }
   EXPECT_EQ(vt::ConfigValue(installedDb, "DBFormatVersion"), vt::ToolVersion());

   // init with the installed initial-database file.
   vt::TestDb fresh = vt::NewDb(vt::Engine::SQLite);
   setenv("VLDBMGR_TOOL", tool.c_str(), 1);
   vt::RunResult r = vt::Run(fresh, { "init", root + "/" VL_DATA_INSTALL_DIR "/dbinit_sqlite.sql" }, opt);
   unsetenv("VLDBMGR_TOOL");
   EXPECT_EQ(r.out, "Velmor Database Manager Version 0.2.23-rc2\n\nInitializing database...\nDatabase initialized successfully\n");
   EXPECT_EQ(r.status, 0);
}

/* A sample file with one of its lines changed; the line must be there. */
std::string Edited(const std::string &path, const std::string &line, const std::string &replacement)
{
   std::string text = vt::ReadFile(path);
   size_t at = text.find("\n" + line + "\n");
   EXPECT_NE(at, std::string::npos) << path << ": no line \"" << line << "\"";
   if (at != std::string::npos)
      text.replace(at + 1, line.size(), replacement);
   return text;
}

// The installed samples, with only their paths changed: the registry file
// leads to the configuration file, which loads without a word on standard
// error and reaches the database.
TEST(Install, SampleFilesLeadToTheDatabase)
{
   std::string destdir = vt::TempDir();
   vt::RunOptions install;
   install.env = { "DESTDIR=" + destdir };
   vt::RunResult staged = vt::RunProgram("cmake", { "--install", VL_BUILD_DIR }, install);
   ASSERT_EQ(staged.status, 0) << staged.err;
   std::string examples = destdir + VL_INSTALL_PREFIX "/" VL_INSTALL_DOCDIR "/examples";

   vt::TestDb db = vt::InitDb(vt::Engine::SQLite);
   std::string config = vt::WriteFile(db.dir + "/velmord.conf",
                                      Edited(examples + "/velmord.conf", "DBName = /var/lib/velmor/velmor.db",
                                             "DBName = " + db.name));
   std::string registry = vt::WriteFile(db.dir + "/registry.conf",
                                        Edited(examples + "/registry.conf", "ConfigFile = /etc/velmord.conf",
                                               "ConfigFile = " + config));
   vt::RunOptions opt;
   opt.env = { "VELMOR_REGISTRY=" + registry };
   vt::RunResult r = vt::RunTool({ "unlock" }, opt);
   EXPECT_EQ(r.out, std::string(vt::kBanner) + "Database is not locked\n");
   EXPECT_EQ(r.err, "");
   EXPECT_EQ(r.status, 0);
}

TEST(Install, ManualPageRendersWithoutWarnings)
{
   vt::RunResult r = vt::RunProgram("groff", { "-ww", "-man", "-z", vt::SourceDir() + "/docs/vldbmgr.1" });
   if (r.status == 127)
      GTEST_SKIP() << "groff is not installed (Debian package groff-base)";
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(r.err, "");
}

}  // namespace
