/* What the directory, cursor, stat and check parts of the index database
 * manager share: entry framing read within bounds, the layout of a
 * namerec, bitmaps and stat items. Not exported. */
#ifndef KD_CORE_CATALOG_INDEX_DATABASE_ENTRIES_H
#define KD_CORE_CATALOG_INDEX_DATABASE_ENTRIES_H

#ifndef TRVCV_BUILDING
#error "private header of trvcv: include the module's public header instead"
#endif

#include <cstdint>

#include "core/catalog/index/index_database.h"
#include "core/catalog/index/internal/index_database_internal.h"

namespace kd::qix
{

/* The framing of the entry at p, read without touching end or beyond. */
struct Frame {
    int count = 0; /* total length, both counts included */
    int k = 0;     /* bytes of each count field */
};

/* Decodes the count at p; false when it runs past end, is below 3, or the
 * entry does not end by end. */
bool frame_at(const unsigned char *p, const unsigned char *end, Frame *frame);

/* Decodes the reverse count whose last byte (the one with the size bits)
 * is at last, reading nothing before from; false when it does not fit. */
bool reverse_count_at(const unsigned char *from, const unsigned char *last, uint32_t *value,
                      int *size);

/* Writes count and reverse count of an entry of count bytes at p. */
void put_frame(unsigned char *p, int count);

/* Entry length for content bytes of content. */
inline int count_for(int content)
{
    return content + 2 * qix__count_field_size(content);
}

/* Where a namerec's fields lie, by the flags given (the cursor's working
 * copy). Addresses are inside the entry, which ends at content_end (its
 * reverse count). */
struct Namerec {
    Frame frame;
    int flags = 0;
    unsigned char *name = nullptr;
    int name_len = 0;
    unsigned char *subdir = nullptr; /* subdirectory rx, with QIX_NR_SUBDIR */
    unsigned char *somx = nullptr;   /* somx field (address even without QIX_NR_STAT) */
    int somx_size = 0;               /* 0 without QIX_NR_STAT */
    uint32_t somx_value = 0;
    unsigned char *erec = nullptr; /* erec field (address even without QIX_NR_ERROR) */
    unsigned char *aref = nullptr; /* aref count (address even without QIX_NR_AREF) */
    int aref_count_size = 0;       /* 0 without QIX_NR_AREF */
    int n = 0;                     /* bytes of each bitmap */
    unsigned char *aref_bits = nullptr;
    unsigned char *isdir_bits = nullptr; /* with QIX_NR_ISDIR */
    unsigned char *fields_end = nullptr; /* after the last field */
    unsigned char *content_end = nullptr;
};

/* Lays out the namerec at entry (ending by end) by flags; false when the
 * framing or a field runs past the entry. */
bool namerec_at(unsigned char *entry, const unsigned char *end, int flags, Namerec *out);

/* The framing of an entry and, for a namerec, its name. */
struct NameRef {
    Frame frame;
    const unsigned char *name = nullptr; /* null for an entry other than a namerec */
    size_t name_len = 0;
};

/* The entry at p (ending by end) in one step, for searches: 1 for a
 * namerec (its name in out), 0 for another entry, -1 for a damaged entry,
 * a pad or a namerec whose fields (by its own kind byte) do not fit, as
 * frame_at and namerec_at would find. A search takes only the name, so
 * it skips the full layout. */
int scan_entry(const unsigned char *p, const unsigned char *end, NameRef *out);

/* The byte after an entry's count: its kind. */
inline unsigned char kind_of(const unsigned char *entry, const Frame &frame)
{
    return entry[frame.k];
}

/* Bit lamx of a bitmap (byte lamx / 8, mask 0x80 >> lamx % 8). */
inline bool bit(const unsigned char *map, int lamx)
{
    return (map[lamx / 8] & (0x80 >> (lamx % 8))) != 0;
}
inline void set_bit(unsigned char *map, int lamx)
{
    map[lamx / 8] |= static_cast<unsigned char>(0x80 >> (lamx % 8));
}
inline void clear_bit(unsigned char *map, int lamx)
{
    map[lamx / 8] &= static_cast<unsigned char>(~(0x80 >> (lamx % 8)));
}

/* Bytes of an item with format flags (14 with 0). */
int item_size_for(int flags);
/* The format flags and item size of a stat record's data; false when the
 * record's item size byte disagrees with its flags. */
bool stat_format(const unsigned char *data, int *flags, int *item_size);
/* Encodes stat into item by flags. */
void encode_item(unsigned char *item, const qix__stat_data &stat, int flags);

/* Bytes before a directory's entries, or -1 when the record is too short
 * for its header and local archive map. */
int dir_entries_offset(const qix__imrec *dir);
/* Bytes before a stat record's entries, or -1 when it is too short for its
 * header and offset map. */
int stat_entries_offset(const qix__imrec *stat);

/* The directory's stat entry of somx, or null (traced under who) when the
 * slot is out of range, free, or its entry does not lie in the record;
 * *err is QIX_ERR_STAT_MAP_INDEX or QIX_ERR_CORRUPT_STAT. */
unsigned char *stat_entry_of(qix__dir_h *handle, uint32_t somx, const char *who, int *err);

/* Gives a stat record that so far lives only in memory (made by
 * qix__read_stat, rx 0) its rx, and its directory one when it has none,
 * and names it in the directory, both marked changed; nothing to do for a
 * record that has an rx. Errors: qix__assign's. */
int place_stat(qix__dir_h *handle, int *err);

} // namespace kd::qix

#endif
