/* The catalog index output of the data service: one text record per event
 * of a backup walk or an archive read (a type character, the escaped text,
 * a newline), passed through the incremental filter to the index sink,
 * which the data service's start sets to the service's shared-memory sink.
 * Record types and the filter are described in README.md.
 *
 * Main thread of the data service only; the writer's state is
 * process-wide and reset by dsinit_index. */
#ifndef KD_PROGRAMS_KDNDMPD_ENGINE_QTAR_INDEX_H
#define KD_PROGRAMS_KDNDMPD_ENGINE_QTAR_INDEX_H

#include <stdint.h>

#include "programs/kdndmpd/engine/qtar_engine.h"

/* Longest text of one record before escaping. */
#define QTAR_INDEX_TEXT_MAX 1024

/* index_write_path modes. */
#define QTAR_INDEX_PATH_LEAF 1 /* enter the directories, the last component a ' ' record */
#define QTAR_INDEX_PATH_DIRS 2 /* enter every component */

/* The sink of whole records: 1 taken. */
typedef int (*qtar_index_sink_fn)(const char *records);

QTAR_BEGIN_DECLS

/* Resets the writer and installs the service's shared-memory sink; the
 * index is active when KD_INDEX is on. Takes now as the session time
 * unless one was marked. Returns 1. */
QTAR_API int dsinit_index(void);
/* Resets the writer with sink (null: none) as the sink routine. */
QTAR_API void qtar__index_reset(qtar_index_sink_fn sink, int active);
/* 1 while index output is on. */
QTAR_API int qtar__index_active(void);

/* One record: escapes the text ('\\' doubled, a newline as "\n"), writes
 * a pending 'Y' first, and passes it to the filter or the sink. A text
 * above QTAR_INDEX_TEXT_MAX characters is cut for '#', '-' and '^' and
 * ends the engine with status 9 for any other type; a null text gives the
 * type alone. */
QTAR_API void index_write(char type, const char *text);
QTAR_API void index_write_num(char type, int number);
QTAR_API void index_write_push(const char *text);
QTAR_API void index_write_pop(void);
QTAR_API void index_write_tree(const char *name);
/* A position mark: a 'Y' record with the archive byte count goes out
 * before the next record. */
QTAR_API void qtar__index_position(uint64_t bytes);

/* The 's' record of entry: uid, gid, 64-bit size in hex, the mode with the
 * index's type bits, the modification time and the entry's flags. */
QTAR_API void qtar__index_stat(const qtar_entry *entry);
/* With KD_STAT the owner names (with_owners) and the 's' record, then ' '
 * name; only for entries that carry the data stream. */
QTAR_API void qtar__index_entry(const qtar_entry *entry, const char *name, int with_owners);
/* With KD_STAT and an entry its 's' record, then type ('e' or 'E') name
 * and '#' text. */
QTAR_API void qtar__index_error(const qtar_entry *entry, char type, const char *name,
                                const char *text);
/* A drive prefix (three characters of an absolute NT path) as '+', then
 * each component by mode (QTAR_INDEX_PATH_*). Returns the number of '+'
 * records. */
QTAR_API int index_write_path(const char *path, const qtar_entry *entry, int mode);
/* The index context of a path of a tree of backup level level: the
 * filter for that level, ':', 'd', 'c' (relative paths), 'i', 'a'; with
 * KD_VOLUME_LABEL the "###TOP-LEVEL-PATH" and "###ACTUAL-LEVEL-%d" pseudo
 * entries. 0 when the working directory is not known. */
QTAR_API int qtar__index_context(int level, const char *path, int absolute);
/* Level 1 or more turns the filter on (unless KD_NO_INDEx_FILTER), 0
 * flushes it and turns it off; other values change nothing. */
QTAR_API void qtar__set_index_filter(int level);
/* Catalogs an entry read from an archive (restore, listing, catalog) by
 * its typeflag. flag: the entry is a directory whatever its mode says. */
QTAR_API void write_path(const qtar_entry *entry, int flag, int typeflag);

QTAR_END_DECLS

#endif
