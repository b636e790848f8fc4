/* The file module: the one way the libraries and programs touch files.
 *
 * Path rules (pure text, no file is touched) work under a path syntax:
 *   1  slash is the separator
 *   2  slash, and a leading pair of slashes is a root of its own
 *   3  backslash and slash, backslash primary; a letter and ":" is a drive
 * (0 is accepted by fs__abs_path only: absolute under 1 or under 3). The
 * operations without _com use syntax 3, which also reads POSIX paths since
 * slash is one of its separators.
 *
 * Every path given to a file operation passes through the path mapping of
 * the checked calls (cs__map) before the operating system sees it; paths
 * handed back are in the caller's form. Paths are bounded to 259 characters
 * plus the terminator (FS_PATH_MAX bytes).
 *
 * Operations with an err argument clear it first and return 1 on success,
 * 0 on failure with err set: a module code of the table below, a system
 * error as 0x10000000 + errno, or a C library errno value. */
#ifndef KD_PLATFORM_FILE_IO_H
#define KD_PLATFORM_FILE_IO_H

#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include "platform/common/export.h"

/* Buffer size of a bounded path: 259 characters and the terminator. */
#define FS_PATH_MAX 260

/* Error codes of the module (module 10, "zid.fs", "ZID filesys mgr"). */
#define FS_ERR_NOT_FOUND 0x20000a01     /* directory entry not found */
#define FS_ERR_OPENDIR 0x20000a02       /* unknown error while opening directory */
#define FS_ERR_BAD_ARG 0x20000a03       /* bad argument value */
#define FS_ERR_SHORT_LENGTH 0x20000a04  /* supplied length too short */
#define FS_ERR_BAD_LOCK_OP 0x20000a05   /* bad lock operation */
#define FS_ERR_NO_LOCKS 0x20000a06      /* no lock ops supported on this file system */
#define FS_ERR_BAD_WILDCARD 0x20000a07  /* bad wildcard */
#define FS_ERR_SHORT_WRITE 0x20000a08   /* short write */
#define FS_ERR_FILE_TYPE 0x20000a09     /* file type unrecognized */
#define FS_ERR_PATH_TOO_LONG 0x20000a0a /* pathname too long */
#define FS_ERR_LEAF_TOO_LONG 0x20000a0b /* leafname too long */
#define FS_ERR_BAD_NAMETYPE 0x20000a0c  /* bad nametype */

/* Open flags of fs__open64. */
#define FS_O_READ 0x0
#define FS_O_WRITE 0x1
#define FS_O_READWRITE 0x2
#define FS_O_CREATE 0x100
#define FS_O_TRUNCATE 0x200
#define FS_O_EXCLUSIVE 0x400
#define FS_O_BINARY 0x8000        /* accepted and ignored: handle I/O is binary */
#define FS_O_SHARE_READ 0x20000   /* a reader lets others read; any writer shares nothing */
#define FS_O_SHARE_WRITER 0x40000 /* a writer shares nothing; readers let others read */

/* The invalid file handle. */
#define FS_INVALID_HANDLE (-1)

/* Platform stat record. Type bits of mode: 0x8000 regular file, 0x4000
 * directory, 0x2000 character device, 0x1000 pipe (mask 0xF000). */
typedef struct fs__stat_record {
    int64_t size;
    uint32_t mode;
    int32_t uid;
    int32_t gid;
    uint32_t dev;
    uint32_t mtime;
    uint32_t ctime;
} fs__stat_record;

/* Visit codes of a walk. */
#define FS_VISIT_FILE 0        /* an entry that is not a directory */
#define FS_VISIT_DIR_PRE 1     /* a directory, before its contents */
#define FS_VISIT_DIR_POST 2    /* a directory, after its contents */
#define FS_VISIT_TOP_FILE 4    /* the starting path, not a directory */
#define FS_VISIT_TOP_PRE 5     /* the starting directory, before its contents */
#define FS_VISIT_TOP_POST 6    /* the starting directory, after its contents */
#define FS_VISIT_DOT 8         /* "." or ".."; never walked into */
#define FS_VISIT_TOP_FAILED 16 /* (error routine only) the start cannot be examined */

/* Action word bits set by a visit routine. */
#define FS_ACT_STOP 0x1
#define FS_ACT_PRUNE 0x10
#define FS_ACT_REPORT 0x40

/* Walk flags. */
#define FS_WALK_PARALLEL 0x1      /* a parallel tree follows the walked one */
#define FS_WALK_STAT_PARALLEL 0x4 /* examine every parallel entry too */
#define FS_WALK_STAT_PTOP 0x10    /* examine the parallel starting path */
#define FS_WALK_NEED_PTOP 0x80    /* ... and fail the walk when it is missing */

/* One entry of a walk (the walked tree's and the parallel tree's). Status
 * comes from a lookup that does not follow symbolic links: a link is an
 * entry of its own, never a directory to walk into. */
typedef struct fs__walk_entry {
    struct stat status;
    int error;        /* error of the entry's own status lookup, 0 when valid */
    char *path;       /* full path of the entry (the walk's buffer) */
    int capacity;     /* size of that buffer */
    const char *name; /* last component */
    int dir_length;   /* length of the path of the directory holding the entry */
} fs__walk_entry;

/* Called for every entry; sets *which (1 walked tree, 2 parallel, 0 none),
 * *action (FS_ACT_*) and *err. The result is not used. */
typedef int (*fs__visit_fn)(fs__walk_entry *entry, fs__walk_entry *parallel, void *arg, int code,
                            int *which, int *action, int *err);
/* Hears of an error; setting FS_ACT_STOP in *action stops the walk. */
typedef int (*fs__walk_error_fn)(int which, const char *path, int error, int code, int *action,
                                 void *arg);

/* Called for each entry of fs__enumdir; a non-zero *err stops it. */
typedef int (*fs__enum_fn)(const char *directory, struct dirent *entry, void *arg, int *err);

/* Volume record of fs__list. */
typedef struct fs__volume {
    struct fs__volume *next;
    char *type;     /* file-system type */
    char *root;     /* mount point */
    char *label;    /* device */
    uint64_t total; /* bytes */
    uint64_t used;
    uint64_t free;
} fs__volume;

/* Result of fs__readdirent. */
typedef struct fs__dirent_result {
    int length;
    char path[256];
} fs__dirent_result;

FSP_BEGIN_DECLS

/* Module */
FSP_API int fs__init(void);
FSP_API void fs__term(void);
FSP_API int fs__check_huge_files(int *err);
FSP_API int fs__support_huge_files(void);
FSP_API int fs__support_huge_dirs(void);
FSP_API int fs__fsupports64(int handle, int *supported, int *err);

/* Path rules */
FSP_API int fs__abs_path(const char *path, int syntax);
FSP_API int fs__append_leaf_com(char *path, int size, const char *leaf, int syntax, int *err);
FSP_API int fs__append_leaf(char *path, int size, const char *leaf, int *err);
FSP_API const char *fs__next_leaf_com(const char *path, unsigned short *length, int syntax);
FSP_API int fs__strip_leaf_com(const char *path, int *dir_length, char *leaf, int leaf_size,
                               int syntax, int *err);
FSP_API int fs__strip_leaf(const char *path, int *dir_length, char *leaf, int leaf_size, int *err);
FSP_API char *fs__trim_com(char *path, int syntax);
FSP_API char *fs__trim(char *path);
FSP_API int fs__root_name_eq_com(const char *root, const char *path, int syntax);

/* Handle I/O with 64-bit offsets */
FSP_API int fs__open64(const char *path, int flags, int mode, int *handle, int *err);
FSP_API int fs__close64(int handle, int *err);
FSP_API int fs__lseek64(int handle, uint32_t offset_low, int32_t offset_high, int whence,
                        uint32_t position[2], int *err);
FSP_API int fs__read64(int handle, void *buffer, uint32_t n, uint32_t *count, int *err);
FSP_API int fs__write64(int handle, const void *buffer, uint32_t n, uint32_t *count, int *err);
FSP_API int fs__ftruncate64(int handle, uint32_t length_low, uint32_t length_high, int *err);
FSP_API int fs__fstat64(int handle, fs__stat_record *record, int *err);
FSP_API int fs__stat64(const char *path, fs__stat_record *record, int *err);
FSP_API int fs__lstat64(const char *path, fs__stat_record *record, int *err);
FSP_API FILE *fs__fopen64(const char *path, const char *mode);
FSP_API int fs__fseek64(FILE *stream, uint32_t offset_low, int32_t offset_high, int whence);
FSP_API int64_t fs__ftell64(FILE *stream);
FSP_API int fs__sstat64(FILE *stream, fs__stat_record *record);
FSP_API int fs__unlink(const char *path, int *err);

/* Locks, mask, working directory, sockets, attributes */
FSP_API int fs__rec_lock(int descriptor, int operation, int32_t offset, int32_t length, int *err);
FSP_API int fs__get_umask(void);
FSP_API int fs__set_umask(int mask);
FSP_API char *fs__getwd(char *buffer, int size, int *err);
FSP_API int fs__set_blocking_io(int socket, int mode, int *err);
FSP_API int fs__set_attributes(const char *path, const struct stat *status, int what, int *err);
FSP_API int fs__permission(int access, const struct stat *status, int uid, int gid);
FSP_API const char *fs__object_type_str(const struct stat *status);
FSP_API int fs__check_list_option(const struct stat *status, int action, int options);

/* Directories */
FSP_API int fs__enumdir(const char *directory, fs__enum_fn routine, void *arg, int *err);
FSP_API int fs__walk(char *path, int capacity, char *parallel_path, int parallel_capacity,
                     int flags, void *arg, fs__visit_fn visit, fs__walk_error_fn error_routine,
                     char *failed_path, int *which, int *err);
FSP_API int fs__delete_tree(const char *path, int walk_flags, int list_options,
                            fs__walk_error_fn error_routine, int *err);
FSP_API int fs__copy_file64(const char *source, const char *destination, int options, char *name,
                            int name_size, int *which, int *err);
FSP_API int fs__rename(const char *path, const char *new_name, int options, char *name,
                       int name_size, int *which, int *err);
FSP_API int fs__vfy_dirs(const char *path, int is_directory, int mode, int *failed_length,
                         int *err);
FSP_API int fs__force_vfy_dirs_mode(const char *directory, int mode, int error, int *err);
FSP_API int fs__free_space(const char *path, int *block_size, uint64_t *free_blocks,
                           uint64_t *avail_blocks, int *err);
FSP_API int fs__stat(const char *path, uint64_t *total, uint64_t *used, uint64_t *free_bytes,
                     int *err);
FSP_API fs__volume *fs__list(int *count);
FSP_API void fs__ls_free(fs__volume **list);
FSP_API int fs__readdirent(const char *directory, const char *name, fs__dirent_result *result,
                           int *err);
/* Does nothing on this platform; takes any arguments. */
#ifdef __cplusplus
FSP_API int fs__cleanup_dir(...);
#else
FSP_API int fs__cleanup_dir();
#endif

FSP_END_DECLS

#endif
