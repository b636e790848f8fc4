/* The file-system data source (ntfs_ops): every ordinary file, directory,
 * link and special file of the local file system, read as plain data at
 * backup and written back at restore, with the POSIX metadata the header
 * cannot carry kept in the entry's attribute record (README.md: the
 * record's layout on tape). Also the helpers every data source uses: wide
 * and narrow text, error words, volume information, temporary names.
 *
 * Main thread only; the static text buffers are process-wide. */
#ifndef KD_PROGRAMS_KDNDMPD_DATASOURCES_NTFS_H
#define KD_PROGRAMS_KDNDMPD_DATASOURCES_NTFS_H

#include <stddef.h>

#include "programs/archive/datasources/ntops.h"

/* NT attribute bits the record keeps. */
#define NTFS_ATTR_DIRECTORY 0x10
#define NTFS_ATTR_SPARSE 0x200
#define NTFS_ATTR_REPARSE 0x400
#define NTFS_ATTR_ENCRYPTED 0x4000

/* Flags of the attribute record. */
#define NTFS_REC_OWNER_KNOWN 0x01
#define NTFS_REC_GROUP_KNOWN 0x02
#define NTFS_REC_WIDE_NAME 0x04
#define NTFS_REC_NS_TIMES 0x08 /* the times carry nanoseconds */
#define NTFS_REC_SPARSE 0x10   /* holes over zero runs at restore */

/* Item kinds of the record. */
#define NTFS_ITEM_ACCESS_ACL 1  /* ACL text, numeric ids */
#define NTFS_ITEM_DEFAULT_ACL 2 /* ACL text, numeric ids */
#define NTFS_ITEM_XATTR 3       /* name, value */
#define NTFS_ITEM_WIDE_NAME 4   /* the name in UTF-8 */
#define NTFS_ITEM_EXTRA_TEXT 5  /* the optional extra text */

/* Bytes of the record's fixed part, and the limits a decoder checks. */
#define NTFS_RECORD_FIXED 136
#define NTFS_RECORD_MAX (1 << 20)
#define NTFS_ITEM_NAME_MAX 255
#define NTFS_ITEM_VALUE_MAX 65536

/* The attribute record of an entry (tag "CVntfs/open"). items holds the
 * variable part exactly as on tape (kind, 0, name length, value length,
 * name, value; lengths little-endian). */
struct nt_attr_record {
    uint32_t flags; /* QTAR_ENTRY_FLAG_SIZE64: size follows */
    int64_t size;
    int type; /* NT_TYPE_* */
    uint32_t nt_attributes;
    uint32_t mode, uid, gid;
    uint32_t record_flags; /* NTFS_REC_* */
    int64_t atime, mtime;
    int32_t atime_ns, mtime_ns;
    char owner[NT_OWNER_SIZE], group[NT_OWNER_SIZE];
    uint32_t extra_offset; /* nonzero: the record carries an extra text */
    unsigned char *items;
    int items_length;
};

NTOPS_BEGIN_DECLS

/* The slots of ntfs_ops (ntops.h gives the calling convention). */
NTOPS_API int ntfs__open(nt_entry *e, int flags, int mode);
NTOPS_API int ntfs__close(nt_entry *e);
NTOPS_API int ntfs_read(nt_entry *e, void *buffer, int count);
NTOPS_API int ntfs__write(nt_entry *e, const void *buffer, int count);
NTOPS_API int64_t ntfs__seek(nt_entry *e, uint32_t high, uint32_t low, int whence);
NTOPS_API int64_t ntfs__seek_set(nt_entry *e, uint32_t high, uint32_t low);
NTOPS_API int ntfs__map_not_supported(nt_entry *e, void **at);
NTOPS_API int ntfs__not_supported(nt_entry *e);
NTOPS_API int ntfs__set_attrs(nt_entry *e);
NTOPS_API int ntfs__set_dir_attrs(nt_entry *e);
NTOPS_API int ntfs__make_node(nt_entry *e);
NTOPS_API int ntfs__is_plain(nt_entry *e);
NTOPS_API int ntfs__reset_atime(nt_entry *e);
NTOPS_API int ntfs__changed(nt_entry *e);
NTOPS_API int ntfs__make_dir(nt_entry *e);
NTOPS_API int ntfs__link(nt_entry *e, const wchar_t *target);
NTOPS_API int ntfs__owner_names(nt_entry *e, char *owner, int *owner_known, char *group,
                                int *group_known);

/* The data runs of a file opened for reading, as (offset, length) pairs in
 * runs[2i], runs[2i + 1], ascending; the holes lie between them. The number
 * of runs, or -1 when the file system does not tell or there are more than
 * max. */
NTOPS_API int ntfs__data_runs(nt_entry *e, int64_t *runs, int max);
NTOPS_API int ntfs__tell(nt_entry *e, uint32_t *high, uint32_t *low);

/* Plain mode only here: marks the data stream reached, 0. */
NTOPS_API int ntfs__next_stream(nt_entry *e);
NTOPS_API int ntfs__advance(nt_entry *e);

/* A symbolic link named by the entry pointing at target (restore). 0, -1. */
NTOPS_API int ntfs__make_symlink(nt_entry *e, const char *target);
/* The target of the entry's symbolic link into buffer (size bytes, NUL
 * ended). Its length, or -1 (a target of size bytes or more: 36). */
NTOPS_API int ntfs__read_link(nt_entry *e, char *buffer, int size);

/* Builds the entry's attribute record from the file (owner names, times,
 * ACLs, extended attributes unless KD_NO_EXT_ATTR, sparse mark). 1, or 0
 * with e->error. */
NTOPS_API int ntfs__build_record(nt_entry *e);
/* 1 when the record holds something the header cannot carry: ACLs,
 * extended attributes, nanosecond times, the sparse mark (never with
 * KD_NO_EXT_ATTR). */
NTOPS_API int ntfs__record_needed(const nt_entry *e);
/* The record's bytes as on tape: *length set; returns a block (tag
 * "CVntfs/record") the caller frees with mm__free, or null with *err. */
NTOPS_API unsigned char *ntfs__encode_record(const nt_attr_record *r, int *length, int *err);
/* Checks and decodes bytes into a new record of the entry (replacing one).
 * 1, or 0 with *err ER_SYSTEM_BASE + EINVAL for bytes that are not a whole
 * record (lengths, counts and name sizes are checked first). */
NTOPS_API int ntfs__decode_record(nt_entry *e, const void *data, int length, int *err);
/* Frees a record. */
NTOPS_API void ntfs__free_record(nt_attr_record *r);

/* Wide and narrow text over UTF-8 into static buffers of NT_PATH_SIZE
 * characters. A byte that is not part of UTF-8 widens to U+DC00 + the byte
 * (0xDC80 to 0xDCFF) and narrows back to itself, so no name is
 * altered; a wide character UTF-8 cannot carry narrows to "?" and sets
 * *lossy. File calls use the byte names. */
NTOPS_API const wchar_t *ntfs__to_wide(const char *text);
NTOPS_API const char *ntfs__to_narrow(const wchar_t *text, int *lossy);
/* The entry's error word from errno: 2 and 17 as they are, others
 * ER_SYSTEM_BASE + errno. With debug on, "    NTFS: *** ..." for e. */
NTOPS_API int ntfs__last_error(nt_entry *e, int *err);

/* Volume of path: file-system type name (fs_size bytes), statfs flags,
 * serial (fsid) and mount point (root_size bytes). 1, or 0 with *err. */
NTOPS_API int ntfs__volume_info(const char *path, char *fs_name, int fs_size, uint32_t *fs_flags,
                                uint64_t *serial, char *root, int root_size, int *err);
/* 1 when path lies on an iso9660 or udf file system. */
NTOPS_API int ntfs__is_cdfs(const char *path);

/* base+ext, else base+"AA"+ext, base+"AB"+ext ... the first name that
 * does not exist, into out (size bytes). 1, or 0 with *err. */
NTOPS_API int ntfs__unique_name(const char *base, const char *ext, char *out, int size, int *err);
/* A temporary file name in the temp directory: prefix, "hhmmss", ".tmp",
 * made unique. 1, or 0 with *err. */
NTOPS_API int ntfs__temp_file(const char *prefix, char *out, int size, int *err);
/* Gives the entry a substitute path (a temporary copy read in place of the
 * path); ntfs__drop_path deletes that file and forgets it. 1, or 0. */
NTOPS_API int ntfs__set_path(nt_entry *e, const char *path, int *err);
NTOPS_API void ntfs__drop_path(nt_entry *e);

NTOPS_END_DECLS

#endif
