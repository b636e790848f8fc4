/* The data-source operation vectors: the 17 routines through which the
 * archive engine reads and writes every entry, the entry context they work
 * on, the choice of a vector at backup (ntops__prepare_entry,
 * ntops__stat_entry) and at restore (ntops__attach), and the special-file
 * tree through which a data source announces the files it serves.
 *
 * The engine of kdndmpd's data service and kdtar link this library; each
 * installs its host record (index output, options) with ntops__set_host.
 * One thread per process uses it; its state is process-wide. */
#ifndef KD_PROGRAMS_KDNDMPD_DATASOURCES_NTOPS_H
#define KD_PROGRAMS_KDNDMPD_DATASOURCES_NTOPS_H

#include <stdint.h>
#include <wchar.h>

#include "platform/errors/errors.h"

#ifndef NTOPS_API
#define NTOPS_API __attribute__((visibility("default")))
#endif
#ifdef __cplusplus
#define NTOPS_BEGIN_DECLS extern "C" {
#define NTOPS_END_DECLS }
#else
#define NTOPS_BEGIN_DECLS
#define NTOPS_END_DECLS
#endif

/* Size of the narrow and wide path buffers; the longest path is one less. */
#define NT_PATH_SIZE 1024
/* Size of an owner or group name buffer (31 characters and a NUL). */
#define NT_OWNER_SIZE 32

/* Error words of an entry beyond the system codes (ER_SYSTEM_BASE + errno)
 * and the run-time numbers 2 (no such file) and 17 (exists). */
#define NT_ERR_NO_SUCH_FILE 2
#define NT_ERR_EXISTS 17
#define NT_ERR_NOT_SUPPORTED 40
#define NT_ERR_PATH_TOO_LONG ((int)0x90010135)
/* Another process holds a conflicting lock over the file. */
#define NT_ERR_LOCKED (ER_SYSTEM_BASE + 11)

/* The two error tables of the data sources. */
#define NTFS_ERRORS(X)                                                                             \
    X(NTFS_ERR_SERVICE_RUNNING, 0x2000ad01, "A service that must be stopped is running")          \
    X(NTFS_ERR_SERVICE_STOPPED, 0x2000ad02, "A service that is running must be stopped")          \
    X(NTFS_ERR_NO_ENCRYPTION, 0x2000ad03, "Encryption is not supported on this file system")
enum { NTFS_ERRORS(ER_CODE_CONSTANT) };
#define NTRG_ERRORS(X)                                                                             \
    X(NTRG_ERR_INTERNAL, 0x2000a701, "NTREG Internal Error")                                       \
    X(NTRG_ERR_REBOOT, 0x2000a702, "you must reboot between registry restores")
enum { NTRG_ERRORS(ER_CODE_CONSTANT) };

/* Data-source type codes (entries and the special-file tree). */
#define NT_TYPE_PLAIN 0
#define NT_TYPE_EVENT_LOG 1
#define NT_TYPE_EXCHANGE 2
#define NT_TYPE_REGISTRY 3
#define NT_TYPE_DIRECTORY 6
#define NT_TYPE_CERTIFICATES 7
#define NT_TYPE_CLUSTER 8
#define NT_TYPE_REMOVABLE 9
#define NT_TYPE_EXCHANGE2000 10

/* Kind flags a restore takes from the archive header's typeflag. */
#define NT_KIND_MSEX 0x01        /* 'T' */
#define NT_KIND_SQL 0x02         /* 'V' */
#define NT_KIND_EX2K 0x04        /* 'X' */
#define NT_KIND_DIRECTORY 0x08   /* 'W', marker type 3 */
#define NT_KIND_CERTIFICATES 0x10 /* 'W', marker type 4 */
#define NT_KIND_CLUSTER 0x20     /* 'W', marker type 5 */
#define NT_KIND_REMOVABLE 0x40   /* 'W', marker type 6 */

/* Open flags of slot 0 (besides 0 for reading): the C library's. A restore
 * passes NT_OPEN_EXCL to keep an existing file. */
#define NT_OPEN_READ 0

/* Mode, link count and times of a database entry at backup. */
#define NT_DB_MODE 0100600
/* An Exchange 2000 selection above the database files: a directory. */
#define NT_DB_DIR_MODE 040600
/* Exchange 2000 selection level of a database file. */
#define NT_EX2K_FILE_LEVEL 4
#define NT_DB_TIME 0x7ffeae7f

typedef struct nt_entry nt_entry;
typedef struct nt_attr_record nt_attr_record;
typedef struct nt_special_node nt_special_node;

/* The operation vector: 17 slots in this order. A negative result is a
 * failure with the reason in the entry's error word. */
typedef struct nt_ops {
    /* 0: flags 0 reads; else O_WRONLY|O_CREAT|O_TRUNC (|O_EXCL). 1 or 0, -1. */
    int (*open)(nt_entry *e, int flags, int mode);
    /* 1: 0, or -1. */
    int (*close)(nt_entry *e);
    /* 2: bytes delivered, 0 at the end, -1. */
    int (*read)(nt_entry *e, void *buffer, int count);
    /* 3: bytes written, -1. */
    int (*write)(nt_entry *e, const void *buffer, int count);
    /* 4: whence 0, 1, 2; the new position's low 32 bits (high kept in the
     * entry), -1. */
    int64_t (*seek)(nt_entry *e, uint32_t high, uint32_t low, int whence);
    /* 5: seek with whence 0. */
    int64_t (*seek_set)(nt_entry *e, uint32_t high, uint32_t low);
    /* 6: bytes addressable at *at; 0 when the entry cannot be mapped. */
    int (*map)(nt_entry *e, void **at);
    /* 7: the restored file's attributes after its data (a directory only its
     * permission bits and 0300). 0 or 1, -1. */
    int (*set_attrs)(nt_entry *e);
    /* 8: a directory's attributes when the restore leaves it for good. */
    int (*set_dir_attrs)(nt_entry *e);
    /* 9: a device or FIFO named by the entry. */
    int (*make_node)(nt_entry *e);
    /* 10: nonzero when the walk may treat the entry as a plain file or
     * directory; 0 for the root of a mounted file system. */
    int (*is_plain)(nt_entry *e);
    /* 11: puts back the access time after a backup read. */
    int (*reset_atime)(nt_entry *e);
    /* 12: nonzero when the modification time moved since the stat. */
    int (*changed)(nt_entry *e);
    /* 13: the directory named by the entry; an existing one gives 17. */
    int (*make_dir)(nt_entry *e);
    /* 14: the entry as a second name of target (a restored file). */
    int (*link)(nt_entry *e, const wchar_t *target);
    /* 15: 1 when the entry carries names: fills the buffers (NT_OWNER_SIZE)
     * and flags and clears the entry's known flags. */
    int (*owner_names)(nt_entry *e, char *owner, int *owner_known, char *group,
                       int *group_known);
    /* 16: 0 with the current position, -1. */
    int (*tell)(nt_entry *e, uint32_t *high, uint32_t *low);
} nt_ops;

/* What the walk hands to ntops__prepare_entry. */
typedef struct nt_walk {
    const char *path;     /* narrow (byte) path */
    const wchar_t *wpath; /* wide path, or null: widened from path */
    int wide_name;        /* the wide name is the entry's real name */
    /* With leaf set: the entry is leaf in the directory open as dirfd (the
     * one the walk listed), looked up there rather than by path from the
     * top; path's last component must be leaf. Null: path is looked up. */
    const char *leaf;
    int dirfd;
} nt_walk;

/* The part of a selection record the vector choice reads. */
typedef struct nt_selection {
    int ex2k;  /* an Exchange 2000 selection */
    int level; /* its level (4 or more: a database file) */
} nt_selection;

/* The entry context: one archive entry as the data sources see it. */
struct nt_entry {
    const nt_ops *ops;
    int error;
    char path[NT_PATH_SIZE];
    wchar_t wpath[NT_PATH_SIZE];
    unsigned char wide_name;
    /* stat fields */
    int64_t size;
    uint64_t ino, dev, rdev;
    uint32_t mode, nlink, uid, gid;
    int64_t atime, mtime, ctime;
    int32_t atime_ns, mtime_ns, ctime_ns;
    /* the attribute record (owned by the entry; ntops__clear frees it) */
    nt_attr_record *attrp;
    const nt_special_node *node;
    const nt_selection *selection;
    unsigned kinds;        /* NT_KIND_* (restore) */
    char typeflag;         /* header typeflag (restore), 0 when none */
    unsigned char database; /* a database entry (backup) */
    /* file-system source state */
    int fd;
    int dirfd; /* restore: the parent directory of the entry */
    int walk_dirfd; /* backup: the walk's directory holding the entry (not the
                     * entry's to close), -1: the entry is looked up by path */
    uint32_t nt_attributes;
    unsigned char nt_attrs, stream_mode, data_reached, created_dir, writing, sparse;
    unsigned char followed; /* backup: a symbolic link stated and read as its target */
    unsigned char atime_kept; /* backup: read through O_NOATIME, so no access time to put back */
    /* backup: whether path (not a link's target) is the root of a mounted
     * file system, as stating it told; known only when mount_root_known */
    unsigned char mount_root_known, mount_root;
    uint32_t seek_high;
    int64_t write_pos; /* restore of sparse data: the logical end */
    /* backup of a sparse file: the offset read up to (the descriptor's own
     * stays behind), the end of the run of data or hole there (not past
     * read_pos: to be found), whether that run is a hole, and whether the
     * file system cannot tell (plain reads) */
    int64_t read_pos, run_end;
    unsigned char run_hole, runs_unknown;
    char *substitute;  /* a temporary copy read in place of path */
};

/* Options the data sources read: the host answers each by number. */
#define NTOPS_OPT_DEBUG 1              /* KD_DEBUG count */
#define NTOPS_OPT_NO_EXT_ATTR 2        /* KD_NO_EXT_ATTR */
#define NTOPS_OPT_USE_CURRENT_DTM 3    /* KD_USE_CURRENT_DTM */
#define NTOPS_OPT_UPDATE_DTU 4         /* KD_UPDATE_DTU */
#define NTOPS_OPT_CREATE 5             /* a backup runs */
#define NTOPS_OPT_KEEP_EXISTING 6      /* KD_KEEP_EXISTING_FILES */

/* Sections of an archive a source may decline at restore (the engine's
 * numbers of them). */
#define NTOPS_SECTION_MSEX 0
#define NTOPS_SECTION_EX2K 1
#define NTOPS_SECTION_MSAD 2
#define NTOPS_SECTION_MSCC 3
#define NTOPS_SECTION_MSCS 4
#define NTOPS_SECTION_MSSM 5

/* The program's side: index output, options, and the restore's skip of a
 * declined section (every entry up to its end marker). Any member may be
 * null (no index output; every option 0; nothing skipped). */
typedef struct ntops_host {
    int (*index_active)(void);
    void (*index_write)(int type, const char *text);
    /* Enters the levels of a database name; returns how many. */
    int (*index_database)(const char *name);
    void (*index_pop)(void);
    int (*option)(int which);
    void (*skip_section)(int section);
} ntops_host;

NTOPS_BEGIN_DECLS

/* Installs the program's host record (kept by reference; null: none). */
NTOPS_API void ntops__set_host(const ntops_host *host);
/* An option through the host (0 without one). */
NTOPS_API int ntops__option(int which);

/* Registers the two error tables on the calling thread (also done by every
 * operation that reports one of their codes). */
NTOPS_API void ntops__register_errors(void);

/* The vectors. ntfs_ops is the local file system. The registry and event
 * log vectors are never chosen here (no manager announces their files) and
 * their open fails with 40 and a line naming the source. The other
 * application vectors decline their section at restore (ntapp.h); their
 * backup and read slots fail with 40. */
NTOPS_API extern const nt_ops ntfs_ops, ntrg_ops, ntev_ops, ntcc_ops, ntsm_ops, ntad_ops,
    ntcs_ops, ntex_ops, ex2k_ops;

/* Does nothing: 0. */
NTOPS_API int ntops__none(nt_entry *e);
/* 1. */
NTOPS_API int ntops__yes(nt_entry *e);

/* Starts an entry context: zeroed, no descriptor. */
NTOPS_API void ntops__init(nt_entry *e);
/* Ends what an entry context holds (descriptors, record, substitute path)
 * and starts it again; e was started by ntops__init or prepared. */
NTOPS_API void ntops__clear(nt_entry *e);
/* ntops__prepare_entry flags: a symbolic link is taken as what it points
 * at (when that exists). */
#define NTOPS_PREPARE_FOLLOW 0x1

/* Backup side: starts e (what it held is not released), keeps selection, copies the paths and calls
 * ntops__stat_entry. 0, or -1 with e->error: NT_ERR_PATH_TOO_LONG for a
 * path of NT_PATH_SIZE bytes or more (cut to NT_PATH_SIZE - 1). */
NTOPS_API int ntops__prepare_entry(const nt_walk *walk, const nt_selection *selection, int flags,
                                   nt_entry *e);
/* Chooses the vector and fills the stat fields. 0, or -1 with e->error
 * (2 for a missing path, NT_ERR_PATH_TOO_LONG when that path is longer than
 * 259 characters, a system code). */
NTOPS_API int ntops__stat_entry(nt_entry *e);
/* Restore side: the vector from e->kinds, the attribute record and the
 * special-file tree. Returns 1. */
NTOPS_API int ntops__attach(nt_entry *e);

/* Announces a file a data source serves (path normalised: repeated and
 * trailing slashes dropped). A second announcement of a path replaces the
 * first. Returns 1, 0 for an empty or over-long path. */
NTOPS_API int ntops__announce(const char *path, const char *display, int type, const nt_ops *ops);
/* The node of path, or null. */
NTOPS_API const nt_special_node *ntops__find_special(const char *path);
/* A node's fields. */
NTOPS_API int ntops__node_type(const nt_special_node *node);
NTOPS_API const nt_ops *ntops__node_ops(const nt_special_node *node);
NTOPS_API const char *ntops__node_display(const nt_special_node *node);

NTOPS_END_DECLS

#endif
