// What the files of the entry codec share.
#ifndef KD_PROGRAMS_KDTAR_ARCHIVE_INTERNAL_H
#define KD_PROGRAMS_KDTAR_ARCHIVE_INTERNAL_H
#ifndef QTARARCHIVE_BUILDING
#error "private header of the entry codec: include programs/archive/format/archive.h instead"
#endif

#include "programs/archive/format/archive.h"

namespace kd::qtar
{

struct CodecState {
    qtar_codec_settings settings{};
    qtar_db_names names{};
    int long_names = 0;
    // Data bytes a reader still expects of the entry whose header it read
    // last; a volume change in that time repeats the header.
    int32_t data_left = 0;
    qtar_entry *reading = nullptr;
    // Set by the database naming routines while a database's data or log
    // section is listed.
    int in_msex = 0, in_ex2k = 0, in_ntdb = 0;
};

CodecState &codec();
bool all_zero_outside_checksum(const char *record);

} // namespace kd::qtar

#endif
