/* Private parts of the catalog database: the module state, the open-table
 * cache entry, the table layouts and the item table. */
#ifndef KD_CORE_CATALOG_DATABASE_INTERNAL_H
#define KD_CORE_CATALOG_DATABASE_INTERNAL_H

#ifndef TRVCV_BUILDING
#error "private header of trvcv: include core/catalog/catalog_database.h instead"
#endif

#include <cstdint>
#include <memory>
#include <vector>

#include "core/catalog/catalog_database.h"
#include "core/internal/big_endian.h"
#include "platform/isam/isam_access.h"

/* An open-table cache entry. */
struct qdb_table {
    int type = 0;
    int fd = -1; /* ISAM file number, -1 while closed */
    int refs = 0;
    int key_len = 0;        /* key length of the last key start */
    int32_t close_time = 0; /* 0, or when an unreferenced table is closed */
    is_file_desc desc{};
    unsigned char *record = nullptr; /* the current record, desc.reclen bytes */
};

/* A remote handle. */
struct qdb_rhandle {
    qdb_rhandle *next;
    cvd_connection *conn;
    ns_header *reply_header;
    unsigned char *reply_body;
    int type_mask;
    int refs;
    const void *owner_key;
    cvd_cdesc *cdesc; /* copy of the descriptor it was opened with */
    ns_header request;
    unsigned char body[QDB_BODY_MAX];
};

namespace kd::qdb
{

/* Tags of a cache entry and of its record buffer; the suffix a backup copy's temporary file
 * carries before it is renamed over the ".bak" file. */
inline constexpr char kEntryTag[] = "CVqdb/cache entry";
inline constexpr char kRecordTag[] = "CVqdb/data record";
inline constexpr char kCopyTempSuffix[] = ".tmp";

struct TableDeleter {
    void operator()(qdb_table *t) const;
};
using TablePtr = std::unique_ptr<qdb_table, TableDeleter>;

struct State {
    int local_count = 0;
    std::vector<TablePtr> cache;    /* newest first */
    qdb_rhandle *handles = nullptr; /* remote handles, newest first */
    int oid_list_granule = 10;
    bool trace_trigger = false; /* a served write failed: its trace is wanted */
};

State *state();

/* Closes and frees every remote handle of the thread (its module's end). */
void drop_handles(State &s);

/* A remote request: sends the handle's request of message (body of len
 * bytes already in the handle's body), reads the answer and accepts it when
 * it is the reply expected (expected 0: a STATUS without error). */
int exchange(qdb_rhandle *h, int message, int len, int expected, int *err);

/* Closes a cached table: the ISAM file, the key description and the record
 * buffer. */
void close_table(qdb_table *t);

/* Layout of one object type. */
struct Layout {
    int type;
    const char *trace_name; /* 12 characters */
    int length;             /* current record length */
    int shortest;           /* shortest form the codecs take */
    int name_kind;          /* CVCF_NK_* of the table's path */
};
const Layout *layout(int type);

/* Fills the table's key description (record lengths and keys). */
void fill_key_description(int type, is_file_desc *desc);

/* One piece of an item value: where it lies in the item area, where in the
 * record, and its kind. */
enum PieceKind { kInt32, kText, kByte, kRaw };
struct Piece {
    short area;
    short record;
    PieceKind kind;
    short width; /* bytes in the record (an int32 item may fill 2) */
};
struct ItemUse {
    int item;
    int pieces;
    Piece piece[3];
    int key;     /* -1: no key */
    int key_len; /* bytes of the key a search compares */
};

/* What item addresses in records of type; null when nothing. */
const ItemUse *item_use(int type, int item);

/* Big-endian words. */
using kd::get_be32;
using kd::put_be32;

} // namespace kd::qdb

#endif
