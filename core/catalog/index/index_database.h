/* Index database manager (qix__): the engine under the catalog index. An
 * index database is one file of fixed-size blocks holding records; each
 * record starts with a record header, is known by its record index (rx), and
 * is found through the relocation table (rx 3). The block allocation table
 * (rx 2) says which blocks are in use; in memory it is a list of free
 * extents and a B-tree of them by length. The file format is described in
 * README.md beside this header.
 *
 * Every operation with an err argument returns 1 on success and 0 on
 * failure with *err set to a QIX_ERR_* code, a system code
 * (ER_SYSTEM_BASE + errno) or QIX_ERR_FILE_TOO_LARGE; *err is 0 on success.
 * Failures are also described through the thread's trace callback
 * (qix__set_wt_callback). Block numbers and lengths are unsigned 32-bit.
 *
 * State (trace, new-file block size, record counters) is per thread; call
 * qix__init first. A database file handle belongs to one thread. Between
 * processes the open's sharing rule holds: any number of read-only opens,
 * or one read-write open alone. */
#ifndef KD_CORE_CATALOG_INDEX_DATABASE_H
#define KD_CORE_CATALOG_INDEX_DATABASE_H

#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "core/common/export.h"
#include "core/messaging/connection_manager.h"
#include "core/util/utilities.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"

/* Version returned by qix__init. */
#define QIX_VERSION 10000

/* The module's error codes (module 157, "DV.qix", "KD index db mgr"). */
#define QIX_ERRORS(X)                                                                              \
    X(QIX_ERR_NO_MEMORY, 0x20009d01, "out of memory")                                              \
    X(QIX_ERR_NEEDS_SALVAGE, 0x20009d02, "database file needs salvaging")                          \
    X(QIX_ERR_CORRUPT_HEADER, 0x20009d03, "corrupted record header")                               \
    X(QIX_ERR_PREMATURE_EOF, 0x20009d04, "premature eof in database file")                         \
    X(QIX_ERR_NOT_INDEX_DB, 0x20009d05, "file isn't an index database")                            \
    X(QIX_ERR_SHORT_WRITE, 0x20009d06, "too few bytes written to database")                        \
    X(QIX_ERR_BAD_OPEN_MODE, 0x20009d07, "caller passed bad open mode")                            \
    X(QIX_ERR_BAD_RX, 0x20009d08, "bad or unallocated record index")                               \
    X(QIX_ERR_NOT_ON_BLOCK, 0x20009d09, "offset not on block boundary")                            \
    X(QIX_ERR_BAT_RESIZE, 0x20009d0a, "resizing bat here is illegal")                              \
    X(QIX_ERR_TOO_MUCH_FREE, 0x20009d0b, "record has too much free space")                         \
    X(QIX_ERR_BAD_REC_LEN, 0x20009d0c, "in-file record length incorrect")                          \
    X(QIX_ERR_SELF_RX, 0x20009d0d, "self rx not as expected")                                      \
    X(QIX_ERR_REC_TYPE, 0x20009d0e, "record type not as expected")                                 \
    X(QIX_ERR_SELF_RX_NULL, 0x20009d0f, "self rx is null, but shouldn't be")                       \
    X(QIX_ERR_SELF_RX_INVALID, 0x20009d10, "self rx is invalid")                                   \
    X(QIX_ERR_SHIFT_ARGS, 0x20009d11, "bad args to shift_contents")                                \
    X(QIX_ERR_NESTED_TOO_DEEP, 0x20009d12, "directories nested too deeply")                        \
    X(QIX_ERR_NO_LAMAP, 0x20009d13, "no local archive map found")                                  \
    X(QIX_ERR_NAME_NOT_FOUND, 0x20009d14, "name not found")                                        \
    X(QIX_ERR_DIR_NOT_FOUND, 0x20009d15, "directory not found")                                    \
    X(QIX_ERR_NAME_EXISTS, 0x20009d16, "name already exists")                                      \
    X(QIX_ERR_ENTRY_OUTSIDE, 0x20009d17, "passed entry pointer outside of record")                 \
    X(QIX_ERR_BAD_LEVEL, 0x20009d18, "bad level in backup image inclusion record")                 \
    X(QIX_ERR_NOT_ANCHOR, 0x20009d19, "not an anchor directory")                                   \
    X(QIX_ERR_CORRUPT_DIR, 0x20009d1a, "corrupted directory")                                      \
    X(QIX_ERR_FORMAT_TOO_NEW, 0x20009d1b, "index file format too new")                             \
    X(QIX_ERR_INCOMPLETE, 0x20009d1c, "index file is incomplete")                                  \
    X(QIX_ERR_IMPORT_SYNC, 0x20009d1d, "import synchronization error")                             \
    X(QIX_ERR_DIR_UNDERFLOW, 0x20009d1e, "directory stack underflow")                              \
    X(QIX_ERR_NO_CURRENT_DIR, 0x20009d1f, "no current directory")                                  \
    X(QIX_ERR_SUPERDIR_REF, 0x20009d20, "superdir reference not permitted here")                   \
    X(QIX_ERR_PARENT_REF, 0x20009d21, "parent directory reference not permitted here")             \
    X(QIX_ERR_BAD_POSITION, 0x20009d22, "bad position string")                                     \
    X(QIX_ERR_IMAGE_NOT_FOUND, 0x20009d23, "backup image not found")                               \
    X(QIX_ERR_TOO_MANY_SECTIONS, 0x20009d24, "too many sections in backup image")                  \
    X(QIX_ERR_BAT_RELOC_SYNC, 0x20009d25, "bat and reloc table are out of sync")                   \
    X(QIX_ERR_BAD_SELECTOR, 0x20009d26, "internal error - bad option selector")                    \
    X(QIX_ERR_STAT_EXISTS, 0x20009d27, "stat record already exists (int err)")                     \
    X(QIX_ERR_STAT_NOT_FOUND, 0x20009d28, "stat record not found")                                 \
    X(QIX_ERR_STAT_MAP_INDEX, 0x20009d29, "bad stat offset map index (int err)")                   \
    X(QIX_ERR_BULK_OFFSET, 0x20009d2a, "bad bulk data offset")                                     \
    X(QIX_ERR_BULK_SYNC, 0x20009d2b, "bulk data out of sync on receive")                           \
    X(QIX_ERR_NO_CLIENT_DATA, 0x20009d2c, "no client index data found")                            \
    X(QIX_ERR_NO_CLIENT_SPEC, 0x20009d2d, "operation not permitted w/o client spec")               \
    X(QIX_ERR_ALREADY_OPEN, 0x20009d2e, "file already open")                                       \
    X(QIX_ERR_TARGET_EXISTS, 0x20009d2f, "target of copy/rename already exists")                   \
    X(QIX_ERR_SOURCE_NOT_RDONLY, 0x20009d30, "source of copy not open read-only")                  \
    X(QIX_ERR_IN_USE, 0x20009d31, "file in use")                                                   \
    X(QIX_ERR_MAINTENANCE, 0x20009d32, "index directory in maintenance mode")                      \
    X(QIX_ERR_STARTING, 0x20009d33, "index file manager startup in progress")                      \
    X(QIX_ERR_NO_CURRENT_DB, 0x20009d34, "daemon has no current database")                         \
    X(QIX_ERR_DB_NOT_OPEN, 0x20009d35, "index database not open")                                  \
    X(QIX_ERR_DIR_CHANGED, 0x20009d36, "current directory has changed")                            \
    X(QIX_ERR_STAT_READ, 0x20009d37, "stat record was previously read")                            \
    X(QIX_ERR_NO_POSITION, 0x20009d38, "no position data is available")                            \
    X(QIX_ERR_LEAF_NOT_IN_IMAGE, 0x20009d39, "leaf doesn't exist in the given backup image")       \
    X(QIX_ERR_SUBPROCESS_EXIT, 0x20009d3a, "kdixd subprocess exited prematurely")                  \
    X(QIX_ERR_UNKNOWN_EVENT, 0x20009d3b, "unknown event in updater r/r record")                    \
    X(QIX_ERR_IMAGE_NOT_CACHED, 0x20009d3c, "backup image record is not cached")                   \
    X(QIX_ERR_LAMAP_INDEX, 0x20009d3d, "invalid local archive map index")                          \
    X(QIX_ERR_CORRUPT_STAT, 0x20009d3e, "corrupt stat entry detected")                             \
    X(QIX_ERR_NO_STAT_DATA, 0x20009d3f, "no stat data exists for this instance")                   \
    X(QIX_ERR_LAMAP_UNCHANGED, 0x20009d40, "warning: lamap hasn't changed")                        \
    X(QIX_ERR_NO_HOST_INDICES, 0x20009d41, "the selected host has no backup indices")              \
    X(QIX_ERR_BAT_BIT_SET, 0x20009d42, "bit in BAT already set")                                   \
    X(QIX_ERR_BAT_BIT_FREE, 0x20009d43, "bit in BAT already free")                                 \
    X(QIX_ERR_COPY_SIZE, 0x20009d44, "unknown copy failure => size discrepancy")                   \
    X(QIX_ERR_AMBIGUOUS_NAME, 0x20009d45, "ambiguous name (use correct case)")                     \
    X(QIX_ERR_RELOC_CHECKSUM, 0x20009d46, "relocation table checksum mismatch")                    \
    X(QIX_ERR_RELOC_EMPTY, 0x20009d47, "relocation table is empty (can't sort)")                   \
    X(QIX_ERR_PARTIAL_BLOCK, 0x20009d48, "QIX database ends in a partial block")                   \
    X(QIX_ERR_SUSPICIOUS_POSITION, 0x20009d49, "directory contains suspicious position")           \
    X(QIX_ERR_RELOC_STRUCTURE, 0x20009d4a, "relocation table structure error")                     \
    X(QIX_ERR_BAT_TOO_SMALL, 0x20009d4b, "need bigger bat (internal error)")                       \
    X(QIX_ERR_EXPORT_SECTION, 0x20009d4c, "can't export starting at section > 1")                  \
    X(QIX_ERR_UPD_UNUSABLE, 0x20009d4d, "indices.upd file is unusable")                            \
    X(QIX_ERR_ASCII_PATH_SYNTAX, 0x20009d4e, "ascii ixfile format error (path syx err)")           \
    X(QIX_ERR_ASCII_NO_PATH, 0x20009d4f, "ascii ixfile format error (no CV_PATH)")                 \
    X(QIX_ERR_ASCII_NDMP_VERSION, 0x20009d50, "ascii ixfile ndmp version unsupported")             \
    X(QIX_ERR_ASCII_TYPE, 0x20009d51, "ascii file type does not match index")                      \
    X(QIX_ERR_NDMP_POS_HEADER, 0x20009d52, "NDMP position file header unreadable")                 \
    X(QIX_ERR_NDMP_POS_SHORT, 0x20009d53, "NDMP position buffer too short")                        \
    X(QIX_ERR_NDMP_INCLUDE_HEADER, 0x20009d54, "NDMP include list index header unreadable")        \
    X(QIX_ERR_NDMP_NO_POS_OBJECT, 0x20009d55,                                                      \
      "no NDMP position object exists for this backup image")                                      \
    X(QIX_ERR_NDMP_NO_INODE, 0x20009d56, "inode number not found in NDMP position file")           \
    X(QIX_ERR_NDMP_INODE_NO_POS, 0x20009d57, "inode number valid; no position data available")     \
    X(QIX_ERR_NO_VOLUME_ID, 0x20009d58,                                                            \
      "volume ID missing; can't represent unlabeled backup image")                                 \
    X(QIX_ERR_PATH_TOO_LONG, 0x20009d59, "pathname too long")                                      \
    X(QIX_ERR_IMPORT_STRUCTURE, 0x20009d5a, "ascii index import file structure is bad")            \
    X(QIX_ERR_NO_VOLUME_DATA_FILE, 0x20009d5b,                                                     \
      "volume data file for raw ascii import file not found")                                      \
    X(QIX_ERR_BAD_POSITION_DATA, 0x20009d5c, "bad position data detected in index file")           \
    X(QIX_ERR_VDW_READ, 0x20009d5d, "unable to read volume data from $vdw file")                   \
    X(QIX_ERR_BLOCK_SIZE, 0x20009d5e, "catalog block size must be 32, 64, 128, 256 or 512")        \
    X(QIX_ERR_ASCEND_DESCEND, 0x20009d5f, "ascii ixfile format error (bad ascend or descend)")     \
    X(QIX_ERR_RECORD_TOO_LONG, 0x20009d60, "stat record exceeds maximum length")
enum { QIX_ERRORS(ER_CODE_CONSTANT) };

/* The C library's "file too large", returned unchanged when a database would
 * grow past what the file may hold. */
#define QIX_ERR_FILE_TOO_LARGE 27

/* Trace levels of qix__wt. */
#define QIX_WT_PROGRESS 0
#define QIX_WT_STEP 1
#define QIX_WT_RESULT 4
#define QIX_WT_WARNING 5
#define QIX_WT_ERROR 6
#define QIX_WT_SEVERE 7

/* Open flags of qix__open and qix__fdopen, kept in the handle. */
#define QIX_O_READ 0x01      /* access: read-only */
#define QIX_O_UPDATE 0x02    /* with QIX_O_READ: open for update */
#define QIX_O_READWRITE 0x03 /* access: read-write */
#define QIX_O_ACCESS_MASK 0x03
#define QIX_O_CREATE 0x04              /* create the file when it does not exist */
#define QIX_O_CREATE_EXCL 0x08         /* with QIX_O_CREATE: create only when absent */
#define QIX_O_NEW_ONLY 0x10            /* with QIX_O_CREATE: an existing file is an error */
#define QIX_O_ACCEPT_CHECKSUM 0x20     /* take a relocation checksum that does not match */
#define QIX_O_DROP_CHECKSUM 0x40       /* stop keeping the relocation checksum */
#define QIX_O_NO_STAT_CONVERT 0x80     /* leave version-8 stat data as it is */
#define QIX_O_FORCE_STAT_CONVERT 0x100 /* convert stat data whatever the version */
#define QIX_O_KEEP_RECORDS 0x200       /* with QIX_O_READ: keep the records read (qix__open) */
#define QIX_O_OPENED 0x4000            /* set by qix__open on every handle */
#define QIX_O_SIZE_FIXED                                                                           \
    0x8000 /* set by the system: the file may not grow                                             \
              past its size limit */

/* Record types. */
#define QIX_RT_HEADER 1
#define QIX_RT_BAT 2
#define QIX_RT_RELOC 3
#define QIX_RT_ARCHIVE_MAP 4
#define QIX_RT_ARCHIVE 5
#define QIX_RT_DIRECTORY 6
#define QIX_RT_STAT 7
#define QIX_RT_ERROR 8
#define QIX_RT_ANY (-1) /* qix__read_imrec: accept any type */

/* Fixed record indexes; records created without one get one from
 * QIX_RX_FIRST_FREE upward. */
#define QIX_RX_HEADER 1
#define QIX_RX_BAT 2
#define QIX_RX_RELOC 3
#define QIX_RX_ARCHIVE_MAP 4
#define QIX_RX_TOP_DIR 10
#define QIX_RX_FIRST_FREE 20

/* Record header forms: 2 is written, 3 (files of header layout version 3 or
 * less) is only read. */
#define QIX_FORM_2 2
#define QIX_FORM_3 3
#define QIX_RECHDR_LEN 12      /* a form-2 record header */
#define QIX_RECHDR_OLD_LEN 8   /* a form-3 record header */
#define QIX_HEADER_REC_LEN 512 /* the header record, whatever the block size */

/* Values of the header's open_state byte and of a handle's state at open. */
#define QIX_STATE_CLOSED 0    /* closed cleanly */
#define QIX_STATE_UPDATING 1  /* open for update */
#define QIX_STATE_LEFT_OPEN 2 /* found open for update by a later open */

/* Header layout version written, and the database version of files created
 * or updated here. */
#define QIX_HDR_VERSION 4
#define QIX_DB_VERSION 21
#define QIX_DB_VERSION_STAT8 8 /* the version whose stat data is converted */

/* Byte offsets of the header record's fields from the start of the file
 * (form-2 layout). */
#define QIX_HDR_MAGIC 12
#define QIX_HDR_HDR_VERSION 20
#define QIX_HDR_OPEN_STATE 21
#define QIX_HDR_NAMETYPE 22
#define QIX_HDR_CKSUM_VALID 23
#define QIX_HDR_BLOCK_SIZE 24
#define QIX_HDR_RESERVED 28
#define QIX_HDR_UPDATE_TIME 32
#define QIX_HDR_CREATE_TIME 36
#define QIX_HDR_RELOC_OFFSET 40
#define QIX_HDR_RELOC_CKSUM 44
#define QIX_HDR_UPD_OP 48
#define QIX_HDR_DB_VERSION 49
#define QIX_HDR_DB_FLAGS 50
#define QIX_HDR_RELOC_BLOCK 52
#define QIX_HDR_WRITTEN 56 /* bytes of block 0 that qix__write_hdr writes */

/* db_flags bit: the database holds NDMP index data. */
#define QIX_DBF_NDMP 0x01

/* Block size of new files when none is set, and the sizes qix__open reads. */
#define QIX_DEFAULT_BLOCK_SIZE 64
#define QIX_MIN_BLOCK_SIZE 16
#define QIX_MAX_BLOCK_SIZE 512

/* Entries of a new relocation table, and the step by which it grows. */
#define QIX_RELOC_INITIAL 1020
#define QIX_RELOC_GROWTH 0x100000

/* Size of the buffer of qix__vs_to_text. */
#define QIX_VS_TEXT_SIZE 32

/* Values of qix__upd_op. */
#define QIX_UPD_NONE 0
#define QIX_UPD_IMPORT 1
#define QIX_UPD_EXPIRE 2

typedef struct qix__fh qix__fh;
typedef struct qix__bat_data qix__bat_data;
typedef struct qix__index_op qix__index_t;

/* An in-memory record: one heap block holding this control part, the
 * record's 12-byte form-2 header image and its data (capacity bytes). */
typedef struct qix__imrec {
    qix__fh *fh;    /* database it belongs to */
    int rectype;    /* QIX_RT_* */
    int self_rx;    /* 0 while the record has no rx */
    int used_len;   /* data bytes in use */
    int capacity;   /* data bytes the block can hold */
    int rec_len;    /* data bytes of the placed blocks; 0 while unplaced */
    uint32_t block; /* first block of the placed record; 0 while unplaced */
    unsigned char hdr[QIX_RECHDR_LEN];
    unsigned char data[];
} qix__imrec;

/* A database file handle, one per open database. */
struct qix__fh {
    int fd;                  /* descriptor, -1 when none */
    int flags;               /* QIX_O_* */
    int state_at_open;       /* QIX_STATE_CLOSED or QIX_STATE_LEFT_OPEN */
    int version_at_open;     /* db_version read at open */
    qix__imrec *hdr;         /* the header record (rx 1); its words in host order */
    qix__imrec *reloc;       /* the relocation table (rx 3); n_recs in host order */
    void *archive_map;       /* the archive map, read on demand */
    int rx_search_start;     /* where the search for a free rx starts */
    qix__bat_data *bat;      /* the block allocation table */
    int block_size;          /* bytes per block */
    int block_shift;         /* its base-2 logarithm */
    uint32_t size_limit;     /* blocks the file may reach before it is checked */
    int created;             /* qix__open_int made the file */
    uint32_t ro_blocks;      /* size in blocks of a read-only open once taken, else 0: no
                                writer shares such a file, so it cannot change */
    unsigned char *gathered; /* record writes to adjacent blocks, not yet written */
    uint64_t gathered_at;    /* file offset of gathered[0] */
    int gathered_len;        /* bytes held */
    int gather_failed;       /* held bytes were lost: the file is never marked clean */
    unsigned char *window;   /* while an export reads: file bytes read ahead, else null */
    uint64_t window_at;      /* file offset of window[0] */
    int window_len;          /* bytes it holds */
    void *record_cache;      /* what QIX_O_KEEP_RECORDS keeps, or null */
};

/* Fields of a record header (qix__rechdr_parse). */
typedef struct qix__rechdr {
    int form; /* QIX_FORM_2 or QIX_FORM_3 */
    int rectype;
    int self_rx;
    uint32_t length; /* blocks, header included */
    int unused_len;  /* unused bytes of the last block */
} qix__rechdr;

/* Size and type of an open database (qix__fstat_block). */
typedef struct qix__fstat {
    uint32_t blocks; /* size in blocks, rounded up */
    uint32_t mode;   /* type and permission bits */
} qix__fstat;

/* A cursor over the records in block order, kept by the caller; zero it
 * before its first qix__reloc_table_sort. */
typedef struct qix__reloc_cursor {
    uint32_t cur_block;
    int cur_rx;
    uint32_t next_block; /* 0 when the current record is the last */
    int next_rx;
    int position;
    int size;   /* entries of table; 0 when none is held */
    int *table; /* rx of every record, by block ascending */
    qix__fh *fh;
} qix__reloc_cursor;

/* A free extent as the list and the B-tree keep it. */
typedef struct qix__extent_el {
    uint32_t start;
    uint32_t length;
} qix__extent_el;
/* The start of no extent: what qix__index_extract gives when nothing fits. */
#define QIX_EXTENT_NONE UINT32_MAX

/* An extent as qix__bat_extent_next reports it: the free extents and the
 * in-use runs between them tile blocks 0 to total_blocks - 1. */
typedef struct qix__extent {
    uint32_t start;
    uint32_t length;
    uint32_t end; /* start + length */
    int in_use;
} qix__extent;

/* A growable array of fixed-size elements, kept contiguous from the first
 * slot; the list neither sorts nor searches. */
typedef struct qix__list_t {
    void *entries; /* the element array */
    void *last;    /* the last slot of the array */
    void *next;    /* the first unused slot */
    int size;      /* element size in bytes */
    int count;     /* elements in use */
    int max;       /* slots in the array */
} qix__list_t;

/* Slots a list starts with and grows by. */
#define QIX_LIST_STEP 16

/* ---- Directory and stat records (types) ---- */

/* Packed numbers (1 to 3 bytes, the first byte's top bits giving the size)
 * stay below this; so does an entry's count. */
#define QIX_PACKED_LIMIT 0x400000

/* Directory record data: offsets of its fields, and its layout version. */
#define QIX_DIR_VERSION 0
#define QIX_DIR_FLAGS 1
#define QIX_DIR_UPD_OP 2
#define QIX_DIR_DB_VERSION 3
#define QIX_DIR_PARENT_RX 4
#define QIX_DIR_STAT_RX 8
#define QIX_DIR_UPDATE_TIME 12
#define QIX_DIR_RESERVED 16
#define QIX_DIR_N_AMX 20
#define QIX_DIR_AMAP 24 /* the local archive map, 4 bytes a slot */
#define QIX_DIR_LAYOUT 1
/* Directory flags byte: the directory holds its own local archive map. */
#define QIX_DIRF_OWN_AMAP 0x01
/* A free slot of a local archive map. */
#define QIX_AMX_FREE 0xFFFFFFFFu
/* Bit 7 of a record's update-operation byte: made by that operation. */
#define QIX_UPD_MADE 0x80

/* Namerec flags (the kind byte of a namerec, 0 to 63). */
#define QIX_NR_SUBDIR 0x01    /* subdirectory rx after the name */
#define QIX_NR_STAT 0x02      /* somx follows */
#define QIX_NR_ERROR 0x04     /* error record rx follows */
#define QIX_NR_AREF 0x08      /* aref count and bitmap follow */
#define QIX_NR_ISDIR 0x10     /* isdir bitmap after the aref bitmap */
#define QIX_NR_SOMX_WIDE 0x20 /* the somx is a 4-byte word */
/* Kind bytes: bits 7-6 of 00 a namerec, 01 a position entry, else invalid. */
#define QIX_KIND_TYPE_MASK 0xC0
#define QIX_KIND_POSITION 0x40
/* Position bytes a position entry may hold. */
#define QIX_POS_MAX 12

/* Modes of qix__update_namerec_tables. */
#define QIX_UNT_ISDIR_BIT 0x01   /* set the lamx bit in the isdir bitmap too */
#define QIX_UNT_ISDIR_TABLE 0x02 /* demand an isdir bitmap */
/* Mode bit of qix__check_dir: check names for bytes with the top bit set. */
#define QIX_CHECK_NAMES 0x04
/* Bits of qix__check_dir_flags and qix__check_stat_flags. */
#define QIX_CHECK_ON_READ 0x01
#define QIX_CHECK_ON_WRITE 0x02

/* Name type of a database whose names compare case-insensitively. */
#define QIX_NAMETYPE_INSENSITIVE 3

/* Stat record data: offsets, layout versions, item format flags. */
#define QIX_STAT_VERSION 0
#define QIX_STAT_FLAGS 1
#define QIX_STAT_UPD_OP 2
#define QIX_STAT_DB_VERSION 3
#define QIX_STAT_DIR_RX 4
#define QIX_STAT_UPDATE_TIME 8
#define QIX_STAT_ITEM_SIZE 12
#define QIX_STAT_N_ENTS 16
#define QIX_STAT_OMAP 20 /* the offset map, 4 bytes a slot */
#define QIX_STAT_LAYOUT 2
#define QIX_STAT_LAYOUT_OLD 1 /* the layout qix__stat_to_v2 writes */
#define QIX_SF_NODE_WIDE 0x80 /* 8-byte node number */
#define QIX_SF_IDS_WIDE 0x40  /* 4-byte owner and group ids */
#define QIX_SF_SIZE_WIDE 0x20 /* 8-byte size */
#define QIX_SF_NODE 0x10      /* the item ends with the node number */
#define QIX_SF_PLAIN 0x60     /* the flags of a record made here */
#define QIX_SF_NDMP 0xF0      /* the same in a database of NDMP data */
#define QIX_SF_ITEM_BITS 0xF0 /* the four item format bits above */
#define QIX_STAT_ITEM_OLD 14  /* item bytes of layout 0 and 1 */

/* The in-memory form of one directory: its record, its stat record (read on
 * demand) and what has changed. The caller that obtains one owns it and
 * frees it with qix__free_dir. */
typedef struct qix__dir_h {
    qix__imrec *dir;             /* the directory record */
    unsigned char dir_changed;   /* the directory record must be written */
    unsigned char stat_changed;  /* the stat record must be written */
    unsigned char dir_made;      /* made by this operation (QIX_UPD_MADE when written) */
    unsigned char stat_made;     /* the same for the stat record */
    qix__imrec *stat;            /* the stat record; null until read or made */
    int free_somx_hint;          /* where the search for a free offset map slot starts */
    unsigned char cursor_count;  /* cursors open on the handle */
    unsigned char written;       /* written since the last cursor was opened */
    unsigned char dir_has_pads;  /* the directory record holds pads */
    unsigned char stat_has_pads; /* the stat record holds pads */
} qix__dir_h;

/* A cursor over a directory's entries, kept by its user. A discrete entry
 * (qix__dir_rec_load_discrete) has the same layout without a handle. */
typedef struct qix__dir_rec {
    qix__dir_h *m_dir_h;  /* null when not in use */
    unsigned char *first; /* the first entry: after the local archive map */
    unsigned char *end;   /* the end of the record data */
    unsigned char *cur;   /* the current entry; null before the first */
    unsigned char *name;  /* the current namerec's name */
    int scratch;          /* an rx taken out of the current namerec */
    int name_size;        /* the name's length plus its terminator */
    unsigned char kind;   /* working copy of the current kind byte */
    unsigned char kind_changed;
    unsigned char hold; /* the next rewind keeps the current entry */
    int pending_step;   /* bytes the next step advances instead of the count */
} qix__dir_rec;

/* A position of a name in one backup image. */
typedef struct qix__pos_rec {
    int ilx;
    int lamx;
    int n_bytes; /* position bytes used, at most QIX_POS_MAX */
    unsigned char bytes[QIX_POS_MAX];
} qix__pos_rec;

/* The stat data of one name in one backup image. */
typedef struct qix__stat_data {
    uint32_t node_lo;
    uint32_t node_hi;
    uint32_t size_lo;
    uint32_t size_hi;
    int owner;
    int group;
    int mtime;
    uint16_t mode;
    unsigned char flags; /* the QIX_SF_* of the record it came from or goes to */
} qix__stat_data;

/* What qix__check_dir counts. */
typedef struct qix__dir_check_stats {
    uint64_t namerecs_plain;  /* namerecs without subdirectory */
    uint64_t namerecs_subdir; /* namerecs with subdirectory */
    uint64_t namerec_bytes;
    uint64_t name_chars;
    uint64_t positions;
    uint64_t position_bytes;
} qix__dir_check_stats;

/* What qix__check_stat counts. */
typedef struct qix__stat_check_stats {
    uint64_t entries;
    uint64_t entry_bytes;
    uint64_t slots;
} qix__stat_check_stats;

/* Receives every trace message: its level, the argument given with the
 * callback, and the text (lines ending in newlines). */
typedef void (*qix__wt_callback)(int level, void *arg, const char *text);

CV_BEGIN_DECLS

/* Module variables, shared by every thread of the process. */
CV_API extern int qix__check_dir_flags;  /* 1: check directories read, 2: written (default 2) */
CV_API extern int qix__check_stat_flags; /* 1: check stat records read (default 2) */
CV_API extern int qix__finetune_verbose; /* detail of expiry (default 1) */
CV_API extern unsigned char qix__avoid_lamap_check;
CV_API extern unsigned char qix__do_timing;
CV_API extern unsigned char qix__abort_fdd; /* asks a running expiry to stop */
CV_API extern unsigned char qix__upd_op;    /* QIX_UPD_* in progress */
CV_API extern int qix__upd_time;            /* time stamp of that operation */
CV_API extern int qix__se_calls;            /* counters of the position search */
CV_API extern int qix__se_given;
CV_API extern int qix__se_earlier;
CV_API extern int qix__se_found;
CV_API extern int qix__se_eod;
CV_API extern int qix__se_from_bod;
CV_API extern int qix__se_nrcomp_bod;
CV_API extern int qix__se_nrcomp_part;

/* ---- Module, trace ---- */

/* Counted per-thread init. The first on a thread initialises the platform
 * modules, the utilities, the database-identifier module and the connection
 * manager, registers the error table and reads CVQIXCHECKDIR and
 * CVQIXCHECKSTAT (a non-zero decimal value replaces qix__check_dir_flags or
 * qix__check_stat_flags). Every init resets the record counters. Returns
 * QIX_VERSION. */
CV_API int qix__init(void);
/* The last term releases what the first init took. */
CV_API void qix__term(void);

/* Sets the thread's trace: messages of threshold and above go to callback
 * (null: none) with arg. */
CV_API void qix__set_wt_callback(int threshold, void *arg, qix__wt_callback callback);

/* Formats one trace message (at most 511 characters; a newline is added to
 * one shorter than that which has none) and hands it to the callback when
 * level reaches the threshold. With a non-zero err, " - " and the code's
 * text end the first line. */
CV_API void qix__wt(int level, int err, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/* ---- Lists ---- */

/* Initialises list for elements of size bytes with QIX_LIST_STEP slots.
 * Returns 1, or 0 when out of memory. */
CV_API int qix__list_init(qix__list_t *list, int size);
/* A new list header, initialised; null when out of memory. */
CV_API qix__list_t *qix__list_new(int size);
/* Adds QIX_LIST_STEP zeroed slots. Returns 1, or 0 when out of memory (the
 * list unchanged). */
CV_API int qix__list_extend(qix__list_t *list);
/* Copies element in at the end. Returns 1, or 0 when out of memory. */
CV_API int qix__list_append(qix__list_t *list, const void *element);
/* Copies element in before the element at before (at the end when before
 * is null). Returns 1, or 0 when out of memory. */
CV_API int qix__list_insert(qix__list_t *list, void *before, const void *element);
/* Removes the element at element; the following ones move down. */
CV_API void qix__list_remove(qix__list_t *list, void *element);
/* The element after / before element, null at the end; given null, the
 * first / last element (null when the list is empty). */
CV_API void *qix__list_next(qix__list_t *list, void *element);
CV_API void *qix__list_prev(qix__list_t *list, void *element);
/* Frees the elements (the header stays). */
CV_API void qix__list_term(qix__list_t *list);
/* Frees the elements and a header made by qix__list_new. */
CV_API void qix__list_delete(qix__list_t *list);
/* Prints the list's header on standard output, indented by indent spaces. */
CV_API void qix__list_dump(qix__list_t *list, int indent);

/* ---- The file: open, close, header ---- */

/* Opens the database at path, creating it with QIX_O_CREATE when it does
 * not exist (with permission mode, 0644 when 0). A new database gets the
 * thread's new-file block size, a header, a relocation table of
 * QIX_RELOC_INITIAL entries and a block allocation table, all written
 * before the call returns. Opening for update marks the file
 * QIX_STATE_UPDATING and raises its version to QIX_DB_VERSION. On failure
 * nothing is left open and a file made by the call is removed. Errors:
 * QIX_ERR_BAD_OPEN_MODE (access other than QIX_O_READ or QIX_O_READWRITE),
 * QIX_ERR_IN_USE (the sharing rule), QIX_ERR_TARGET_EXISTS, QIX_ERR_NO_MEMORY,
 * QIX_ERR_NOT_INDEX_DB, QIX_ERR_RELOC_CHECKSUM, QIX_ERR_RELOC_STRUCTURE,
 * QIX_ERR_NEEDS_SALVAGE (an update of a header layout of version 3 or
 * less), qix__stats_to_256's (an update of a version-8 database without
 * QIX_O_NO_STAT_CONVERT, or any with QIX_O_FORCE_STAT_CONVERT), the record
 * read errors, system codes, QIX_ERR_FILE_TOO_LARGE. With QIX_O_READ,
 * QIX_O_KEEP_RECORDS keeps every record read through the handle (at most
 * 32 MiB, the least recently used going first), so that it is read from the
 * file once: for a server whose browsers walk the same directories again
 * and again. */
CV_API int qix__open(const char *path, int flags, int mode, qix__fh **fh, int *err);

/* Makes a handle on the database already open on descriptor (flags as
 * given, no create). On failure the descriptor is closed. Errors as
 * qix__open's for an existing file. */
CV_API int qix__fdopen(int descriptor, int flags, qix__fh **fh, int *err);

/* Writes the control records when open for update (marking the file closed
 * cleanly when they were written), frees the handle's records, closes the
 * descriptor and frees the handle. Returns the first error. */
CV_API int qix__close(qix__fh *fh, int *err);

/* Frees the handle's records and closes its descriptor without writing;
 * the handle stays. */
CV_API int qix__close_int(qix__fh *fh, int *err);

/* Clears the handle and opens the file only (setting fh->created when it
 * made the file). Errors: QIX_ERR_BAD_OPEN_MODE, QIX_ERR_IN_USE,
 * QIX_ERR_TARGET_EXISTS, system codes. */
CV_API int qix__open_int(qix__fh *fh, const char *path, int flags, int mode, int *err);

/* Reads and checks the header record into the handle. Errors:
 * QIX_ERR_NOT_INDEX_DB, the record read errors. */
CV_API int qix__read_hdr(qix__fh *fh, int *err);
/* Writes the first QIX_HDR_WRITTEN bytes of block 0 from the handle.
 * Errors: QIX_ERR_SHORT_WRITE, system codes. */
CV_API int qix__write_hdr(qix__fh *fh, int *err);
/* Writes the block allocation table, the relocation table and the header;
 * when closing and both tables were written, an open_state of
 * QIX_STATE_UPDATING becomes QIX_STATE_CLOSED: the file's data is synced
 * first, then the header is written and synced again (a failed first sync
 * leaves the state as it was). Returns the first error (system codes for a
 * failed sync). */
CV_API int qix__write_control(qix__fh *fh, int closing, int *err);

/* ---- Records ---- */

/* Reads the record that starts at block into a new in-memory record. Form-3
 * records come back in form-2 terms and unplaced. Errors:
 * QIX_ERR_PREMATURE_EOF (also for a record whose length runs past the end
 * of the file), QIX_ERR_CORRUPT_HEADER, QIX_ERR_RECORD_TOO_LONG,
 * QIX_ERR_NO_MEMORY, system codes. */
CV_API int qix__read_phys(qix__fh *fh, uint32_t block, qix__imrec **rec, int *err);
/* Reads the record of rx, which must have type (or QIX_RT_ANY). Errors:
 * QIX_ERR_BAD_RX, QIX_ERR_SELF_RX, QIX_ERR_REC_TYPE, qix__read_phys's. */
CV_API int qix__read_imrec(qix__fh *fh, int type, int rx, qix__imrec **rec, int *err);
/* Writes a placed record at its block. Errors: QIX_ERR_CORRUPT_HEADER,
 * QIX_ERR_BAD_REC_LEN, QIX_ERR_TOO_MUCH_FREE, QIX_ERR_BAD_RX,
 * QIX_ERR_SHORT_WRITE, system codes. */
CV_API int qix__write_phys(qix__imrec *rec, int *err);
/* Places the record (qix__assign) and writes it. */
CV_API int qix__write_imrec(qix__imrec *rec, int *err);
/* A new zeroed, unplaced record of type and rx (0: none yet) with length
 * data bytes. Errors: QIX_ERR_NO_MEMORY, QIX_ERR_RECORD_TOO_LONG. */
CV_API int qix__fabricate_imrec(qix__fh *fh, int type, int rx, int length, qix__imrec **rec,
                                int *err);
/* Sets the record's used_len to length, growing the block (and moving it:
 * *rec is updated) when its capacity is short. Errors: QIX_ERR_NO_MEMORY,
 * QIX_ERR_RECORD_TOO_LONG (the record kept as it was). */
CV_API int qix__resize_imrec(qix__imrec **rec, int length, int *err);
/* Frees *rec and clears it; err may be null. */
CV_API int qix__free_imrec(qix__imrec **rec, int *err);
/* Splits a record header of form 2 or 3 into its fields (any out may be
 * null). Returns the form, or 0 when the header is of neither form. */
CV_API int qix__disect_rechdr(const unsigned char *hdr, int *form, int *type, int *self_rx,
                              uint32_t *length, int *unused_len);
/* Splits and checks a record header against the handle. Errors:
 * QIX_ERR_CORRUPT_HEADER. */
CV_API int qix__rechdr_parse(qix__fh *fh, const unsigned char *hdr, qix__rechdr *fields, int *err);

/* ---- Block I/O ---- */

/* Positions the file at block (whence 0 start, 1 current, 2 end); the new
 * position in blocks, or -1. */
CV_API int64_t qix__lseek_block(qix__fh *fh, uint32_t block, int whence);
/* Reads / writes up to n bytes at the position; the count, or -1. */
CV_API int qix__read(qix__fh *fh, void *buffer, int n);
CV_API int qix__write(qix__fh *fh, const void *buffer, int n);
/* Reads / writes up to n bytes at byte offset of the file, leaving the
 * position as it is (one call where a seek and a transfer took two); the
 * count, or -1 with errno set. */
CV_API int qix__read_at(qix__fh *fh, uint64_t offset, void *buffer, int n);
CV_API int qix__write_at(qix__fh *fh, uint64_t offset, const void *buffer, int n);
/* Size in blocks (rounded up) and mode word of the open file. */
CV_API int qix__fstat_block(qix__fh *fh, qix__fstat *out, int *err);
/* Size in blocks (rounded up), or -1. */
CV_API int64_t qix__size_block(qix__fh *fh);
/* Sets the file's length to blocks. */
CV_API int qix__block_truncate(qix__fh *fh, uint32_t blocks, int *err);
/* The mode word of path, not following a link. */
CV_API int qix__lstat(const char *path, uint32_t *mode, int *err);

/* Block size of the files this thread creates: 32, 64, 128, 256 or 512
 * (else QIX_ERR_BLOCK_SIZE); 0 unsets it (new files then get
 * QIX_DEFAULT_BLOCK_SIZE). */
CV_API int qix__set_new_blocksize(int size, int *err);
/* The thread's new-file block size, 0 when unset. */
CV_API int qix__get_new_blocksize(void);

/* Writes the text of database version into buffer (QIX_VS_TEXT_SIZE
 * bytes), "unknown (<n>)" for a version without text, and returns buffer. */
CV_API char *qix__vs_to_text(int version, char *buffer);

/* ---- Relocation table ---- */

/* A new table of QIX_RELOC_INITIAL zero entries in the handle (unplaced),
 * its checksum kept. Errors: QIX_ERR_NO_MEMORY. */
CV_API int qix__reloc_init(qix__fh *fh, int *err);
/* Loads the table at the header's reloc_block and checks its structure and
 * checksum (unless QIX_O_ACCEPT_CHECKSUM, which takes the actual sum once).
 * Errors: QIX_ERR_RELOC_STRUCTURE, QIX_ERR_RELOC_CHECKSUM, read errors. */
CV_API int qix__reloc_read(qix__fh *fh, int *err);
/* Checks and writes the table in place (QIX_O_DROP_CHECKSUM stops keeping
 * the sum). Errors: QIX_ERR_RELOC_CHECKSUM (nothing written),
 * QIX_ERR_RELOC_STRUCTURE, write errors. */
CV_API int qix__reloc_write(qix__fh *fh, int *err);
/* Entries of the table, 0 when none is loaded. */
CV_API int qix__reloc_recs(qix__fh *fh);
/* Sets the entry of rx to block, keeping the checksum. Errors:
 * QIX_ERR_BAD_RX. */
CV_API int qix__reloc_update(qix__fh *fh, int rx, uint32_t block, int *err);
/* Sets the entry of rx, growing the table first when rx lies past it.
 * Errors: QIX_ERR_BAD_RX, QIX_ERR_NO_MEMORY, placement errors. */
CV_API int qix__reloc_set(qix__fh *fh, int type, int rx, uint32_t block, int *err);
/* Gives the record the blocks its used_len needs and an rx when it has
 * none, and records them. Errors: QIX_ERR_SELF_RX_NULL,
 * QIX_ERR_SELF_RX_INVALID, QIX_ERR_SELF_RX, QIX_ERR_BAD_REC_LEN, allocation
 * errors. */
CV_API int qix__assign(qix__imrec *rec, int *err);
/* Releases the record's blocks and its rx. Errors as qix__assign's. */
CV_API int qix__unassign(qix__imrec *rec, int *err);
/* Builds (or, for the same handle, restarts) the cursor and steps to the
 * first record. Returns 1 while there is a current record. Errors:
 * QIX_ERR_RELOC_EMPTY, QIX_ERR_NO_MEMORY. */
CV_API int qix__reloc_table_sort(qix__fh *fh, qix__reloc_cursor *cursor, int *err);
/* Steps to the next record; 0 at the end (current block and rx then 0). */
CV_API int qix__reloc_table_next(qix__reloc_cursor *cursor);
/* Frees the cursor's table and sets its size to 0. */
CV_API void qix__reloc_sorted_table_free(qix__reloc_cursor *cursor);
/* 1 when a 96-byte block image looks like a relocation table record that
 * starts at block (with block_size bytes per block); *bat_block then gets
 * its entry for rx 2. */
CV_API int qix__reloc_test(const unsigned char *image, uint32_t block, int block_size,
                           uint32_t *bat_block);

/* ---- Block allocation table ---- */

/* The table of a new database: the header's blocks in use. Errors:
 * QIX_ERR_NO_MEMORY. */
CV_API int qix__bat_init(qix__fh *fh, int *err);
/* Loads the table from rx 2 (a trailing free run is dropped). Errors:
 * QIX_ERR_BAD_RX, QIX_ERR_SELF_RX, QIX_ERR_REC_TYPE, QIX_ERR_NO_MEMORY,
 * read errors. */
CV_API int qix__bat_read(qix__fh *fh, int *err);
/* Stores a changed table in rx 2 and truncates the file to it. */
CV_API int qix__bat_write(qix__fh *fh, int *err);
/* Frees the table. */
CV_API void qix__bat_term(qix__fh *fh);
/* Gives the record the blocks its used_len needs, best fit, growing the
 * file when nothing fits. Errors: QIX_ERR_NO_MEMORY (list broken),
 * QIX_ERR_FILE_TOO_LARGE. */
CV_API int qix__bat_malloc(qix__imrec *rec, int *err);
/* Releases the record's blocks. Errors: QIX_ERR_BAD_REC_LEN,
 * QIX_ERR_NO_MEMORY (list broken), QIX_ERR_BAT_BIT_FREE. */
CV_API int qix__bat_free(qix__imrec *rec, int *err);
/* Moves the record to blocks of the size its used_len needs; on failure
 * it keeps its old blocks. Errors: QIX_ERR_BAD_REC_LEN, allocation
 * errors. */
CV_API int qix__bat_realloc(qix__imrec *rec, int *err);
/* Marks the free parts of n blocks from block in use, extending the table
 * past its end when the range does. */
CV_API int qix__bat_allocate_tmp(qix__fh *fh, uint32_t block, uint32_t n, int *err);
/* Marks the in-use parts of n blocks from block free. */
CV_API int qix__bat_free_tmp(qix__fh *fh, uint32_t block, uint32_t n, int *err);
/* Makes the table one in-use run of n blocks and truncates the file. */
CV_API int qix__bat_collapse(qix__fh *fh, uint32_t n, int *err);
/* The extent that starts where *extent ends (start from a zeroed one);
 * 0 at the end of the table. */
CV_API int qix__bat_extent_next(qix__fh *fh, qix__extent *extent);
/* Blocks the table covers. */
CV_API uint32_t qix__bat_blocks(qix__fh *fh);
/* 1 when n blocks from block lie in one in-use run. */
CV_API int qix__bat_allocated(qix__fh *fh, uint32_t block, uint32_t n);
/* 1 when n blocks from block lie in one free extent or start at or past
 * the end of the table. */
CV_API int qix__bat_freed(qix__fh *fh, uint32_t block, uint32_t n);
/* Sets the table's trace level: above 0 allocations and releases, above 1
 * the inner steps, above 128 dumps; on standard output. */
CV_API void qix__bat_trace(qix__fh *fh, int level);
/* Prints the table (extents, B-tree, counters) on standard output. */
CV_API void qix__bat_dump(qix__fh *fh, int indent);
/* Prints the table's summary with its values in a column at width. */
CV_API void qix__bat_print_pvt(qix__fh *fh, int indent, int width);

/* ---- B-tree of free extents by length ---- */

/* A new empty tree; null when out of memory. */
CV_API qix__index_t *qix__index_new(void);
/* Adds a free extent. On failure (out of memory) the whole tree is freed
 * (empty) and 0 returned. */
CV_API int qix__index_add(qix__index_t *tree, const qix__extent_el *extent);
/* Takes the best fit for request->length (the smallest length not below
 * it, lowest start first) and sets request->start to its start, or to
 * QIX_EXTENT_NONE when nothing fits (still a success). 0 when out of memory (the
 * tree freed). */
CV_API int qix__index_extract(qix__index_t *tree, qix__extent_el *request);
/* Removes the extent; 0 when the tree does not hold it, or out of memory
 * (the tree freed). */
CV_API int qix__index_remove(qix__index_t *tree, const qix__extent_el *extent);
/* Frees every node; the tree stays, empty. */
CV_API void qix__index_clear(qix__index_t *tree);
/* Frees the tree. */
CV_API void qix__index_delete(qix__index_t *tree);
/* Prints the tree on standard output. */
CV_API void qix__index_dump(qix__index_t *tree, int indent);

/* ---- Packed numbers and entry framing ---- */

/* Bytes the packed form of value (below QIX_PACKED_LIMIT) takes: 1, 2 or 3. */
CV_API int qix__packed_size(uint32_t value);
/* Writes value packed at p; returns the bytes written. */
CV_API int qix__put_packed(unsigned char *p, uint32_t value);
/* Decodes the packed number at p, reading nothing at or past end. Returns
 * its size in bytes (*value set), or 0 when it would run past end. */
CV_API int qix__get_packed(const unsigned char *p, const unsigned char *end, uint32_t *value);
/* Bytes of each count field of an entry with content bytes of content. */
CV_API int qix__count_field_size(int content);

/* ---- Directory cursor ---- */

/* Starts cursor before the first entry of handle and takes a reference on
 * it (the first reference clears the handle's written flag). */
CV_API void qix__dir_rec_init(qix__dir_rec *cursor, qix__dir_h *handle);
/* Writes back a changed kind byte and drops the reference; a cursor
 * without handle is left alone. Does not write the directory. */
CV_API void qix__dir_rec_term(qix__dir_rec *cursor);
/* Copies source into destination and takes one more reference. */
CV_API void qix__dir_rec_clone(qix__dir_rec *destination, const qix__dir_rec *source);
/* Makes the entry at entry current (null: before the first). */
CV_API void qix__dir_rec_load_rec(qix__dir_rec *cursor, unsigned char *entry);
/* Describes the entry image at entry in a cleared cursor without handle
 * (current entry, name, name size and kind). The image is read as far as
 * its own count says: it must lie whole in memory. */
CV_API void qix__dir_rec_load_discrete(qix__dir_rec *discrete, unsigned char *entry);
/* Writes back the working kind byte and marks the directory changed; a
 * write-back after qix__write_dir is traced as "update after write". err
 * may be null. Returns 1. */
CV_API int qix__dir_rec_update(qix__dir_rec *cursor, int *err);
/* Goes before the first entry, or keeps the current entry once when hold
 * is set. err may be null. Errors: those of qix__dir_rec_update. */
CV_API int qix__dir_rec_rewind(qix__dir_rec *cursor, int *err);
/* Steps to the next entry / the next namerec / the previous entry. Returns
 * 1 when there is a current entry afterwards; 0 with *err 0 at either end;
 * 0 with QIX_ERR_CORRUPT_DIR when the framing is inconsistent (the current
 * entry then stays). err may be null. A current namerec always has a name:
 * one whose name cannot be framed (a stray zero byte in a record without
 * pads is read as an entry) has the empty name, name_size 1, and the next
 * step fails with QIX_ERR_CORRUPT_DIR. */
CV_API int qix__dir_rec_next(qix__dir_rec *cursor, int *err);
CV_API int qix__dir_rec_next_namerec(qix__dir_rec *cursor, int *err);
CV_API int qix__dir_rec_prev(qix__dir_rec *cursor, int *err);
/* Inserts (delta above 0, zeroed) or removes bytes at the current entry
 * (the first entry when none); the record may move and the cursor follows.
 * Errors: QIX_ERR_SHIFT_ARGS, QIX_ERR_NO_MEMORY, QIX_ERR_RECORD_TOO_LONG. */
CV_API int qix__dir_rec_shift(qix__dir_rec *cursor, int delta, int *err);
/* Changes the current entry's length by delta at *position inside it
 * (qix__shift_entry); *position follows the entry. Errors: those of
 * qix__shift_entry. */
CV_API int qix__dir_rec_shift_at(qix__dir_rec *cursor, unsigned char **position, int delta,
                                 int *err);
/* Removes the current entry's bytes; the entry now at its place becomes
 * current. Errors: QIX_ERR_CORRUPT_DIR, those of qix__dir_rec_shift. */
CV_API int qix__dir_rec_delete(qix__dir_rec *cursor, int *err);
/* Decodes the current position entry of a cursor or discrete entry into
 * out. Returns 0 when it is not a position entry, is malformed or holds
 * more than QIX_POS_MAX position bytes. */
CV_API int qix__dir_rec_pos_get(const qix__dir_rec *cursor, qix__pos_rec *out);
/* The current position entry's lamx, or -1 when it cannot be read. */
CV_API int qix__dir_rec_pos_lamx(const qix__dir_rec *cursor);
/* Sets the current position entry's lamx; a value needing more bytes than
 * the old one gives QIX_ERR_SHIFT_ARGS, fewer leaves pads. Errors:
 * QIX_ERR_SHIFT_ARGS, QIX_ERR_CORRUPT_DIR. */
CV_API int qix__dir_rec_pos_lamx_set(qix__dir_rec *cursor, int lamx, int *err);
/* Remove one field of the current namerec in place, leaving pads, and
 * clear its flags in the working kind: the subdirectory rx
 * (QIX_NR_SUBDIR), the somx (QIX_NR_STAT, QIX_NR_SOMX_WIDE), the error
 * record rx (QIX_NR_ERROR), the aref count and bitmaps (QIX_NR_AREF,
 * QIX_NR_ISDIR), the isdir bitmap (QIX_NR_ISDIR). A namerec without the
 * field is left alone. Errors: QIX_ERR_CORRUPT_DIR, QIX_ERR_SHIFT_ARGS. */
CV_API int qix__dir_rec_subdir_delete(qix__dir_rec *cursor, int *err);
CV_API int qix__dir_rec_stat_unlink(qix__dir_rec *cursor, int *err);
CV_API int qix__dir_rec_error_unlink(qix__dir_rec *cursor, int *err);
CV_API int qix__dir_rec_aref_delete(qix__dir_rec *cursor, int *err);
CV_API int qix__dir_rec_isdir_delete(qix__dir_rec *cursor, int *err);

/* ---- Directory records ---- */

/* Reads the directory record of rx into a new handle; with
 * QIX_CHECK_ON_READ in qix__check_dir_flags it is checked first
 * (QIX_ERR_SUSPICIOUS_POSITION ignored). Errors: QIX_ERR_CORRUPT_DIR (also
 * a record too short for its header and local archive map), the check's,
 * QIX_ERR_NO_MEMORY, qix__read_imrec's. */
CV_API int qix__read_dir(qix__fh *fh, int rx, qix__dir_h **handle, int *err);
/* A new handle over a new, unplaced directory record with parent and
 * flags (QIX_DIRF_*), marked changed and made. Errors: QIX_ERR_NO_MEMORY. */
CV_API int qix__fabricate_dir(qix__fh *fh, int parent_rx, int flags, qix__dir_h **handle, int *err);
/* Writes what changed: the directory record (pads squeezed out, stamped
 * with qix__upd_op and qix__upd_time, checked first with QIX_CHECK_ON_WRITE)
 * and the stat record likewise. Errors: QIX_ERR_CORRUPT_DIR,
 * QIX_ERR_CORRUPT_STAT, the checks', write errors. */
CV_API int qix__write_dir(qix__dir_h *handle, int *err);
/* Frees both records and the handle without writing; null is accepted. */
CV_API int qix__free_dir(qix__dir_h *handle, int *err);
/* Reads the superdir (rx 10), making and assigning it in a database open
 * for update. Errors: QIX_ERR_DIR_NOT_FOUND (read-only, no rx 10), those of
 * qix__read_dir and qix__assign. */
CV_API int qix__read_superdir(qix__fh *fh, qix__dir_h **handle, int *err);
/* Looks name up in handle (case-insensitively when insensitive is set,
 * then copying the stored spelling over name) and reads its subdirectory.
 * ambiguous (may be null) receives the names of an ambiguous match, entry
 * (may be null) the namerec's address. Errors: QIX_ERR_NAME_NOT_FOUND,
 * QIX_ERR_DIR_NOT_FOUND (no subdirectory), QIX_ERR_AMBIGUOUS_NAME,
 * QIX_ERR_CORRUPT_DIR, qix__read_dir's. */
CV_API int qix__read_subdir(qix__dir_h *handle, char *name, int insensitive, qix__dir_h **subdir,
                            tx_text_list **ambiguous, unsigned char **entry, int *err);
/* Makes the namerec whose subdirectory rx is rx current; rewinds when none
 * has it (still a success). Errors: QIX_ERR_CORRUPT_DIR. */
CV_API int qix__find_subdir_by_rx(qix__dir_rec *cursor, int rx, int *err);

/* The directory holding the local archive map in force for handle: handle
 * itself or an ancestor (a new handle the caller frees). Errors:
 * QIX_ERR_NESTED_TOO_DEEP (300 ancestors read), QIX_ERR_NO_LAMAP, read
 * errors. */
CV_API int qix__find_local_amap(qix__dir_h *handle, qix__dir_h **holder, int *err);
/* The slot of handle's own map holding amx, -1 when none. Errors:
 * QIX_ERR_NO_LAMAP (no map of its own), QIX_ERR_CORRUPT_DIR. */
CV_API int qix__amx_in_amap(qix__dir_h *handle, uint32_t amx, int *lamx, int *err);
/* The slot for amx at or above lowest in handle's own map, added (skipped
 * slots free) when needed; the map of an ancestor is copied first. Errors:
 * those of qix__find_local_amap but QIX_ERR_NO_LAMAP, QIX_ERR_NO_MEMORY,
 * QIX_ERR_CORRUPT_DIR. */
CV_API int qix__add_amx_to_dir(qix__dir_h *handle, uint32_t amx, int lowest, int *lamx, int *err);

/* Exact search for name from the cursor's place; the cursor ends on the
 * namerec (*found 1) or on the insertion point. Counts qix__se_*. Errors:
 * QIX_ERR_CORRUPT_DIR (pads included: so a search in a directory after
 * qix__delete_entry fails until qix__write_dir squeezes the pads out). */
CV_API int qix__search_int(qix__dir_rec *cursor, const char *name, int *found, int *err);
/* Exact search, then in a database of QIX_NAMETYPE_INSENSITIVE names an
 * ASCII case-folding one. Errors: QIX_ERR_NAME_NOT_FOUND,
 * QIX_ERR_AMBIGUOUS_NAME (*ambiguous gets every match; the caller frees
 * it), QIX_ERR_CORRUPT_DIR, QIX_ERR_NO_MEMORY. */
CV_API int qix__search_insens(qix__dir_rec *cursor, const char *name, tx_text_list **ambiguous,
                              int *err);
/* Addresses of the current namerec's somx, erec, aref count and isdir
 * bitmap fields by the working flags; null when the address does not lie
 * inside the entry (qix__isdir also without QIX_NR_AREF). */
CV_API unsigned char *qix__stat(const qix__dir_rec *cursor);
CV_API unsigned char *qix__error_text(const qix__dir_rec *cursor);
CV_API unsigned char *qix__aref(const qix__dir_rec *cursor);
CV_API unsigned char *qix__isdir(const qix__dir_rec *cursor);
/* The text of an error record entry (read as far as its count says), null
 * when it has none. */
CV_API const char *qix__error_string(const unsigned char *entry);

/* The count of a new namerec. Returns 1. */
CV_API int qix__req_namerec_bytes(int flags, const char *name, int lamx, uint32_t somx, int *bytes);
/* Inserts a new namerec at the cursor and makes it current. Errors: those
 * of qix__dir_rec_shift, QIX_ERR_CORRUPT_DIR (name or somx too long). */
CV_API int qix__add_namerec(qix__dir_rec *cursor, int flags, const char *name, int subdir_rx,
                            int lamx, uint32_t somx, int *err);
/* Records a non-directory name present in lamx (-1: none) with its stat
 * data (may be null). Errors: QIX_ERR_CORRUPT_DIR, the stat calls'. */
CV_API int qix__add_name(qix__dir_rec *cursor, const char *name, int lamx,
                         const qix__stat_data *stat, int *err);
/* The same for a directory name; *subdir gets its directory, made and
 * assigned when new. Errors: those of qix__add_name, qix__read_dir's. */
CV_API int qix__add_subdir(qix__dir_rec *cursor, const char *name, int lamx,
                           const qix__stat_data *stat, qix__dir_h **subdir, int *err);
/* Sets lamx in the current namerec's aref bitmap (QIX_UNT_* modes),
 * growing the bitmaps. Errors: QIX_ERR_CORRUPT_DIR, QIX_ERR_NO_MEMORY. */
CV_API int qix__update_namerec_tables(qix__dir_rec *cursor, int lamx, int mode, int *err);
/* Records a position of the current name (placed before its namerec),
 * replacing one of the same lamx and ilx. Errors: QIX_ERR_CORRUPT_DIR,
 * QIX_ERR_BAD_POSITION (more than QIX_POS_MAX bytes). */
CV_API int qix__add_pos(qix__dir_rec *cursor, const qix__pos_rec *position, int *err);
/* Records text as the current namerec's error text for lamx. Errors:
 * QIX_ERR_CORRUPT_DIR, record read and write errors. */
CV_API int qix__add_error_text(qix__dir_rec *cursor, int lamx, const char *text, int *err);
/* Deletes the current entry (its subdirectory and error records
 * released), leaving pads the cursor steps over. Errors: read and release
 * errors, QIX_ERR_CORRUPT_DIR. */
CV_API int qix__delete_entry(qix__dir_rec *cursor, int *err);
/* Removes the error entry at *entry of an error record; an entry that
 * inherits its text gets it. *entry becomes the next entry's address.
 * Errors: QIX_ERR_ENTRY_OUTSIDE, QIX_ERR_CORRUPT_DIR, QIX_ERR_NO_MEMORY. */
CV_API int qix__delete_error_text(qix__imrec **record, unsigned char **entry, int *err);
/* Copies the error text of lamx (from the cursor's namerec or a cached
 * error record: exactly one) into buffer of size bytes; empty when none.
 * Errors: QIX_ERR_REC_TYPE, QIX_ERR_CORRUPT_DIR, read errors. */
CV_API int qix__read_error_text(qix__dir_rec *cursor, qix__imrec *cached, int lamx, char *buffer,
                                int size, int *err);

/* Inserts (delta above 0, zeroed) or removes bytes at position of record;
 * the record may move (*record updated). Errors: QIX_ERR_SHIFT_ARGS
 * (position outside the data), QIX_ERR_NO_MEMORY, QIX_ERR_RECORD_TOO_LONG. */
CV_API int qix__shift_contents(qix__imrec **record, unsigned char *position, int delta, int *err);
/* Changes the length of the entry at *entry by delta at *position inside
 * its content, rewriting both counts; *entry and *position follow. Errors:
 * QIX_ERR_SHIFT_ARGS, QIX_ERR_CORRUPT_DIR, QIX_ERR_NO_MEMORY. */
CV_API int qix__shift_entry(qix__imrec **record, unsigned char **entry, unsigned char **position,
                            int delta, int *err);
/* Shrinks the entry in place by -delta bytes at *position, the freed bytes
 * at its end becoming pads. Errors: QIX_ERR_SHIFT_ARGS (delta above 0,
 * position outside the content). */
CV_API int qix__shift_entry_pad(unsigned char *entry, unsigned char **position, int delta,
                                int *err);

/* ---- Stat records ---- */

/* Loads the directory's stat record (checked with QIX_CHECK_ON_READ in
 * qix__check_stat_flags). In a database open for update a directory without
 * one gets an empty record in memory only (no rx, the directory unchanged):
 * a reader leaves the file as it was, and a change made through the stat
 * operations places it (rx, directory's stat rx) when qix__write_dir writes
 * the directory. Errors: QIX_ERR_STAT_NOT_FOUND, QIX_ERR_CORRUPT_STAT, read
 * errors. */
CV_API int qix__read_stat(qix__dir_h *handle, int *err);
/* Makes the directory's stat record, giving both records an rx. Errors:
 * QIX_ERR_STAT_EXISTS, QIX_ERR_NO_MEMORY, qix__assign's. */
CV_API int qix__fabricate_stat(qix__dir_h *handle, int *err);
/* Adds a stat entry holding stat for lamx; *somx gets its slot. Errors:
 * QIX_ERR_LAMAP_INDEX, QIX_ERR_CORRUPT_STAT, those of qix__read_stat. */
CV_API int qix__add_stat_entry(qix__dir_h *handle, int lamx, const qix__stat_data *stat,
                               uint32_t *somx, int *err);
/* Records stat for lamx in the entry of somx. Errors: QIX_ERR_STAT_MAP_INDEX,
 * QIX_ERR_CORRUPT_STAT, QIX_ERR_LAMAP_INDEX, QIX_ERR_NO_MEMORY. */
CV_API int qix__add_stat_data(qix__dir_h *handle, int lamx, uint32_t somx,
                              const qix__stat_data *stat, int *err);
/* The stat data of the cursor's namerec for lamx (the stat record loaded).
 * Errors: QIX_ERR_NO_STAT_DATA, QIX_ERR_STAT_MAP_INDEX, QIX_ERR_CORRUPT_STAT. */
CV_API int qix__find_stat_data(qix__dir_rec *cursor, int lamx, qix__stat_data *out, int *err);
/* The same on the entry at entry of stat record data data, read as far as
 * its count says. Errors: QIX_ERR_NO_STAT_DATA, QIX_ERR_CORRUPT_STAT. */
CV_API int qix__find_stat_data_raw(const unsigned char *data, const unsigned char *entry, int lamx,
                                   qix__stat_data *out, int *err);
/* Decodes the item at *item by the layout of stat record data data and
 * advances *item past it. */
CV_API void qix__stat_data_from_rec(qix__stat_data *out, const unsigned char *data,
                                    const unsigned char **item);
/* qix__shift_contents on a stat record, the offset map following. */
CV_API int qix__shift_stat_contents(qix__imrec **record, unsigned char *position, int delta,
                                    int *err);
/* qix__shift_entry on a stat entry, the offset map following. */
CV_API int qix__shift_stat_entry(qix__imrec **record, unsigned char **entry,
                                 unsigned char **position, int delta, int *err);
/* Rewrites the record in layout 1 (14-byte items, wide values clipped).
 * Errors: QIX_ERR_CORRUPT_STAT, QIX_ERR_NO_MEMORY. */
CV_API int qix__stat_to_v2(qix__imrec **record, int *err);

/* ---- Checks ---- */

/* Checks a directory's framing, fields, references and local archive map
 * (mode QIX_CHECK_NAMES adds the name check); stats (may be null) adds
 * up. Errors: QIX_ERR_CORRUPT_DIR, QIX_ERR_SUSPICIOUS_POSITION (the only
 * finding a position entry with a bad number of position bytes). */
CV_API int qix__check_dir(qix__dir_h *handle, int mode, qix__dir_check_stats *stats, int *err);
/* Checks a stat record's entries and offset map. Errors:
 * QIX_ERR_CORRUPT_STAT. */
CV_API int qix__check_stat(int rx, qix__imrec *record, qix__stat_check_stats *stats, int *err);
/* Checks one stat entry's length against its bitmaps and items (the entry
 * read as far as its count says); tag names the caller in the messages.
 * Errors: QIX_ERR_CORRUPT_STAT. */
CV_API int qix__check_stat_entry(const char *tag, int rx, int somx, const unsigned char *data,
                                 const unsigned char *entry, int *err);

/* ---- Archive records ----
 * The archive map (type 4, rx 4) lists every backup section of the database
 * in slots; a slot's number is the section's amx. Each slot names the
 * section's archive record (type 5). The layouts are in README.md. */

#define QIX_AMAP_LAYOUT 1      /* layout version of the archive map */
#define QIX_AMAP_SLOT 8        /* bytes a slot: rx and key (creation time) */
#define QIX_ARCH_VERSION 3     /* record version written by the import */
#define QIX_ARCH_VERSION_OLD 2 /* record version of the rewrite for old clients */
#define QIX_ARCH_IMPORTED 21   /* import state of a completely imported section */
#define QIX_ARCH_MAX_LEVEL 10  /* highest backup level of an inclusion */
#define QIX_ARCH_DATES 11      /* previous backup dates a decoded inclusion holds */
#define QIX_ARCH_MAX_SECTIONS 64
#define QIX_ARCH_VERSION_TEXT 12 /* buffer sizes of the decoded texts */
#define QIX_ARCH_VOLUME_TEXT 36
#define QIX_UUID_BYTES 16

/* One top-level path of a backup section. */
typedef struct qix__incl_rec {
    struct qix__incl_rec *next;
    uint32_t fsid;                       /* file system id */
    uint32_t prev_dates[QIX_ARCH_DATES]; /* creation time of the backup at level k; 0 none */
    unsigned char level;                 /* 0 to QIX_ARCH_MAX_LEVEL */
    unsigned char reserved;              /* carried as read */
    char path[];                         /* zero-terminated */
} qix__incl_rec;

/* An entry of a user or group id map. */
typedef struct qix__ug_ent {
    struct qix__ug_ent *next;
    uint32_t id;
    unsigned char used;
    char name[]; /* zero-terminated */
} qix__ug_ent;

/* A decoded archive record: one backup section. The caller that obtains
 * one owns it and frees it with qix__free_arch; every text, inclusion and
 * map entry is a heap block of its own. */
typedef struct qix__arch_rec {
    struct qix__arch_rec *next; /* lists of records */
    int amx;                    /* slot it was read from or stored in; -1 none */
    int error;                  /* 0; a per-section error for caches */
    char version_text[QIX_ARCH_VERSION_TEXT];
    char volume_id[QIX_ARCH_VOLUME_TEXT];
    char volume_tag[QIX_ARCH_VOLUME_TEXT];
    char *host;   /* null counts as empty */
    char *device; /* null counts as empty */
    uint32_t vol_ctime;
    uint32_t ctime; /* backup image creation time: the key in the map */
    int16_t file_no;
    int16_t section;
    int16_t blocking;
    unsigned char level;
    unsigned char import_state; /* QIX_ARCH_IMPORTED once imported completely */
    unsigned char removed;      /* non-zero: the section is to be removed */
    unsigned char dir_marker;   /* an "=" line marked a directory */
    unsigned char positions;    /* the section's data carries volume positions */
    unsigned char sorted;       /* the section's names came in sorted order */
    qix__incl_rec *inclusions;
    int ug_offset; /* offset of the id maps in the record data; 0 none */
    qix__ug_ent *users;
    qix__ug_ent *groups;
    uint32_t upd_time;
    unsigned char upd_op;
    unsigned char writer_version;
    unsigned char decoded; /* made by qix__get_arch_data */
    unsigned char rec_version;
    unsigned char edcf_uuid[QIX_UUID_BYTES]; /* network form; zero: none */
    unsigned char pos_uuid[QIX_UUID_BYTES];
    char *ndmp_type; /* null: none */
} qix__arch_rec;

/* The archive map record's data, read once (type 4, rx 4) and cached in
 * the handle until it is closed; *map stays the handle's. Errors:
 * QIX_ERR_IMAGE_NOT_FOUND (no map), read errors. There is no
 * qix__free_amap: the map goes with its handle, so a caller has nothing
 * to free. */
CV_API int qix__read_amap(qix__fh *fh, qix__imrec **map, int *err);
/* Slots of the map (used and free). */
CV_API int qix__amap_slots(const qix__imrec *map);
/* The record of slot amx, decoded with its id maps, its amx set. Errors:
 * QIX_ERR_IMAGE_NOT_FOUND (amx below 0, past the slots, or a free slot),
 * those of qix__get_arch_data and qix__get_arch_ug_maps, read errors. */
CV_API int qix__read_arch(qix__fh *fh, int amx, qix__arch_rec **rec, int *err);
/* Decodes length bytes of archive record data (not the id maps) into a
 * new record. Errors: QIX_ERR_BAD_REC_LEN (shorter than its fixed part or
 * its texts), QIX_ERR_NO_MEMORY. */
CV_API int qix__get_arch_data(const unsigned char *data, int length, qix__arch_rec **rec, int *err);
/* Decodes the user and group id maps at rec->ug_offset of data (length
 * bytes) into rec's lists; nothing when the offset is 0. A map that runs
 * past the data ends there. Errors: QIX_ERR_BAD_REC_LEN (offset past the
 * data), QIX_ERR_NO_MEMORY. */
CV_API int qix__get_arch_ug_maps(const unsigned char *data, int length, qix__arch_rec *rec,
                                 int *err);
/* Encodes rec into *imrec (type 5), resizing it, or into a new unplaced
 * record when *imrec is null. Errors: QIX_ERR_BAD_LEVEL (an inclusion level
 * above QIX_ARCH_MAX_LEVEL), QIX_ERR_NO_MEMORY, QIX_ERR_RECORD_TOO_LONG. */
CV_API int qix__put_arch_data(qix__fh *fh, const qix__arch_rec *rec, qix__imrec **imrec, int *err);
/* Stores the section rec describes: an equal stored section (same section,
 * qix__arch_eq full) is kept, and rewritten when its removed flag, positions
 * flag, sorted flag or import state differ; else the first free slot or a
 * new one takes it. Makes the archive map when there is none. *amx and
 * rec->amx get the slot. Errors: those of qix__put_arch_data, write and
 * placement errors. */
CV_API int qix__add_archive(qix__fh *fh, qix__arch_rec *rec, int *amx, int *err);
/* The sections of rec's backup image: *list (free with qix__free_enum_arch)
 * holds the highest section number n, then for s from 1 to n the amx of
 * section s, 0 for a section not found. Errors: QIX_ERR_IMAGE_NOT_FOUND
 * (none found, no map), QIX_ERR_TOO_MANY_SECTIONS (a section above
 * QIX_ARCH_MAX_SECTIONS), QIX_ERR_NO_MEMORY, those of qix__read_arch. */
CV_API int qix__enum_arch(qix__fh *fh, const qix__arch_rec *rec, int **list, int *err);
CV_API void qix__free_enum_arch(int *list);
/* 1 when a and b describe the same backup image (full 0: creation times,
 * file number, blocking factor, level, version text, host and device), or
 * the same section (full: also section number, volume id and tag); else 0. */
CV_API int qix__arch_eq(const qix__arch_rec *a, const qix__arch_rec *b, int full);
/* Replaces *imrec (an archive record of version 3 or above) by its rewrite
 * for clients before protocol version 3: version 2, positions and sorted
 * set, no uuids, NDMP backup type or id maps. Errors:
 * QIX_ERR_FORMAT_TOO_NEW (the rewrite failed; *imrec unchanged). */
CV_API int qix__arch_to_v2(qix__imrec **imrec, int *err);
/* Frees a record with its texts, inclusions and maps; null is accepted. */
CV_API void qix__free_arch(qix__arch_rec *rec);
/* Frees a list linked by next. */
CV_API void qix__free_arch_list(qix__arch_rec *first);
CV_API void qix__free_ug_map(qix__ug_ent *first);

/* ---- Ascii index files: line format and import ----
 * An ascii index file is the text form of one backup's index data: typed
 * lines of at most QIX_IXF_LINE_MAX characters, each ending in a newline.
 * The format is described in README.md. */

#define QIX_IXF_LINE_MAX 1024     /* characters of a line before its newline */
#define QIX_IXF_PATH_MAX 1279     /* a path reaching this length is refused */
#define QIX_IXF_MAX_LEVELS 511    /* directories open at once */
#define QIX_IXF_FORMAT 2          /* highest format version ("F" line) read */
#define QIX_IXF_MARKER "ZYXWVUTS" /* a "V" line holding it starts marker skipping */
#define QIX_IXF_LOWEST_MAX 65535  /* highest "L" value (first local archive map slot) */

/* Results of the field parsers: the field ended at a comma (the cursor then
 * stands after it), at the end of the text (the cursor on its zero), or at
 * a character that is not a digit of the base or overflowed the field (the
 * cursor on that character). The value read so far is stored in every case,
 * so a missing trailing field reads as 0. */
#define QIX_FIELD_BAD 0
#define QIX_FIELD_COMMA 1
#define QIX_FIELD_END (-1)

/* Bits of the flags of a parsed stat line. */
#define QIX_STATL_NODE 0x10      /* a node number was given (NDMP index data) */
#define QIX_STATL_SIZE_WIDE 0x20 /* the size needs more than 32 bits */
#define QIX_STATL_IDS_WIDE 0x40  /* the user or group id is above 65535 */
#define QIX_STATL_NODE_WIDE 0x80 /* the node number needs more than 32 bits */

/* Unsigned 32-bit field in base (8, 10 or 16; a leading 'x' switches to
 * 16). A value that does not fit in 32 bits fails. Returns a QIX_FIELD_*. */
CV_API int qix__field_u32(const char **cursor, int base, uint32_t *value);
/* Signed 32-bit decimal field with an optional leading '-'; a value
 * outside the 32-bit range fails. Returns a QIX_FIELD_*. */
CV_API int qix__field_i32(const char **cursor, int32_t *value);
/* 64-bit field: 'x' and at most 16 hexadecimal digits, or a decimal number
 * read in 64 bits (one that does not fit fails). Returns a QIX_FIELD_*. */
CV_API int qix__field_u64(const char **cursor, uint64_t *value);
/* Parses the value of a stat line ("uid,gid,size,mode,mtime[,node]"; the
 * node only when ndmp is set) into out, its flags QIX_STATL_*. Returns 1, or
 * 0 when a field fails (*mtime_failed, may be null, is set when it was the
 * modification time). */
CV_API int qix__parse_stat_line(const char *value, int ndmp, qix__stat_data *out,
                                int *mtime_failed);
/* Undoes the backslash escapes of text in place: "\n" is a newline, a
 * backslash before any other character stands for that character. */
CV_API void qix__ixf_unescape(char *text);
/* Reads up to QIX_POS_MAX bytes written as pairs of hexadecimal digits into
 * out; returns the bytes read (0 when text starts with none). */
CV_API int qix__parse_position(const char *text, unsigned char *out);

/* Imports the ascii index file at path into fh (open for update): pass 1
 * checks the structure and collects the backup sections, which are stored
 * (qix__add_archive) before pass 2 builds directories, names, stat data,
 * positions and error texts; after pass 2 the sections are stored again as
 * imported (QIX_ARCH_IMPORTED) and the control records are written. The
 * file is left in place. Errors: QIX_ERR_INCOMPLETE (no lines, or a format
 * version below 1), QIX_ERR_FORMAT_TOO_NEW, QIX_ERR_IMPORT_STRUCTURE (a
 * line without newline or too long, an unknown line type, an "L" value
 * above QIX_IXF_LOWEST_MAX),
 * QIX_ERR_NESTED_TOO_DEEP, QIX_ERR_DIR_UNDERFLOW, QIX_ERR_PATH_TOO_LONG,
 * QIX_ERR_NO_VOLUME_ID, QIX_ERR_ASCII_NO_PATH, QIX_ERR_ASCII_PATH_SYNTAX,
 * QIX_ERR_ASCII_NDMP_VERSION, QIX_ERR_ASCII_TYPE (NDMP data into a database
 * holding other sections), QIX_ERR_ASCEND_DESCEND, QIX_ERR_STAT_NOT_FOUND,
 * QIX_ERR_NDMP_NO_INODE, QIX_ERR_BAD_POSITION, QIX_ERR_IMPORT_SYNC,
 * QIX_ERR_DIR_NOT_FOUND, QIX_ERR_NO_MEMORY, those of the record operations,
 * system codes. */
CV_API int qix__import(qix__fh *fh, const char *path, int *err);
/* Imports every ascii index file (named YY.MM.DD.N) of directory in
 * chronological order and removes each one imported, each one that failed
 * with QIX_ERR_NO_VOLUME_ID and each incomplete one older than 7 days;
 * left-over files are removed first. unused is not read. Returns 1, or 0
 * with the error of the import that stopped the run (or of the listing:
 * a system code, FS_ERR_* or 0x20000a0b for a name of 256 characters or
 * more). */
CV_API int qix__import_dir(qix__fh *fh, const char *directory, void *unused, int *err);

/* ---- Raw index conversion ----
 * A raw index file (YY.MM.DD.$raw.N: an ascii index file whose positions
 * are "Y" byte offsets in the data stream and which has no volume lines)
 * and its volume data window file (the same name with ".$vdw") become one
 * ascii index file the import reads. */

/* Converts the raw pair of raw_path into a new ascii index file YY.MM.DD.N
 * beside it (date from the raw file's name, years from 70 in the 1900s)
 * and returns its path in *out_path (freed with mm__free, tag
 * "CVqix/index pathname"). fh is not used.
 * The raw pair is left in place; after a failure no output file remains.
 * Errors: QIX_ERR_NAME_NOT_FOUND (a name without a date),
 * QIX_ERR_NO_VOLUME_DATA_FILE (no ".$raw" in the path, a window line
 * without newline), QIX_ERR_IMPORT_STRUCTURE (a raw line without newline, a
 * window line out of sequence or malformed, a window without block size),
 * QIX_ERR_VDW_READ (no window), QIX_ERR_BAD_POSITION_DATA (a "Y" offset not
 * a number or outside every window), QIX_ERR_INCOMPLETE (no lines, "F"
 * below 1), QIX_ERR_FORMAT_TOO_NEW, QIX_ERR_NO_MEMORY, those of
 * qix__local_make_ascii_index, system codes. */
CV_API int qix__convert_raw(qix__fh *fh, const char *raw_path, char **out_path, int *err);
/* Converts every raw pair of directory in chronological order and removes
 * each converted raw file, each one failing with QIX_ERR_NO_VOLUME_ID and
 * each incomplete one older than 7 days. unused is not read. Returns 1, or
 * 0 with the error of the conversion that stopped the run or of the
 * listing (FS_ERR_LEAF_TOO_LONG for a name of 256 characters or more). */
CV_API int qix__convert_raw_dir(qix__fh *fh, const char *directory, void *unused, int *err);

/* ---- Index export ----
 * The data of a database written back as an ascii index file, with the
 * import's escapes (a backslash doubled, a newline as "\n") in names and
 * include paths. The first line reads "F0" until the export succeeds. */

/* Writes the backup image whose first section has amx (every section,
 * inclusion, name, stat, position and error text) to the file at path,
 * created or truncated. Errors: QIX_ERR_EXPORT_SECTION (amx names a later
 * section; nothing is made), those of the record operations, system
 * codes. */
CV_API int qix__export(qix__fh *fh, int amx, const char *path, int *err);
/* Writes the names of every entry of the database, without section data
 * (no volume line, so the import refuses it). Errors: those of the record
 * operations, system codes. */
CV_API int qix__export_all(qix__fh *fh, const char *path, int *err);

/* ---- Whole-database maintenance: copy, compaction ---- */

/* One in-use extent of a copy's source: where it starts, its length, and the
 * free blocks in front of it in the file (what a block in it moves down by). */
typedef struct qix__copy_el {
    uint32_t start;
    uint32_t length;
    uint32_t free_before;
} qix__copy_el;

/* The in-use extents of a source in block order (qix__copy_el elements). */
typedef struct qix__copy_list_t {
    qix__list_t list;
    uint32_t free_count; /* free blocks seen so far while it is built */
} qix__copy_list_t;

/* Bytes a physical copy moves per read and write. */
#define QIX_COPY_BUFFER 0x40000

/* The copy list of fh's allocation table; null with QIX_ERR_NO_MEMORY. */
CV_API qix__copy_list_t *qix__copy_list_new(qix__fh *fh, int *err);
/* Frees a copy list; null is accepted. */
CV_API void qix__copy_list_delete(qix__copy_list_t *list);
/* Where block of the source lies once the free blocks are squeezed out. */
CV_API uint32_t qix__copy_list_renumber(const qix__copy_list_t *list, uint32_t block);

/* Copies source into destination (both open; they may be the same handle,
 * which compacts it). Physical when the source has header layout 4 or more
 * and the destination no different block size: in-use extents move in
 * QIX_COPY_BUFFER pieces, relocation entries are renumbered and the file
 * ends after the last in-use block. Otherwise record by record under the
 * same rx (a layout-3 source gives db_flags 1). The destination's header
 * carries QIX_STATE_LEFT_OPEN while blocks move, and the source's state
 * again once the tables are written. Errors: QIX_ERR_COPY_SIZE (block 0 not
 * in use), QIX_ERR_SHORT_WRITE, QIX_ERR_PARTIAL_BLOCK (a read that is not a
 * whole number of blocks), the record read and write errors, system codes. */
CV_API int qix__copy_int(qix__fh *source, qix__fh *destination, qix__copy_list_t *list, int *err);

/* Copies source, which must be open read-only, into a new file at path with
 * source's permission bits, and opens the copy read-write in *copy. A
 * thread block-size setting equal to source's is unset first; another one
 * makes the copy go record by record. A failed copy removes the file it
 * made. Errors: QIX_ERR_SOURCE_NOT_RDONLY (nothing made),
 * QIX_ERR_TARGET_EXISTS (the file at path left alone), qix__copy_int's and
 * qix__open's. */
CV_API int qix__copy_file(qix__fh *source, const char *path, qix__fh **copy, int *err);

/* Compacts fh (open for update, header layout 4 or more) in place: in-use
 * blocks move down over the free ones and the file is truncated. An
 * interrupted compaction leaves QIX_STATE_LEFT_OPEN in the header, so only a
 * working copy should be compacted. Errors: QIX_ERR_NEEDS_SALVAGE (an old
 * layout), qix__copy_int's. */
CV_API int qix__collapse(qix__fh *fh, int *err);

/* ---- Version-8 stat data ---- */

/* Takes the stat items that later versions do not accept out of every stat
 * record of fh (open for update): an item whose run is one lamx between two
 * equal items is merged away with the following one, any other is dropped
 * and its lamx lose their stat data. Records without such items are left
 * as they are. Errors: QIX_ERR_SELF_RX, QIX_ERR_PREMATURE_EOF,
 * QIX_ERR_CORRUPT_HEADER, QIX_ERR_CORRUPT_STAT, the record read and write
 * errors. */
CV_API int qix__stats_to_256(qix__fh *fh, int *err);

/* ---- Expiry of index data: the rules ---- */

/* One rule of the policy "expire index data". */
typedef struct qix__eid {
    struct qix__eid *next;
    unsigned char selector;  /* QIX_EID_ALL or QIX_EID_VOLUME */
    unsigned char direction; /* QIX_EID_BEFORE or QIX_EID_AFTER */
    unsigned char event;     /* QIX_EID_VOLUME_CREATION, _EXPIRATION, _IMAGE_CREATION */
    unsigned char unit;      /* a unit of ti__adjust_time (0: none) */
    int amount;
    char pattern[]; /* volume id or pattern; empty for QIX_EID_ALL */
} qix__eid;

#define QIX_EID_ALL 1
#define QIX_EID_VOLUME 2
#define QIX_EID_BEFORE 1
#define QIX_EID_AFTER 2
#define QIX_EID_VOLUME_CREATION 1
#define QIX_EID_EXPIRATION 2 /* the index holds no expiration times: never applies */
#define QIX_EID_IMAGE_CREATION 3

/* Parses one rule line; 1 with *rule (null for a line without tokens), 0
 * for a malformed line (traced at level 5 with report) or with
 * QIX_ERR_NO_MEMORY. */
CV_API int qix__parse_eid_rule(const char *line, int report, qix__eid **rule, int *err);
/* Builds *list from the lines of "expire index data" in the local host's
 * policies, in reverse order of the lines; malformed lines are skipped
 * (traced with report). Errors: QIX_ERR_NO_MEMORY (nothing kept), the
 * configuration file cache's. */
CV_API int qix__read_eid_list(qix__eid **list, int report, int *err);
/* Whether a rule of list declares the section of rec expired now. */
CV_API int qix__eid_list_says_expired(const qix__eid *list, const qix__arch_rec *rec);
/* Frees the rules and clears *list. */
CV_API void qix__free_eid_list(qix__eid **list);

/* ---- Whole-database maintenance: consistency check ---- */

/* Flags of qix__check_db. */
#define QIX_CHECK_DB_REPAIR 0x01    /* repair the allocation and relocation tables */
#define QIX_CHECK_DB_CONTENTS 0x02  /* check directory and stat records too */
#define QIX_CHECK_DB_POSITIONS 0x08 /* a suspicious position counts as an error */
/* Counters of qix__check_db: 2t and 2t+1 records and bytes of type t (1 to
 * 8); 18 to 23 the directory check's, 24 to 26 the stat check's (in the
 * order of their statistics records); 27 unused bytes in records; 28 and 29
 * blocks of in-use and free extents. */
#define QIX_CHECK_DB_COUNTERS 30

/* Walks fh in block order checking every record header against the
 * relocation and allocation tables (with QIX_CHECK_DB_CONTENTS the contents
 * of directory and stat records), tracing each finding as "(ckdb) ...". With
 * QIX_CHECK_DB_REPAIR the tables are mended in memory (a block of a record
 * that is still listed is never released; an overlap is never mended) and
 * written once at the end unless an error stopped the walk. stats (null or
 * QIX_CHECK_DB_COUNTERS counters) is zeroed and filled. Returns 1 when
 * nothing was found. Errors: QIX_ERR_NO_MEMORY, QIX_ERR_RELOC_EMPTY,
 * QIX_ERR_PARTIAL_BLOCK, QIX_ERR_PREMATURE_EOF, system codes (the walk
 * stopped); else the first contents error (QIX_ERR_CORRUPT_DIR,
 * QIX_ERR_CORRUPT_STAT, QIX_ERR_SUSPICIOUS_POSITION, QIX_ERR_STAT_NOT_FOUND)
 * or QIX_ERR_CORRUPT_HEADER for any other finding. */
CV_API int qix__check_db(qix__fh *fh, int flags, uint64_t *stats, int *err);

/* ---- Expiry of index data: the removal ---- */

/* Removes the archive records of fh (open for update) that are marked
 * removed or whose import never completed, with every name, position,
 * error text, stat item and emptied directory that only they used; every
 * directory visited is rewritten with a local archive map of the sections
 * it still uses. flags bit 0 walks the tree even when nothing is removed.
 * A database without sections returns 1 at once. Setting qix__abort_fdd to
 * 1 stops the walk (it then reads 2): directories already written stay
 * consistent and every archive record stays. Counters are traced at level
 * 1. Errors: QIX_ERR_CORRUPT_DIR, QIX_ERR_CORRUPT_STAT,
 * QIX_ERR_PATH_TOO_LONG, QIX_ERR_NO_MEMORY, the record read, write and
 * release errors. */
CV_API int qix__free_deleted_data(qix__fh *fh, int flags, int *err);
/* ---- Local ascii index files ----
 * A backup writes its index data as an ascii index file in the client's
 * index directory (history/host/<client uuid>), named YY.MM.DD.N after the
 * backup's local date with N from 0; raw NDMP index data goes to
 * YY.MM.DD.$raw.N with its volume data in YY.MM.DD.$vdw.N of the same N.
 * Paths are at most 1023 characters. Files are made with mode 0644 and
 * handed out as read-write stdio streams. */

/* Writes the client's index directory into dir (1024 bytes), making it when
 * missing. Errors: those of cvcf__build_name. */
CV_API int qix__local_index_dir(const uu_uuid *client, char *dir, int *err);
/* Makes a new index file and returns it open in *index. *path may be null
 * (the client's index directory), a directory (the file is made in it) or
 * any other path, which is itself opened, created or truncated, and used
 * (no volume data file then). Otherwise the first free number N is taken
 * by exclusive creation, and *path is replaced by the new file's path
 * (allocated, tag "CVqix/index pathname", freed with mm__free; the
 * caller's text is not freed). With raw set the volume data file of the
 * same N replaces any file of that name and is returned in *vdw (closed
 * when vdw is null); when it fails the call fails with its error but
 * *index and *path are set and the index file stays open. Errors:
 * QIX_ERR_PATH_TOO_LONG, QIX_ERR_NO_MEMORY, qix__local_index_dir's, system
 * codes. */
CV_API int qix__local_make_ascii_index(const uu_uuid *client, time_t backup_time, int raw,
                                       char **path, FILE **index, FILE **vdw, int *err);
/* Reopens the index file at path. A negative size_high opens the existing
 * file unchanged, positioned at its end (a restarted index stream); else
 * the file (created when missing) is set to the 64-bit size and positioned
 * at the 64-bit offset (a backup restarted from a checkpoint). Errors:
 * system codes. */
CV_API int qix__local_reopen_ascii_index(const char *path, uint32_t size_low, int32_t size_high,
                                         uint32_t offset_low, int32_t offset_high, FILE **stream,
                                         int *err);
/* Rewrites the checkpoint line (the second line, "C" and a uuid text) of
 * the open index file with uuid, in place, and returns the stream to where
 * it was. A second line that does not start with "C" is left alone; the
 * writer gives the line its full length from the start. Errors: system
 * codes of positioning. */
CV_API int qix__local_set_ckpt_uuid(FILE *stream, const uu_uuid *uuid, int *err);
/* A raw index file the index daemon cannot convert is set aside: renamed,
 * with its volume data file, to its name with QIX_SET_ASIDE_SUFFIX (which
 * no scan takes), or with ".<n>" after it when that name is taken, n from
 * 1 to QIX_SET_ASIDE_LAST. Writes candidate n (0 the plain suffix) for
 * path into name; 0 when it does not fit in size bytes. */
#define QIX_SET_ASIDE_SUFFIX ".unconvertible"
#define QIX_SET_ASIDE_LAST 99998
CV_API int qix__set_aside_name(const char *path, int n, char *name, size_t size);

/* ---- NDMP position search ----
 * The position table of an NDMP backup (a data object of type 2, all
 * integers big-endian): version (1 to 4) and entry size (12: 32-bit node
 * numbers, 16: 64-bit), from version 3 the first section's offset and a
 * uuid; then one section per include list index: its entry count (versions
 * 2 on: and the first and last backup image sections it covers) and its
 * entries sorted by node number, each a node number and 8 position bytes.
 * The handle owns the open table. */

#define QIX_NDMP_POS_BYTES 8

typedef struct qix__ndmp_search_handle {
    uu_uuid pos_uuid;
    FILE *file;
    int version;
    uint32_t n_entries;
    int entry_size;
    int include_index;
    int64_t first_entry_at, last_entry_at;
    uint64_t first_node, last_node;
    uint32_t first_section_at;
    unsigned char header_uuid[16]; /* network form; versions 3 and 4 */
} qix__ndmp_search_handle;

/* Fetches the position table pos_uuid (qor__fetch) and chooses the section
 * of backup image section `section` and include list index include_index:
 * the include_index-th section whose first covered section is `section`,
 * or, for index 0, one that runs from an earlier section into it (a
 * version-1 section covers every section). Errors:
 * QIX_ERR_NDMP_NO_POS_OBJECT (nil uuid), QIX_ERR_NDMP_POS_HEADER (short or
 * unknown header), QIX_ERR_NDMP_INCLUDE_HEADER (no such section, or one
 * reaching past the table's end), QIX_ERR_NO_MEMORY, qor__fetch's. */
CV_API int qix__ndmp_search_init(const uu_uuid *pos_uuid, int section, int include_index,
                                 qix__ndmp_search_handle **handle, int *err);
/* Copies the 8 position bytes of node (node_high:node_low) into pos and
 * sets *pos_len to 8. Errors: QIX_ERR_NDMP_POS_SHORT (*pos_len below 8,
 * before any read), QIX_ERR_NDMP_NO_INODE (not in the section, or the
 * table unreadable). */
CV_API int qix__ndmp_search(qix__ndmp_search_handle *handle, uint32_t node_low, uint32_t node_high,
                            int *pos_len, unsigned char *pos, int *err);
/* Closes the table and frees the handle (null: nothing). Errors: system
 * codes of the close. */
CV_API int qix__ndmp_search_term(qix__ndmp_search_handle *handle, int *err);

/* ---- Position lookup ---- */

/* Whether the cursor's current namerec is in the backup image of lamx: 0
 * not present (also for a negative lamx or a namerec without aref), 1
 * present, 2 present as a directory. */
CV_API int qix__in_archive(const qix__dir_rec *cursor, int lamx);
/* The lamx of backup image amx at every level from the superdir (index 0)
 * down to dir (the last index): the slot of the map in force at that level,
 * -1 where the image is not in it; and dir's path, its names from the
 * superdir down joined with fs__append_leaf, into path (size bytes). The
 * caller frees *list (cvu__free_num_list). Errors: QIX_ERR_NESTED_TOO_DEEP,
 * QIX_ERR_DIR_NOT_FOUND (a directory its parent does not name),
 * FS_ERR_PATH_TOO_LONG, CVU_ERR_NO_MEMORY, read errors. */
CV_API int qix__build_lamx_list(qix__dir_h *dir, int amx, cvu_num_list **list, char *path, int size,
                                int *err);
/* Where name of dir starts in backup image amx under inclusion ilx (-1:
 * any): its own position, else the last one recorded before it in archive
 * order (inside earlier siblings' subtrees present as directories in that
 * image, then the directory's own, and so up). *len is pos's capacity on
 * entry and the position bytes (6 to 12) on return, 0 when none. In an NDMP
 * database a backup image with an EDCF uuid takes its position from its
 * NDMP position table, and *node_lo, *node_hi get the name's node number
 * (else 0). dir stays the caller's. Errors: QIX_ERR_NAME_NOT_FOUND,
 * QIX_ERR_LEAF_NOT_IN_IMAGE, QIX_ERR_NO_POSITION, QIX_ERR_NDMP_INODE_NO_POS
 * (a known node without position: *len 0), QIX_ERR_NDMP_POS_SHORT (a
 * position longer than *len), QIX_ERR_NESTED_TOO_DEEP, those of
 * qix__read_arch, qix__build_lamx_list and qix__ndmp_search_init, read
 * errors. */
CV_API int qix__find_pos(qix__dir_h *dir, int amx, int ilx, const char *name, unsigned char *pos,
                         int *len, uint32_t *node_lo, uint32_t *node_hi, int *err);

/* ---- Index streaming (module 157) ----
 * A backup streams its index data over a buffered connection to component
 * 22 (the index daemon of the client host its qualifier names), which
 * writes the ascii index file in the client's index directory. Requests
 * and their replies; every request may be answered by a status. */

#define QIX__SET_DIR_REQ_MT 1
#define QIX__SET_DIR_RES_MT 2
#define QIX__READ_REC_REQ_MT 3
#define QIX__INQ_HOSTS_REQ_MT 4
#define QIX__BULK_REQ_MT 5
#define QIX__BULK_RES_MT 6
#define QIX__OPEN_REQ_MT 7
#define QIX__OPEN_RES_MT 8
#define QIX__LAMAP_REQ_MT 9
#define QIX__DIR_NAME_REQ_MT 10
#define QIX__DIR_NAME_RES_MT 11
#define QIX__ARCH_REQ_MT 12
#define QIX__POS_REQ_MT 13
#define QIX__POS_RES_MT 14
#define QIX__IMPORT_REQ_MT 15
#define QIX__INQ_PEND_REQ_MT 16
#define QIX__INQ_PEND_RES_MT 17
#define QIX__INDEX_CREATE_REQ_MT 18 /* time, uuid, raw byte, 3 bytes, [path]: status word, [name]  \
                                     */
#define QIX__INDEX_CREATE_RES_MT 19
#define QIX__INDEX_WRITE_REQ_MT 20 /* index data */
#define QIX__INDEX_STAMP_REQ_MT 21 /* format version */
#define QIX__INDEX_CLOSE_REQ_MT 22
#define QIX__ENTRY_INFO_REQ_MT 23
#define QIX__INDEX_VDW_WRITE_REQ_MT 24 /* volume data */
#define QIX__INDEX_OPEN_REQ_MT 25      /* path of an index file */
#define QIX__INDEX_CKPT_REQ_MT 26      /* checkpoint uuid, network form */

/* The most data one write request carries, and the message bodies a daemon
 * that serves the stream must take. */
#define QIX_INDEX_WRITE_MAX 0x7fff0
#define QIX_STREAM_MAX_BODY 0x80000

/* The daemon's state of one connection's stream: the open index file and
 * volume data file. Zero-filled to start, with client (has_client set) the
 * client host the daemon serves; released with qix__end_stream. */
typedef struct qix__stream_state {
    FILE *index;
    FILE *vdw;
    uu_uuid client;
    int has_client;
    /* The daemon's trust check of a peer: 1 for a trusted host of the
     * domain. Null: a host proven by its certificate that qsd__trust
     * calls trusted. */
    int (*trusted)(cvd_connection *c);
} qix__stream_state;

/* Asks the daemon to make a new index file for client's backup at
 * backup_time (raw: with a volume data file). *path (null or empty: none)
 * may name one, YY.MM.DD.N or YY.MM.DD.$raw.N, in the client's index
 * directory; the name of the file made replaces it (tag "CVqix/remote
 * index file name"; the caller's text is not freed). Errors:
 * QIX_ERR_PATH_TOO_LONG (over 1023 characters, nothing sent), the reply's
 * status (QIX_ERR_ALREADY_OPEN, system codes back in local form),
 * CVD_ERR_WRONG_MESSAGE, CVD_ERR_MALFORMED, QIX_ERR_NO_MEMORY, the
 * connection's errors. */
CV_API int qix__index_create(cvd_bhandle *h, uint32_t backup_time, const uu_uuid *client, int raw,
                             char **path, int *err);
/* Appends length bytes to the index file / volume data file, in requests
 * of at most QIX_INDEX_WRITE_MAX bytes; nothing for length 0 or less.
 * Errors: the replies' status (QIX_ERR_DB_NOT_OPEN, system codes), the
 * connection's. */
CV_API int qix__index_write(cvd_bhandle *h, const void *data, int length, int *err);
CV_API int qix__index_vdw_write(cvd_bhandle *h, const void *data, int length, int *err);
/* Marks the index file with its format version at byte 1 ('0' +
 * version), closing the volume data file first. Errors: QIX_ERR_INCOMPLETE
 * (a version below 1) and QIX_ERR_FORMAT_TOO_NEW (above QIX_IXF_FORMAT),
 * nothing written; QIX_ERR_DB_NOT_OPEN; system codes. */
CV_API int qix__index_stamp(cvd_bhandle *h, int version, int *err);
/* Closes the files. Errors: QIX_ERR_DB_NOT_OPEN (none open). */
CV_API int qix__index_close(cvd_bhandle *h, int *err);
/* Reopens the existing index file path, of the daemon's client, at its
 * end. Errors: QIX_ERR_PATH_TOO_LONG (nothing sent), QIX_ERR_ALREADY_OPEN,
 * EACCES as a system code (not an index file of the client's directory),
 * system codes. */
CV_API int qix__index_reopen(cvd_bhandle *h, const char *path, int *err);
/* Rewrites the index file's checkpoint line with uuid. */
CV_API int qix__index_set_ckpt_uuid(cvd_bhandle *h, const uu_uuid *uuid, int *err);

/* 1 for the message numbers qix__serve_stream serves. */
CV_API int qix__is_stream_request(int message);
/* Serves the streaming request just read on c with the connection's state
 * and sends its reply. Who may send: CREATE and OPEN, which choose the
 * file every later write, stamp, checkpoint and close of the connection
 * acts on, only the host whose index it is, proven by its certificate, or
 * a trusted host of the domain (else CVD_ERR_UNTRUSTED_HOST, nothing made
 * or opened). Whatever a peer sends, files are only made, opened and
 * written as index files of the client's index directory, never through a
 * symbolic link. Returns 0 with the error of the reply's send; a request's
 * own failure travels as its status (QIX_ERR_ALREADY_OPEN,
 * QIX_ERR_DB_NOT_OPEN, CVD_ERR_MALFORMED, CVD_ERR_UNKNOWN_MESSAGE,
 * CVD_ERR_UNTRUSTED_HOST, those of qix__index_stamp, the local calls'
 * codes). */
CV_API int qix__serve_stream(cvd_connection *c, qix__stream_state *s, int *err);
/* Closes what the state holds open. */
CV_API void qix__end_stream(qix__stream_state *s);

/* ---- Browsing through the index daemon (module 157) ----
 * A browsing handle holds a connection to the index daemon of one client
 * (component 22), the remote database's geometry from the open exchange,
 * the current directory, its cached local archive map and the archive-list
 * cache. Replies that can be large arrive as bulk chunks (BULK_RES: id,
 * bytes in this chunk, bytes that follow, offset to continue from, last
 * flag, 3 bytes, data) that the client asks for with BULK_REQ. */

#define QIX_COMPONENT 22
#define QIX_BULK_MAX (64 << 20) /* the largest bulk reply taken */
#define QIX_POS_REPLY_MAX 32    /* position bytes a POS reply may carry */
#define QIX_EI_FIXED 40         /* fixed part of an entry information reply */

/* A section of the current directory, in the sorted backup section list. */
typedef struct qix__sal_entry {
    qix__arch_rec *rec; /* the cached archive record */
    int lamx;
    qix__incl_rec *incl; /* the inclusion covering the browsed path, or null */
    int rel;             /* QIX_SAL_* */
    int ref;             /* index of the related entry (PSECT, PLEV) */
} qix__sal_entry;

#define QIX_SAL_UNKNOWN 0
#define QIX_SAL_NONE 1
#define QIX_SAL_PSECT 2            /* another section of the previous entry's backup image */
#define QIX_SAL_PLEV 3             /* an incremental over the related entry */
#define QIX_SAL_PLEV_UNKNOWN 0x103 /* the same, no previous date recorded */

typedef struct qix__sal {
    int count;
    int capacity;
    qix__sal_entry *entries;
} qix__sal;

typedef struct qix__r_handle {
    cvd_connection *conn; /* null once a reply deadline ran out */
    ns_header *reply_header;
    unsigned char *reply_body;
    unsigned char *body; /* request bodies, QIX_STREAM_MAX_BODY bytes */
    unsigned char *bulk; /* the last bulk reply */
    int bulk_size;
    int bulk_len;
    int no_client; /* made without a client: only hosts are listed */
    int open;      /* the open exchange was made */
    qix__fh view;  /* the remote database's block size, for records */
    uint32_t create_time;
    uint32_t update_time;
    int n_amx; /* slots of the archive map */
    int name_type;
    int cur_rx;   /* the current directory, 0 none */
    int lamap_rx; /* the cached local archive map */
    cvu_num_list *lamap;
    int lamap_valid;
    uint32_t lamap_stamp;      /* raised whenever a new lamap is taken in */
    cvu_ptr_list *arch_cache;  /* archive records by amx */
    qix__arch_rec *arch_chain; /* every record the cache owns */
    qix__sal *sal;
    uint32_t sal_stamp; /* the lamap stamp the list was built for */
    int reply_deadline_ms; /* 0: replies are waited for without end */
} qix__r_handle;

/* Entry information of qix__r_entry_info. */
typedef struct qix__entry_info {
    int dir_rx;
    int dir_word2;
    int raw_dir_len;
    int raw_stat_len;
    int fs_len;
    int stat_status;
    cvu_num_list *lamxs;
    unsigned char *raw_dir;
    unsigned char *raw_stat;
    char *path;
    unsigned char stat_bytes[3];
} qix__entry_info;

/* Connects to the index daemon of client (null or empty: no client, which
 * only lists hosts) through d. Errors: QIX_ERR_NO_MEMORY, the connect's. */
CV_API int qix__r_connect(const cvd_cdesc *d, const char *client, qix__r_handle **h, int *err);
/* Closes the connection and frees the handle with everything it caches. */
CV_API int qix__r_disconnect(qix__r_handle *h, int *err);
/* From now on every request's reply must be whole within milliseconds of
 * the request (0: no limit, the default). A reply that is not fails the
 * call with NS_ERR_TIMED_OUT and closes the connection, whose bytes can no
 * longer be trusted to start a message: later calls fail with
 * NS_SOCK_RESET, qix__r_connected tells, and qix__r_disconnect frees the
 * handle as ever. */
CV_API void qix__r_set_reply_deadline(qix__r_handle *h, int milliseconds);
/* 1 while the handle's connection is open, 0 once a deadline closed it. */
CV_API int qix__r_connected(const qix__r_handle *h);
/* The open exchange, made once by the calls that need it. Errors:
 * QIX_ERR_ALREADY_OPEN, QIX_ERR_BULK_SYNC (a short reply or a block size
 * no database has), CVD_ERR_WRONG_MESSAGE, the daemon's status. */
CV_API int qix__r_open(qix__r_handle *h, int *err);
/* The hosts with index data, sorted. Errors: QIX_ERR_BULK_SYNC (a name
 * without its NUL), the bulk transfer's. */
CV_API int qix__r_inq_hosts(qix__r_handle *h, tx_text_list **hosts, int *err);
/* Changes the current directory to path (null: none; at most 1023
 * characters) and invalidates the cached lamap; the daemon's stored form
 * of the path replaces path (path_size bytes) when it differs, and
 * *current (may be null) is 0 when the daemon says the directory is not
 * the current one. Errors: QIX_ERR_NO_CLIENT_SPEC, QIX_ERR_PATH_TOO_LONG,
 * QIX_ERR_BULK_SYNC, CVD_ERR_WRONG_MESSAGE, the daemon's status. */
CV_API int qix__r_set_dir(qix__r_handle *h, char *path, int path_size, int fs_len, int flags,
                          int *current, int *err);
/* The current directory's path into path (size bytes). Errors:
 * QIX_ERR_PATH_TOO_LONG, QIX_ERR_BULK_SYNC, the daemon's status. */
CV_API int qix__r_dir_name(qix__r_handle *h, char *path, int size, int *fs_len, int *err);
/* Reads record rx of type into a new in-memory record. Errors:
 * QIX_ERR_NO_CLIENT_SPEC, QIX_ERR_BULK_SYNC (an image or data cut short, a
 * length past what arrived), QIX_ERR_NO_MEMORY, the bulk transfer's. */
CV_API int qix__r_read(qix__r_handle *h, int type, int rx, int flags, qix__imrec **rec, int *err);
/* Reads directory rx (0: the current one, else QIX_ERR_NO_CURRENT_DIR)
 * into a new directory handle (free with qix__free_dir). */
CV_API int qix__r_read_dir(qix__r_handle *h, int rx, qix__dir_h **dir, int *err);
/* Reads dir's stat record into it. Errors: QIX_ERR_NO_CURRENT_DIR,
 * QIX_ERR_DIR_CHANGED (must_be_current, another directory is current),
 * QIX_ERR_STAT_READ, QIX_ERR_STAT_NOT_FOUND, qix__r_read's. */
CV_API int qix__r_read_stat(qix__r_handle *h, qix__dir_h *dir, int must_be_current, int *err);
/* The current directory's lamap (amx by lamx, -1 free), kept by the handle
 * and asked for again only after a set-directory. Errors:
 * QIX_ERR_BULK_OFFSET (a reply of less than one word), the bulk
 * transfer's, the daemon's status. */
CV_API int qix__r_read_lamap(qix__r_handle *h, cvu_num_list **lamap, int *err);
/* The archive records of amxs, in requests of at most 533; a section the
 * daemon could not give is a placeholder whose error is its status. With
 * flags bit 0 the id maps are decoded too. *list is freed on failure.
 * Errors: QIX_ERR_BULK_SYNC (counts or lengths past the reply, bytes left
 * over), qix__get_arch_data's, the bulk transfer's. */
CV_API int qix__r_read_arch_list(qix__r_handle *h, const cvu_num_list *amxs, int flags,
                                 qix__arch_rec **list, int *err);
/* The position of leaf in directory rx (0: the current one) for amx and
 * ilx: *len is pos's capacity on entry, the bytes on return. A known node
 * without position succeeds with *len 0 and *err
 * QIX_ERR_NDMP_INODE_NO_POS. Errors: QIX_ERR_PATH_TOO_LONG,
 * QIX_ERR_BULK_SYNC, QIX_ERR_NDMP_POS_SHORT, the daemon's status. */
CV_API int qix__r_find_pos(qix__r_handle *h, int amx, int ilx, int rx, const char *leaf,
                           unsigned char *pos, int *len, uint32_t *node_hi, uint32_t *node_lo,
                           int *err);
/* Asks for the pending index data to be imported now. */
CV_API int qix__r_import(qix__r_handle *h, int *err);
/* The daemon's pending-update state: 0 none, 2 to 5 its reasons. */
CV_API int qix__r_inq_pending_updates(qix__r_handle *h, int *state, int *err);
/* Entry information of name (null: the directory) in directory rx. Errors:
 * QIX_ERR_BULK_SYNC (parts that do not add up to the reply exactly),
 * QIX_ERR_NO_MEMORY, the bulk transfer's. */
CV_API int qix__r_entry_info(qix__r_handle *h, const char *name, int rx, int flags,
                             qix__entry_info **info, int *err);
CV_API void qix__r_free_entry_info(qix__entry_info *info);

/* ---- The archive-list cache ---- */

/* Makes sure the records of amxs (null: nothing) are cached; mode bit 0
 * wants their id maps, fetching again a cached record whose maps exist but
 * were not read (the maps move into it). Negative amxs and amxs past the
 * map's slots are skipped. Errors: qix__r_read_arch_list's, out of
 * memory. */
CV_API int qix__c_cache_arch_list(qix__r_handle *h, const cvu_num_list *amxs, int mode, int *err);
CV_API int qix__c_cache_arch(qix__r_handle *h, int amx, int mode, int *err);
/* The cached record of amx. Errors: QIX_ERR_IMAGE_NOT_FOUND (past the
 * map's slots), QIX_ERR_IMAGE_NOT_CACHED, the record's own error. */
CV_API int qix__c_find_arch(qix__r_handle *h, int amx, qix__arch_rec **rec, int *err);
/* The sections of the cursor's namerec as pairs, by lamx: (amx, 2) a
 * directory there, (amx, 1) not, (lamx, QIX_ERR_LAMAP_INDEX) no amx in
 * lamap. *list is emptied first. Errors: QIX_ERR_CORRUPT_DIR, out of
 * memory. */
CV_API int qix__c_namerec_info(const cvu_num_list *lamap, qix__dir_rec *cursor, cvu_num_list **list,
                               int *err);
/* The inclusion of rec whose path is path or an ancestor of it, with the
 * most components (the first of equals); also stored in *out (may be
 * null). Null when none is. */
CV_API qix__incl_rec *qix__c_sel_arinc(const char *path, const qix__arch_rec *rec,
                                       qix__incl_rec **out);
/* Backup order: creation time, file number, section, lamx; -1, 0 or 1. */
CV_API int qix__c_comparator(const qix__sal_entry *a, const qix__sal_entry *b);
/* The current directory's usable, not removed sections in backup order,
 * related (QIX_SAL_*), for path below the directory (may be null); built
 * again when the lamap changed, else only re-selected. The list stays the
 * handle's. Errors: those of qix__r_dir_name, qix__r_read_lamap and
 * qix__c_cache_arch_list, out of memory. */
CV_API int qix__c_sort_lamap_refs(qix__r_handle *h, const char *path, qix__sal **list, int *err);
/* Prints list with tio__write at level; returns the last write's result. */
CV_API int qix__c_dump_sal(int level, const qix__sal *list);
/* Frees the cache and the sorted list of h. */
CV_API void qix__c_free_cache(qix__r_handle *h);

CV_END_DECLS

#endif
