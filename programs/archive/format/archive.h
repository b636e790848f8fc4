/* The backup image's entry codec: header records, typed pseudo entries,
 * long names, continuation headers, the end-of-image marker and the listing
 * line. kdtar and the data service of kdndmpd both link it; each brings its
 * own record buffer and fatal-error routine (declared at the end), so the
 * codec never knows which program it runs in.
 *
 * One thread per process uses the codec; its state (the long-name counter,
 * the settings) is process-wide. */
#ifndef KD_PROGRAMS_KDTAR_ARCHIVE_ARCHIVE_H
#define KD_PROGRAMS_KDTAR_ARCHIVE_ARCHIVE_H

#include <stdint.h>

#ifndef QTAR_API
#define QTAR_API __attribute__((visibility("default")))
#endif
#ifndef QTAR_BEGIN_DECLS
#ifdef __cplusplus
#define QTAR_BEGIN_DECLS extern "C" {
#define QTAR_END_DECLS }
#else
#define QTAR_BEGIN_DECLS
#define QTAR_END_DECLS
#endif
#endif

/* Bytes of one record; every header and every data piece is whole records. */
#define QTAR_RECORD 512
/* Longest path of an entry, terminator excluded. */
#define QTAR_ENTRY_PATH_MAX 1023
/* Largest id 7 octal digits hold, and the id written in its place. */
#define QTAR_ID_MAX 2097151
#define QTAR_ID_UNKNOWN 60002

/* Header field offsets and widths. */
#define QTAR_OFF_NAME 0
#define QTAR_LEN_NAME 100
#define QTAR_OFF_MODE 100
#define QTAR_OFF_UID 108
#define QTAR_OFF_GID 116
#define QTAR_OFF_SIZE 124
#define QTAR_OFF_MTIME 136
#define QTAR_OFF_CHKSUM 148
#define QTAR_OFF_TYPEFLAG 156
#define QTAR_OFF_LINKNAME 157
#define QTAR_OFF_MAGIC 257
#define QTAR_OFF_VERSION 263
#define QTAR_OFF_UNAME 265
#define QTAR_OFF_GNAME 297
#define QTAR_LEN_OWNER 32
#define QTAR_OFF_DEVMAJOR 329
#define QTAR_OFF_DEVMINOR 337
#define QTAR_OFF_PREFIX 345
#define QTAR_LEN_PREFIX 155

/* Typeflags. */
#define LF_OLDNORMAL '\0'
#define LF_NORMAL '0'
#define LF_LINK '1'
#define LF_SYMLINK '2'
#define LF_CHR '3'
#define LF_BLK '4'
#define LF_DIR '5'
#define LF_FIFO '6'
#define LF_CONTIG '7'
#define LF_SOCK '8'
#define LF_LABEL 'A'
#define LF_COMPRESSED 'B'
#define LF_NAMEREC 'C'
#define LF_LINKREC 'D'
#define LF_SYMLINKREC 'E'
#define LF_ATTRIBUTES 'F'
#define LF_SPARSE 'G'
#define LF_VERSION 'H'
#define LF_ALEVEL 'I'
#define LF_CWD 'J'
#define LF_PATH 'K'
#define LF_SPARSENBO 'L'
#define LF_PREVDATE 'M'
#define LF_FSID 'N'
#define LF_NAMETYPE 'O'
#define LF_NTSTREAM 'P'
#define LF_MULTIPART 'Q'
#define LF_LINKRECNT 'R'
#define LF_OOB 'S'
#define LF_MSEX 'T'
#define LF_PAD 'U'
#define LF_SQL 'V'
#define LF_NTDB 'W'
#define LF_EX2K 'X'
#define LF_TRVQMT_V1 'Y'
#define LF_NDIR 'Z'
#define LF_TRVQMT_V2 '['
#define LF_EOP ']'
#define LF_EOB 'a'

/* Bytes of the MULTIPART payload that carry something. */
#define QTAR_MULTIPART_PAYLOAD 12

/* Flags word bit: the data-source record starts with the file's 64-bit size. */
#define QTAR_ENTRY_FLAG_SIZE64 0x200

/* Mode bits the codec reads and writes. */
#define QTAR_MODE_PERMS 07777
#define QTAR_MODE_TYPE 0170000
#define QTAR_MODE_REG 0100000
#define QTAR_MODE_DIR 0040000
#define QTAR_MODE_CHR 0020000
/* Types an entry's mode has from the file system (not from a header). */
#define QTAR_MODE_LNK 0120000
#define QTAR_MODE_BLK 0060000
#define QTAR_MODE_FIFO 0010000

/* Results of qtar__read_header. */
#define QTAR_HEADER_NONE (-1)
#define QTAR_HEADER_BAD 0
#define QTAR_HEADER_OK 1
#define QTAR_HEADER_EOF 2

/* The record buffer's state that qtar__use_records returns: a new volume
 * took over while records were taken, so an entry's header is repeated. */
#define QTAR_RECORDS_VOLUME_CHANGED 3

/* Windows database kinds of ntdb names. */
#define QTAR_NTDB_DIRECTORY 3
#define QTAR_NTDB_CERTIFICATES 4
#define QTAR_NTDB_CLUSTER 5
#define QTAR_NTDB_REMOVABLE 6

/* One entry of the image. */
typedef struct qtar_entry {
    char path[QTAR_ENTRY_PATH_MAX + 1];
    int32_t size;
    uint16_t mode;
    uint32_t uid, gid;
    uint32_t attributes;
    int32_t mtime;
    const void *source;        /* the data source's operation table; null: none */
    const void *source_record; /* its per-file record (first word: flags) */
    uint32_t flags;            /* from the record's first word */
    int32_t multipart;
    unsigned char stream, normal_file, msex, oob, sql, ntds, certs, cluster, rsm, ex2k;
    unsigned char qmt_version;
    int32_t error;
    /* The file's whole size when it is known apart from size, which counts
     * only the bytes after this entry's header (a file over the section
     * limit is a MULTIPART entry and sections); 0: size is the whole. */
    int64_t size64;
} qtar_entry;

/* What the program linking the codec tells it about its session. */
typedef struct qtar_codec_settings {
    int verbosity;       /* -v count */
    int old_format;      /* -o: stop after mtime */
    int stat_names;      /* the stat option: ids and owner names for the index */
    int index_open;      /* index output is being written */
    int pre20;           /* character and block devices carry no data */
    int depth;           /* display depth; 0: no limit */
    int walk_depth;      /* the data service's tree walk level */
    int32_t create_time; /* the image's create time, for typed records */
    const char *version_text, *path_text, *cwd_text; /* the session's current texts */
} qtar_codec_settings;

/* Index names of database items; filled by the data sources that write
 * them, each entry null until then (those items then list and index under
 * their header names). */
typedef struct qtar_db_names {
    /* The Windows database kind (QTAR_NTDB_*) of a path. */
    int (*ntdb_name_type)(const char *path);
    /* For an SQL Server "database," name: the number after the first
     * backslash of the rest, or -2 when there is none. */
    int (*sql_parse_db_id)(const char *name, const char **rest);
    /* The index name of an Exchange 5.5, Exchange 2000 or directory
     * database item; 0 hides it. *in_section is kept set while the entries
     * that follow are a database's data or log section. */
    int (*ntex_index_name)(const char *name, int *in_section, int write_index);
    int (*ex2k_index_name)(const char *name, int *in_section, int write_index);
    int (*ntdb_index_name)(const char *name, int *in_section, int write_index);
    /* Prints a SQL Server database's description in listings: the header
     * entry's record of length bytes (as read from the image). */
    void (*sql_print_db_info)(const char *name, const unsigned char *record, int length);
    /* Fills uname and gname (QTAR_LEN_OWNER bytes each, cleared) of the
     * entry, writing the index's owner records of names met first. */
    void (*index_owner_names)(const qtar_entry *entry, char *uname, char *gname);
} qtar_db_names;

QTAR_BEGIN_DECLS

/* The process-wide settings and name table; the caller fills them. */
QTAR_API qtar_codec_settings *qtar__codec_settings(void);
/* Puts the settings back as a new process has them: a session hands the
 * codec its options, and one built by hand must not start from an
 * earlier session's. */
QTAR_API void qtar__codec_settings_reset(void);
QTAR_API qtar_db_names *qtar__db_names(void);
/* Sets the long-name counter (each process starts at 0). */
QTAR_API void qtar__set_long_name_counter(int value);

/* Sets the checksum field of a record. */
QTAR_API void qtar__set_checksum(char *record);
/* Fills a header for entry under name in record, or in the buffer's next
 * record when record is null. Long paths write a NAMEREC entry first.
 * Returns the header, or null when the record buffer has no record. */
QTAR_API char *qtar__start_header(qtar_entry *entry, const char *name, char *record);
/* Sets the checksum, hands the record back as used and lists the entry
 * when the verbosity asks for it. */
QTAR_API void qtar__finish_header(qtar_entry *entry, char *record);
/* Writes the entry's header with size in place of its own. Returns the
 * record or null. */
QTAR_API char *qtar__write_header(qtar_entry *entry, int32_t size);
/* Writes a complete pseudo or typed entry: header named name, then data
 * (length bytes). entry null: a temporary one. For LF_MULTIPART data points
 * to the part's 64-bit size. Returns 1, 0 when the buffer had no record. */
QTAR_API int qtar__write_typed_record(const void *data, int32_t length, const char *name,
                                      int typeflag, qtar_entry *entry, int64_t listing_size);
/* The end-of-image marker: a zero record, the rest of the block zeroed. */
QTAR_API void qtar__write_eof(void);

/* Takes the next header: QTAR_HEADER_NONE when the buffer has no record,
 * QTAR_HEADER_EOF for a zero record, QTAR_HEADER_BAD for a checksum that
 * does not match (and for a NAMEREC that cannot be a path), QTAR_HEADER_OK
 * with entry path and size set and *record the header (still unused). */
QTAR_API int qtar__read_header(char **record, qtar_entry *entry);
/* Fills mode, mtime, ids, attribute word and kind flags of entry from the
 * header; *is_ustar 1 for a header with the magic. */
QTAR_API void qtar__decode_header(const char *record, qtar_entry *entry, int *is_ustar,
                                  int force_unknown_ids);
/* Reads length data bytes after a header into buffer, or into a new block
 * of length + 1 bytes (tag "CVth/read_from_archive/name") when buffer is
 * null; NUL-terminated. Runs out of records: status 52. */
QTAR_API char *qtar__read_from_archive(int32_t length, char *buffer);
/* Consumes the repeated header at the start of a continuation volume. */
QTAR_API void qtar__check_swap_header(void);

/* Prints the listing line of the entry. */
QTAR_API void qtar__list_entry(const char *record, int header_names, qtar_entry *entry,
                               int64_t listing_size, const char *extra);
/* Nine mode characters and a NUL into text (10 bytes). */
QTAR_API void qtar__mode_string(const qtar_entry *entry, char *text);
/* Replaces the type bits of *mode with those of typeflag. */
QTAR_API void qtar__mode_type_bits(int typeflag, uint16_t *mode);

/* What the program linking the codec provides: its record buffer and its
 * fatal-error routine. */
/* The buffer's current record, or null when the image has no more. */
QTAR_API char *qtar__next_record(void);
/* Hands back every record from the current one up to the one holding
 * last_byte and returns the buffer's state (QTAR_RECORDS_VOLUME_CHANGED is
 * returned once). last_byte null hands back nothing: the state alone. */
QTAR_API int qtar__use_records(const char *last_byte);
QTAR_API char *qtar__block_end(void);
QTAR_API void qtar__clear_block_rest(void);
QTAR_API void qtar__fatal(int status, const char *format, ...)
    __attribute__((noreturn, format(printf, 2, 3)));

QTAR_END_DECLS

#endif
