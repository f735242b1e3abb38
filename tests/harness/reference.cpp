/*
 * reference.cpp - what the tests compare the tool with: the format version
 * it is built for (read from its own header) and the texts built from it,
 * the fixture databases of older versions, and the golden files.
 */
#include "harness.h"

#include <ctype.h>
#include <stdlib.h>

#include <regex>
#include <sstream>

#include "vldbmgr.h"

namespace vt {

const int kToolVersion = TOOL_DB_VERSION;

std::string ToolVersion()
{
   return std::to_string(kToolVersion);
}

std::string StepLines(int from, int to, const std::map<int, std::string> &after)
{
   std::string lines;
   for (int v = from; v < to; v++)
   {
      lines += "Upgrading from version " + std::to_string(v) + " to " + std::to_string(v + 1) + "\n";
      auto it = after.find(v);
      if (it != after.end())
         lines += it->second;
   }
   return lines;
}

std::string OtherVersionRefusal(const std::string &shown)
{
   return "Your database has format version " + shown + ", this tool is compiled for version " + ToolVersion() +
          ".\n" +
          (atoll(shown.c_str()) > kToolVersion ? "You need to upgrade your server before using this database.\n"
                                               : "Use \"upgrade\" command to upgrade your database first.\n");
}

int CountStepLines(const std::string &out)
{
   static const std::regex stepLine("Upgrading from version [0-9]+ to [0-9]+");
   std::istringstream lines(out);
   int n = 0;
   for (std::string line; std::getline(lines, line);)
      n += std::regex_match(line, stepLine) ? 1 : 0;
   return n;
}

std::string MySqlPartlyApplied(int from)
{
   return "WARNING: MySQL commits every schema change at once: what the step from version " + std::to_string(from) +
          " to " + std::to_string(from + 1) +
          "\nchanged before the error stays, and the next upgrade resumes the step after it.\n";
}

TestDb FixtureDb(Engine e, int version, const std::string &syntax)
{
   TestDb db = NewDb(e);
   std::string sql = ReadFile(SourceDir() + "/tests/fixtures/v" + std::to_string(version) + ".sql");
   // Texts of no stated length were "text" in MySQL databases of that time.
   if (e == Engine::MySQL)
      sql = std::regex_replace(sql, std::regex("varchar([,)])"), "text$1");
   // One transaction: loading is quicker, and no half-loaded fixture is left.
   Exec(db, "BEGIN;\n" + sql + "COMMIT;\n");
   SetConfigValue(db, "DBSyntax", syntax.empty() ? EngineSyntax(e) : syntax);
   return db;
}

std::string Lowercase(const std::string &text)
{
   std::string lower = text;
   for (char &c : lower)
      c = (char)tolower((unsigned char)c);
   return lower;
}

namespace {

/* Where two texts first differ: the byte and the line on each side. */
std::string FirstDifference(const std::string &expected, const std::string &actual)
{
   size_t i = 0;
   while (i < expected.size() && i < actual.size() && expected[i] == actual[i])
      i++;
   size_t start = expected.rfind('\n', i == 0 ? 0 : i - 1);
   start = (start == std::string::npos) ? 0 : start + 1;
   auto line = [start](const std::string &s) { return s.substr(start, s.find('\n', start) - start); };
   return "first difference at byte " + std::to_string(i) + ":\n  expected: " + line(expected) +
          "\n  actual:   " + line(actual);
}

}  // namespace

testing::AssertionResult MatchesGolden(const std::string &name, const std::string &actual)
{
   std::string path = SourceDir() + "/tests/golden/" + name;
   if (getenv("VLDBMGR_UPDATE_GOLDEN") != nullptr)
      WriteFile(path, actual);
   std::string expected = ReadFile(path);
   if (actual == expected)
      return testing::AssertionSuccess();
   return testing::AssertionFailure() << "output differs from tests/golden/" << name << ", "
                                      << FirstDifference(expected, actual);
}

}  // namespace vt
