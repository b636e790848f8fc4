// What the index writer's files share: the sink of whole records and the
// incremental filter between the writer and the sink.
#ifndef KD_PROGRAMS_KDNDMPD_ENGINE_INTERNAL_QTAR_INDEX_INTERNAL_H
#define KD_PROGRAMS_KDNDMPD_ENGINE_INTERNAL_QTAR_INDEX_INTERNAL_H

#ifndef TRVNDMPD_BUILDING
#error "private header of trvndmpd: include programs/kdndmpd/engine/qtar_index.h"
#endif

#include <string>

namespace kd::qtar
{

// Whole records to the installed sink.
void index_to_sink(const std::string &records);

// The filter: records of an incremental backup, held while a directory
// level is open, so that levels with nothing new below them drop out.
void filter_reset();
bool filter_on();
void filter_enable();
// Flushes the records that must survive ('@', 'X') and turns it off.
void filter_disable();
// One whole record (type first, newline last).
void filter_record(const std::string &record);
// The level just entered stays even with nothing new below it: the
// directory itself is new or changed since the basis.
void filter_keep_level();

// The current path of an archive read: the levels it entered.
void archive_path_reset();

} // namespace kd::qtar

#endif
