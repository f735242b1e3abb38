/*
 * steplist.h - the list of the upgrade steps: the one place where a step
 * is registered.
 *
 * Each entry names the format version its step starts from; step N moves
 * the database from N to N+1 and its routine is UpgradeStepN.  The entries
 * are in ascending order without a gap, from the oldest version the tool
 * can upgrade.  The routine prototypes and the step table (upgrade.h,
 * upgrade.cpp) are made from this list, and the format version the tool
 * produces, TOOL_DB_VERSION (vldbmgr.h), is one past its last entry; the
 * walk stores that "from + 1" itself after each step.  A new step is one
 * more entry at the end and its routine at the end of the last step file.
 */
#ifndef VLDBMGR_STEPLIST_H
#define VLDBMGR_STEPLIST_H

/* Oldest format version the tool can upgrade from: the list's first entry. */
#define OLDEST_UPGRADABLE_VERSION 14

#define UPGRADE_STEP_LIST(UPGRADE_STEP) \
   UPGRADE_STEP(14) UPGRADE_STEP(15) UPGRADE_STEP(16) UPGRADE_STEP(17) UPGRADE_STEP(18) UPGRADE_STEP(19) \
   UPGRADE_STEP(20) UPGRADE_STEP(21) UPGRADE_STEP(22) UPGRADE_STEP(23) UPGRADE_STEP(24) UPGRADE_STEP(25) \
   UPGRADE_STEP(26) UPGRADE_STEP(27) UPGRADE_STEP(28) UPGRADE_STEP(29) UPGRADE_STEP(30) UPGRADE_STEP(31) \
   UPGRADE_STEP(32) UPGRADE_STEP(33) UPGRADE_STEP(34) UPGRADE_STEP(35) UPGRADE_STEP(36) UPGRADE_STEP(37) \
   UPGRADE_STEP(38) UPGRADE_STEP(39) UPGRADE_STEP(40) UPGRADE_STEP(41) UPGRADE_STEP(42) UPGRADE_STEP(43) \
   UPGRADE_STEP(44) UPGRADE_STEP(45) UPGRADE_STEP(46) UPGRADE_STEP(47) UPGRADE_STEP(48) UPGRADE_STEP(49) \
   UPGRADE_STEP(50) UPGRADE_STEP(51) UPGRADE_STEP(52) UPGRADE_STEP(53) UPGRADE_STEP(54) UPGRADE_STEP(55) \
   UPGRADE_STEP(56) UPGRADE_STEP(57) UPGRADE_STEP(58) UPGRADE_STEP(59) UPGRADE_STEP(60) UPGRADE_STEP(61) \
   UPGRADE_STEP(62) UPGRADE_STEP(63) UPGRADE_STEP(64) UPGRADE_STEP(65) UPGRADE_STEP(66) UPGRADE_STEP(67) \
   UPGRADE_STEP(68) UPGRADE_STEP(69) UPGRADE_STEP(70) UPGRADE_STEP(71) UPGRADE_STEP(72) UPGRADE_STEP(73) \
   UPGRADE_STEP(74) UPGRADE_STEP(75) UPGRADE_STEP(76) UPGRADE_STEP(77) UPGRADE_STEP(78) UPGRADE_STEP(79) \
   UPGRADE_STEP(80) UPGRADE_STEP(81) UPGRADE_STEP(82) \
   /* end of the list */

#endif
