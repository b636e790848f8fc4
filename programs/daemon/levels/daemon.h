/* The daemon frame (dmn__): what every daemon of the system shares. So far
 * the names of the daemon log levels, which the daemons' policies and
 * command lines give as text. */
#ifndef KD_PROGRAMS_DAEMON_LEVELS_DAEMON_H
#define KD_PROGRAMS_DAEMON_LEVELS_DAEMON_H

#include "platform/common/export.h"

/* The daemon log levels: a line is written when its level is at least the
 * daemon's. */
#define DMN_LEVEL_DEBUG2 0
#define DMN_LEVEL_DEBUG1 1
#define DMN_LEVEL_INFO 3
#define DMN_LEVEL_WARN 6
#define DMN_LEVEL_ERROR 7
#define DMN_LEVEL_ABORT 8
#define DMN_LEVEL_FATAL 9

FSP_BEGIN_DECLS

/* Maps a level name ("debug2", "debug1", "info", "warn", "error", "abort",
 * "fatal"; exact and case-sensitive) to its DMN_LEVEL_* value. Returns 1 and
 * stores the level in *level; returns 0 and leaves *level unchanged for any
 * other name (also a null one). */
FSP_API int dmn__log_level_value(const char *name, int *level);

/* The name of a DMN_LEVEL_* value, or null for any other number. */
FSP_API const char *dmn__log_level_name(int level);

FSP_END_DECLS

#endif
