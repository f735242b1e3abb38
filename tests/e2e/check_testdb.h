/*
 * check_testdb.h - what the tests of the maintenance commands share: a
 * database at the tool's format version with the tables the commands read, and the
 * texts of the check command's stage lines.
 */
#ifndef VLDBMGR_CHECK_TESTDB_H
#define VLDBMGR_CHECK_TESTDB_H

#include <string>
#include "harness.h"

namespace ct {

/* A fresh database made by init from the shipped file: the tool's format
   version, unlocked, no objects and no policy rows. */
inline vt::TestDb MaintDb(vt::Engine e)
{
   return vt::InitDb(e);
}

/* The indexes that reindex rebuilds, in its order, with the table and
   column of each. */
struct Index
{
   const char *index, *table, *column;
};

const Index kIndexes[] = {
   { "idx_raw_dci_values_item_id", "raw_dci_values", "item_id" },
   { "idx_event_log_event_timestamp", "event_log", "event_timestamp" },
   { "idx_thresholds_item_id", "thresholds", "item_id" },
   { "idx_thresholds_sequence", "thresholds", "sequence_number" },
   { "idx_alarm_change_log_alarm_id", "alarm_change_log", "alarm_id" },
   { "idx_alarm_notes_alarm_id", "alarm_notes", "alarm_id" },
   { "idx_syslog_msg_timestamp", "syslog", "msg_timestamp" },
   { "idx_snmp_trap_log_trap_timestamp", "snmp_trap_log", "trap_timestamp" },
   { "idx_address_lists_list_type", "address_lists", "list_type" },
};

/* Stores the format version; the empty text removes its row. */
inline void SetFormatVersion(const vt::TestDb &db, const std::string &version)
{
   if (!version.empty())
      vt::SetConfigValue(db, "DBFormatVersion", version);
   else
      vt::Exec(db, "DELETE FROM config WHERE var_name='DBFormatVersion'");
}

/* The start of a stage line: marker, blank, title in 68 columns. */
inline std::string Stage(const std::string &title)
{
   std::string line = "* " + title;
   if (title.size() < 68)
      line.append(68 - title.size(), ' ');
   return line;
}

inline std::string Passed(const std::string &title) { return Stage(title) + "[PASSED]\n"; }
inline std::string Fixed(const std::string &title) { return Stage(title) + "[FIXED ]\n"; }
inline std::string Error(const std::string &title) { return Stage(title) + "[ERROR ]\n"; }

/* The six stage titles, in their order. */
const char *const kNodes = "Checking node objects...";
const char *const kInterfaces = "Checking interface objects...";
const char *const kServices = "Checking network service objects...";
const char *const kClusters = "Checking cluster objects...";
const char *const kProperties = "Checking object properties...";
const char *const kPolicy = "Checking event processing policy...";

/* A properties row; last_modified 0 only where a test wants it. */
inline std::string Props(int id, const std::string &name, int deleted = 0, long modified = 1700000000)
{
   return "INSERT INTO object_properties (object_id,name,status,is_deleted,image_id,inherit_access_rights,"
          "last_modified,status_calc_alg,status_prop_alg,status_fixed_val,status_shift,status_translation,"
          "status_single_threshold,status_thresholds,comments) VALUES (" +
          std::to_string(id) + ",'" + name + "',0," + std::to_string(deleted) + ",0,1," +
          std::to_string(modified) + ",0,0,0,0,0,0,'00000000','#00');\n";
}

}  // namespace ct

#endif
