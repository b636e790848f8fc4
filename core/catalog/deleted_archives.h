/* Deleted-archive manager (qda__): the log of backup image sections lost
 * when a volume is overwritten. The writer (the catalog server) adds records
 * to a list in memory and appends them to the deletion files of each client
 * host; the index daemon reads a client's files back into the list, marks
 * the records it has handled, and writes the rest back.
 *
 * A client's deletion files are ".deletions.0" to ".deletions.30" in its
 * history directory; records of an unknown client or of one without history
 * directory go to the same names in the "host" history directory (the
 * unclaimed files). Every open file holds a whole-file exclusive lock; a
 * writer never waits but takes the next free number. The line format is
 * described in core/catalog/README.md.
 *
 * Module context 67 ("DV.qda", "KD deleted archive mgr"); state is per
 * thread. Operations return 1 on success and 0 on failure with the reason in
 * *err: a code below or a C library errno value. */
#ifndef KD_CORE_DELETED_ARCHIVES_H
#define KD_CORE_DELETED_ARCHIVES_H

#include <stdint.h>

#include "core/common/export.h"
#include "platform/errors/errors.h"
#include "platform/text/uuid.h"

/* Version returned by qda__init. */
#define QDA_VERSION 20000

/* The module's error codes (module 159, "DV.qda"). */
#define QDA_ERRORS(X)                                                                              \
    X(QDA_ERR_NO_MEMORY, 0x20009f01, "out of memory")                                              \
    X(QDA_ERR_NO_FILES, 0x20009f02, "can't open any db files")                                     \
    X(QDA_ERR_CACHE_NOT_EMPTY, 0x20009f03, "cache not empty on read")                              \
    X(QDA_ERR_NO_SUCH_RECORD, 0x20009f04, "cache doesn't contain backup image")                    \
    X(QDA_ERR_NO_SUCH_FILE, 0x20009f05, "cache doesn't contain file")                              \
    X(QDA_ERR_FILE_IN_USE, 0x20009f06, "file in use")                                              \
    X(QDA_ERR_FILES_CACHED, 0x20009f07, "internal error: files cached")                            \
    X(QDA_ERR_RECORDS_CACHED, 0x20009f08, "internal error: backup images cached")                  \
    X(QDA_ERR_SHORT_WRITE, 0x20009f09, "short write to file")                                      \
    X(QDA_ERR_FILES_OPEN_ON_APPEND, 0x20009f0a, "internal error: files cached on entry to append")
enum { QDA_ERRORS(ER_CODE_CONSTANT) };

/* Deletion file numbers of a client: 0 to QDA_MAX_FILE. */
#define QDA_MAX_FILE 30

/* Longest volume id or tag kept (a field holds it and its NUL). */
#define QDA_TEXT_MAX 31

/* Open flags of qda__open (the C run-time's). */
#define QDA_OPEN_READ 0x0
#define QDA_OPEN_UPDATE 0x2
#define QDA_OPEN_CREATE 0x100

/* Mode bits of qda__read. */
#define QDA_READ_UPDATE 0x1 /* open for update and keep the files open */

/* Group marks of a record. */
#define QDA_MARK_NONE 0
#define QDA_MARK_OWN_DIR 1 /* the client's history directory exists */
#define QDA_MARK_UNCLAIMED 2

/* An open (or read and closed) deletion file. */
typedef struct qda_file {
    struct qda_file *next;
    unsigned char read;       /* its lines have been read */
    unsigned char enumerated; /* found by the qda__read in progress */
    int open_flags;           /* QDA_OPEN_* it was opened with */
    int fd;                   /* -1 once closed */
    uu_uuid client;           /* nil for an unclaimed file */
    char path[260];
} qda_file;

/* One lost backup image section. */
typedef struct qda_record {
    struct qda_record *next;
    qda_file *file;        /* the file it was read from, or none */
    int32_t recorded_time; /* when it was added, or the time on its line */
    char volume_id[QDA_TEXT_MAX + 1];
    char volume_tag[QDA_TEXT_MAX + 1]; /* bar code */
    int32_t vs_create_time;            /* the volume set's creation time */
    int16_t file_number;               /* of the image on the volume */
    int16_t section;                   /* within that file */
    int32_t image_create_time;
    uu_uuid client;               /* nil when unknown */
    unsigned char flag;           /* kept, written and compared */
    unsigned char read_from_file; /* 1: read from a deletion file */
    unsigned char done;           /* 1: the reader has handled it */
    unsigned char group_mark;     /* QDA_MARK_* */
} qda_record;

CV_BEGIN_DECLS

/* Counted per-thread init (of the utilities, error, file, time, text,
 * memory and uuid modules, then the error table). Returns QDA_VERSION. */
CV_API int qda__init(void);

/* Ends one qda__init; the last frees the list and closes every file. */
CV_API void qda__term(void);

/* Adds a deletion to the list, or finds the same one (fields volume id to
 * flag equal; a missing text counts as empty, a missing uuid as nil).
 *   texts are cut to QDA_TEXT_MAX characters
 *   record  out: the record; created: out, 1 when appended (with the time
 *           now), 0 when it was in the list already
 * Errors: QDA_ERR_NO_MEMORY. */
CV_API int qda__add_deletion(const char *volume_id, const char *volume_tag, int32_t vs_create_time,
                             int file_number, int section, int32_t image_create_time,
                             const uu_uuid *client, int flag, qda_record **record, int *created,
                             int *err);

/* Writes every record of the list to its client's deletion file (or an
 * unclaimed one) and drops it; records the reader marked done are dropped
 * unwritten. Errors: QDA_ERR_FILES_OPEN_ON_APPEND (a file is open; nothing
 * is written), QDA_ERR_FILE_IN_USE (every number of a client is locked; its
 * records stay in the list), QDA_ERR_SHORT_WRITE, errno values. */
CV_API int qda__append(int *err);

/* Reads the deletion files of a client (nil or none: the unclaimed files)
 * into the list. With QDA_READ_UPDATE in mode the files are opened
 * read-write and stay open and locked until qda__update or qda__free, and a
 * file that gives no record is deleted; otherwise they are read and closed.
 * Errors: QDA_ERR_FILE_IN_USE, FS_ERR_LEAF_TOO_LONG, errno values; on
 * failure this call's files and records are dropped. */
CV_API int qda__read(const uu_uuid *client, int mode, int *err);

/* Writes back what the reader did: a file with a record marked done is
 * rewritten with its other records, a file with records not read from it
 * gets them appended; then every file is closed and dropped, and records
 * that belong to no file are written with qda__append. */
CV_API int qda__update(int *err);

/* Moves the records of clients whose history directory exists to their own
 * deletion files, then rewrites the unclaimed files with what is left
 * (qda__update). */
CV_API int qda__redistribute(int *err);

/* The head of the record list, walked by next. */
CV_API qda_record *qda__get_arch_thread(void);

/* Drops every record and closes and drops every file. */
CV_API void qda__free(void);

/* Drops one record (QDA_ERR_NO_SUCH_RECORD when not in the list) or one
 * file, closing it (QDA_ERR_NO_SUCH_FILE). */
CV_API int qda__free_arch(qda_record *record, int *err);
CV_API int qda__free_file(qda_file *file, int *err);

/* The path of deletion file n of a client (nil or none: unclaimed) in
 * buffer of size bytes; the directory is made when missing.
 * Errors: the name builder's, FS_ERR_PATH_TOO_LONG. */
CV_API int qda__make_path(const uu_uuid *client, int n, char *buffer, int size, int *err);

/* Opens deletion file n of a client with QDA_OPEN_* flags (mode 0644 when
 * created), locks it whole and exclusively without waiting, and puts its
 * record at the head of the file list.
 * Errors: QDA_ERR_FILE_IN_USE (locked by another open, in this process or
 * another), QDA_ERR_NO_MEMORY, errno values. */
CV_API int qda__open(const uu_uuid *client, int n, int flags, qda_file **file, int *err);

/* Reads the lines of an open file into the list (qda__read's step). */
CV_API int qda__read_int(qda_file *file, int *err);

CV_END_DECLS

#endif
