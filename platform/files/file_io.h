/* The file module: the one way the libraries and programs touch files.
 *
 * Path rules (pure text, no file is touched) work under a path syntax
 * (FS_SYNTAX_*). The operations without _com use FS_SYNTAX_DRIVE, which also
 * reads POSIX paths since slash is one of its separators.
 *
 * Every path given to a file operation passes through the path mapping of
 * the checked calls (cs__map) before the operating system sees it; paths
 * handed back are in the caller's form. Paths are bounded to 259 characters
 * plus the terminator (FS_PATH_MAX bytes).
 *
 * Operations with an err argument clear it first and return 1 on success,
 * 0 on failure with err set: a module code (FS_ERRORS), a system error as
 * ER_SYSTEM_BASE + errno, or a C library errno value. */
#ifndef KD_PLATFORM_FILE_IO_H
#define KD_PLATFORM_FILE_IO_H

#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include "platform/common/export.h"
#include "platform/errors/errors.h"

/* Buffer size of a bounded path: 259 characters and the terminator. */
#define FS_PATH_MAX 260

/* Version returned by fs__init. */
#define FS_VERSION 20000

/* The module's error codes (module 10, "zid.fs", "ZID filesys mgr"). */
#define FS_ERRORS(X)                                                                               \
    X(FS_ERR_NOT_FOUND, 0x20000a01, "directory entry not found")                                   \
    X(FS_ERR_OPENDIR, 0x20000a02, "unknown error while opening directory")                         \
    X(FS_ERR_BAD_ARG, 0x20000a03, "bad argument value")                                            \
    X(FS_ERR_SHORT_LENGTH, 0x20000a04, "supplied length too short")                                \
    X(FS_ERR_BAD_LOCK_OP, 0x20000a05, "bad lock operation")                                        \
    X(FS_ERR_NO_LOCKS, 0x20000a06, "no lock ops supported on this file system")                    \
    X(FS_ERR_BAD_WILDCARD, 0x20000a07, "bad wildcard")                                             \
    X(FS_ERR_SHORT_WRITE, 0x20000a08, "short write")                                               \
    X(FS_ERR_FILE_TYPE, 0x20000a09, "file type unrecognized")                                      \
    X(FS_ERR_PATH_TOO_LONG, 0x20000a0a, "pathname too long")                                       \
    X(FS_ERR_LEAF_TOO_LONG, 0x20000a0b, "leafname too long")                                       \
    X(FS_ERR_BAD_NAMETYPE, 0x20000a0c, "bad nametype")
enum { FS_ERRORS(ER_CODE_CONSTANT) };

/* Path syntaxes of the path rules. */
#define FS_SYNTAX_ANY 0     /* fs__abs_path only: absolute under 1 or under 3 */
#define FS_SYNTAX_SLASH 1   /* slash is the separator */
#define FS_SYNTAX_NETWORK 2 /* slash, and a leading pair of slashes is a root of its own */
#define FS_SYNTAX_DRIVE 3   /* backslash and slash, backslash primary; "X:" is a drive */

/* Open flags of fs__open64: one access value, creation and sharing bits. */
#define FS_O_READ 0x0
#define FS_O_WRITE 0x1
#define FS_O_READWRITE 0x2
#define FS_O_ACCESS_MASK 0x3
#define FS_O_CREATE 0x100
#define FS_O_TRUNCATE 0x200
#define FS_O_EXCLUSIVE 0x400
#define FS_O_BINARY 0x8000        /* accepted and ignored: handle I/O is binary */
#define FS_O_SHARE_READ 0x20000   /* a reader lets others read; any writer shares nothing */
#define FS_O_SHARE_WRITER 0x40000 /* a writer shares nothing; readers let others read */

/* The invalid file handle. */
#define FS_INVALID_HANDLE (-1)

/* Origins of fs__lseek64 and fs__fseek64. */
#define FS_SEEK_SET 0
#define FS_SEEK_CUR 1
#define FS_SEEK_END 2

/* Operations of fs__rec_lock. */
#define FS_LOCK_RELEASE 0
#define FS_LOCK_EXCLUSIVE 1
#define FS_LOCK_EXCLUSIVE_NOWAIT 2 /* the same lock: no lock is ever waited for */

/* Modes of fs__set_blocking_io. */
#define FS_BLOCKING 0
#define FS_NONBLOCKING 1

/* What fs__set_attributes copies. */
#define FS_ATTR_MODE_HIGH 0x10000 /* the 0xC00 (set-id) bits only */
#define FS_ATTR_MODE_LOW 0x20000  /* the low ten mode bits only */
#define FS_ATTR_MODE_ALL 0x30000  /* every mode bit */
#define FS_ATTR_TIMES 0x40000     /* access and modification times */

/* Access bits of fs__permission. */
#define FS_ACCESS_EXECUTE 1
#define FS_ACCESS_WRITE 2
#define FS_ACCESS_READ 4

/* List options: the verbose lines of the directory operations, asked for by
 * fs__check_list_option. FS_LIST_ACTION_CHANGE is the action of copying,
 * moving aside and deleting. */
#define FS_LIST_ACTION_CHANGE 1
#define FS_LIST_FILES 0x1       /* a line for each file changed */
#define FS_LIST_DIRS 0x2        /* a line for each directory changed */
#define FS_LIST_OTHER_FILES 0x8 /* files, for any other action */
#define FS_LIST_OTHER_DIRS 0x10 /* directories, for any other action */

/* Options of fs__copy_file64 (FS_LIST_FILES prints its line). */
#define FS_COPY_REPLACE 0x80        /* an existing regular destination may be replaced */
#define FS_COPY_IGNORED 0x4000      /* accepted and ignored */
#define FS_COPY_SOURCE_MODE 0x20000 /* a created destination gets the source's permissions */

/* Options of fs__rename (FS_LIST_FILES and FS_LIST_DIRS print its line). */
#define FS_RENAME_DATED 0x80000            /* append ".YYMMDD", the local date */
#define FS_RENAME_NUMBER_FROM_ONE 0x100000 /* numbered names only, from ".1" */
#define FS_RENAME_NUMBERED 0x200000        /* the name, then ".1" to ".999" */

/* Type bits of the mode of a platform stat record (mask FS_MODE_TYPE). */
#define FS_MODE_TYPE 0xF000
#define FS_MODE_REGULAR 0x8000
#define FS_MODE_DIRECTORY 0x4000
#define FS_MODE_CHAR 0x2000
#define FS_MODE_PIPE 0x1000

/* Platform stat record. */
typedef struct fs__stat_record {
    int64_t size;
    uint32_t mode; /* FS_MODE_* type and permission bits */
    int32_t uid;
    int32_t gid;
    uint32_t dev; /* device number of a special file */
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

/* Which tree a walk failure, or the file a copy or move failure, is in. */
#define FS_WHICH_NONE 0
#define FS_WHICH_FIRST 1  /* the walked tree; a copy's source; the path moved aside */
#define FS_WHICH_SECOND 2 /* the parallel tree; a copy's destination; the new name */

/* Walk flags. */
#define FS_WALK_PARALLEL 0x1      /* a parallel tree follows the walked one */
#define FS_WALK_STAT_PARALLEL 0x4 /* examine every parallel entry too */
#define FS_WALK_STAT_PTOP 0x10    /* examine the parallel starting path */
#define FS_WALK_NEED_PTOP 0x80    /* ... and fail the walk when it is missing */

/* One entry of a walk (the walked tree's and the parallel tree's). Status
 * comes from a lookup that does not follow symbolic links: a link inside the
 * tree is an entry of its own, never a directory to walk into. */
typedef struct fs__walk_entry {
    struct stat status;
    int error;        /* error of the entry's own status lookup, 0 when valid */
    char *path;       /* full path of the entry (the walk's buffer) */
    int capacity;     /* size of that buffer */
    const char *name; /* last component */
    int dir_length;   /* length of the path of the directory holding the entry */
} fs__walk_entry;

/* Called for every entry with its FS_VISIT_* code; sets *which
 * (FS_WHICH_*), *action (FS_ACT_*) and *err. The result is not used. */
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

/* ---- Module ---- */

/* Initialises the module on the calling thread (counted: every call needs
 * a fs__term); the first call initialises the memory, time, text and error
 * modules and registers the error table. Returns FS_VERSION. */
FSP_API int fs__init(void);
/* Ends one fs__init; the last releases the forced directory modes and ends
 * the modules fs__init started. */
FSP_API void fs__term(void);
/* Tells that 64-bit file sizes are usable: always 1, *err 0. */
FSP_API int fs__check_huge_files(int *err);
/* 1 once the module is initialised on the thread (large files work), else 0. */
FSP_API int fs__support_huge_files(void);
/* 1 once the module is initialised on the thread (large directories work),
 * else 0. */
FSP_API int fs__support_huge_dirs(void);
/* Sets *supported to 1 for any handle (every open file takes 64-bit
 * offsets); returns 1, *err 0. */
FSP_API int fs__fsupports64(int handle, int *supported, int *err);

/* ---- Path rules (text only; no file is touched) ---- */

/* 1 when path is absolute under syntax (FS_SYNTAX_*): "/" first under
 * SLASH and NETWORK; "X:" and a separator, or two separators, under DRIVE
 * (at least three characters); either form under ANY. 0 otherwise, for a
 * null path and for another syntax. */
FSP_API int fs__abs_path(const char *path, int syntax);
/* Appends leaf to the path held in a buffer of size bytes, in place, with
 * one separator between them unless path is empty or ends in one (or, under
 * FS_SYNTAX_DRIVE, in ":"); the separator is the first one path uses, else
 * "/". A null path or an empty leaf changes nothing. Returns 1; 0 with
 * FS_ERR_BAD_NAMETYPE for a syntax outside 1 to 3, or FS_ERR_PATH_TOO_LONG
 * when the result does not fit (the buffer is then left as it was). */
FSP_API int fs__append_leaf_com(char *path, int size, const char *leaf, int syntax, int *err);
/* fs__append_leaf_com under FS_SYNTAX_DRIVE. */
FSP_API int fs__append_leaf(char *path, int size, const char *leaf, int *err);
/* Returns the rest of path after its first component and sets *length to
 * that component's length: a root counts one separator (two for a network
 * root), a drive belongs to the first component under FS_SYNTAX_DRIVE. The
 * separators after the component are skipped. A null path or a bad syntax
 * gives "" and 0. */
FSP_API const char *fs__next_leaf_com(const char *path, unsigned short *length, int syntax);
/* Splits path into its directory part (*dir_length characters, without the
 * separators that end it; a root keeps its separator) and its last component,
 * copied into leaf (leaf_size bytes); trailing separators are ignored. A path
 * of separators only gives the primary separator as leaf. Returns 1; 0 with
 * FS_ERR_LEAF_TOO_LONG when the leaf does not fit (*dir_length still set). A
 * bad syntax gives an empty leaf and the whole length. */
FSP_API int fs__strip_leaf_com(const char *path, int *dir_length, char *leaf, int leaf_size,
                               int syntax, int *err);
/* fs__strip_leaf_com under FS_SYNTAX_DRIVE. */
FSP_API int fs__strip_leaf(const char *path, int *dir_length, char *leaf, int leaf_size, int *err);
/* Cleans path in place and returns it: runs of separators become one (the
 * first separator path uses), a leading pair stays a pair under NETWORK and
 * DRIVE, trailing separators go except a drive's root. Null, empty, bad
 * syntax and paths without a separator come back unchanged. */
FSP_API char *fs__trim_com(char *path, int syntax);
/* fs__trim_com under FS_SYNTAX_DRIVE. */
FSP_API char *fs__trim(char *path);
/* 1 when path is root or lies below it as whole components (case matters);
 * an empty root holds everything, an empty path nothing; 0 for a bad
 * syntax. */
FSP_API int fs__root_name_eq_com(const char *root, const char *path, int syntax);

/* ---- Handle I/O with 64-bit offsets ---- */

/* Opens path with flags: an FS_O_ access value, FS_O_CREATE, FS_O_TRUNCATE,
 * FS_O_EXCLUSIVE (create and exclusive: a new file only) and a sharing bit
 * (FS_O_SHARE_READ, FS_O_SHARE_WRITER; neither: others may read and write).
 * mode (less the creation mask) is used when the file is created. A refused
 * share never truncates. Sets *handle and returns 1; 0 with *handle
 * FS_INVALID_HANDLE and *err FS_ERR_BAD_ARG (access 3 or a null path),
 * FS_ERR_PATH_TOO_LONG (over 259 characters, as given or once mapped), or a
 * system error (ER_SYSTEM_BASE + errno; EBUSY for a sharing conflict). */
FSP_API int fs__open64(const char *path, int flags, int mode, int *handle, int *err);
/* Closes a handle of fs__open64, ending its share. 0 with a system error. */
FSP_API int fs__close64(int handle, int *err);
/* Moves the file position by the signed 64-bit offset (low and high halves)
 * from whence (FS_SEEK_*); the new position goes to position[0] (low) and
 * position[1] (high). 0 with FS_ERR_BAD_ARG for another whence, or a system
 * error. */
FSP_API int fs__lseek64(int handle, uint32_t offset_low, int32_t offset_high, int whence,
                        uint32_t position[2], int *err);
/* Reads up to n bytes; *count is what was read (0 at the end of the file).
 * 0 with a system error. */
FSP_API int fs__read64(int handle, void *buffer, uint32_t n, uint32_t *count, int *err);
/* Writes up to n bytes; *count is what was written (a short count is not
 * an error here). 0 with a system error. */
FSP_API int fs__write64(int handle, const void *buffer, uint32_t n, uint32_t *count, int *err);
/* Moves to the 64-bit length and makes it the end of the file. 0 with a
 * system error. */
FSP_API int fs__ftruncate64(int handle, uint32_t length_low, uint32_t length_high, int *err);
/* Clears *record and fills size and mode of an open handle: FS_MODE_REGULAR,
 * FS_MODE_CHAR or FS_MODE_PIPE, with the owner's read and write bits for
 * everybody; owner ids and times as well. 0 with FS_ERR_FILE_TYPE for any
 * other kind, or a system error. */
FSP_API int fs__fstat64(int handle, fs__stat_record *record, int *err);
/* Fills *record for path, following a symbolic link. 0 with errno. */
FSP_API int fs__stat64(const char *path, fs__stat_record *record, int *err);
/* Fills *record for path itself: a symbolic link is not followed. 0 with
 * errno. */
FSP_API int fs__lstat64(const char *path, fs__stat_record *record, int *err);
/* Opens a buffered stream on the mapped path (cs__fopen); null on failure. */
FSP_API FILE *fs__fopen64(const char *path, const char *mode);
/* Repositions a stream to the signed 64-bit offset from whence (FS_SEEK_*)
 * after flushing it. 0, or -1 (errno EINVAL for another whence or a null
 * stream). */
FSP_API int fs__fseek64(FILE *stream, uint32_t offset_low, int32_t offset_high, int whence);
/* The stream's 64-bit position, buffered data counted, or -1 (errno). */
FSP_API int64_t fs__ftell64(FILE *stream);
/* Fills size, mode and the two times of *record for an open stream (other
 * fields stay as they were). 0, or -1 (errno). */
FSP_API int fs__sstat64(FILE *stream, fs__stat_record *record);
/* Deletes a file (cs__unlink). 0 with errno. */
FSP_API int fs__unlink(const char *path, int *err);

/* ---- Locks, mask, working directory, sockets, attributes ---- */

/* Moves the descriptor's position to offset and takes (FS_LOCK_EXCLUSIVE,
 * FS_LOCK_EXCLUSIVE_NOWAIT) or releases (FS_LOCK_RELEASE) the lock on length
 * bytes from there. Locks belong to the open file, exclude other processes
 * and are never waited for. 0 with FS_ERR_BAD_LOCK_OP for another operation
 * or an exclusive lock on a descriptor not open for writing, EACCES when
 * another process holds part of the range, FS_ERR_NO_LOCKS when the file
 * system has no locks, or errno. */
FSP_API int fs__rec_lock(int descriptor, int operation, int32_t offset, int32_t length, int *err);
/* The process file-creation mask, read without changing it. */
FSP_API int fs__get_umask(void);
/* Sets the process file-creation mask; returns the previous one. */
FSP_API int fs__set_umask(int mask);
/* Writes the working directory (in the caller's form) into buffer and
 * returns it; null with FS_ERR_BAD_ARG for a size of 0 or less,
 * FS_ERR_PATH_TOO_LONG when it does not fit (the buffer is left alone), or a
 * system error. */
FSP_API char *fs__getwd(char *buffer, int size, int *err);
/* Makes a socket non-blocking (FS_NONBLOCKING) or blocking (any other mode).
 * 0 with a system error. */
FSP_API int fs__set_blocking_io(int socket, int mode, int *err);
/* Copies attributes of *status to path as what asks: FS_ATTR_TIMES,
 * FS_ATTR_MODE_ALL, FS_ATTR_MODE_LOW or FS_ATTR_MODE_HIGH; other bits do
 * nothing. 0 with errno. */
FSP_API int fs__set_attributes(const char *path, const struct stat *status, int what, int *err);
/* Decides whether user uid of group gid may access (FS_ACCESS_* bits) the
 * file of *status: -1 yes (always for uid 0); for the owner, the mode that
 * would give access; -2 for anybody else. */
FSP_API int fs__permission(int access, const struct stat *status, int uid, int gid);
/* The kind of a file for verbose lines, six characters wide: "(file)",
 * "(dir) ", "(char)" or "(?)   ". */
FSP_API const char *fs__object_type_str(const struct stat *status);
/* 1 when the list options ask for a verbose line about the file of *status:
 * FS_LIST_FILES or FS_LIST_DIRS for FS_LIST_ACTION_CHANGE,
 * FS_LIST_OTHER_FILES or FS_LIST_OTHER_DIRS for any other action. */
FSP_API int fs__check_list_option(const struct stat *status, int action, int options);

/* ---- Directories ---- */

/* Calls routine for every entry of directory in the system's order, the two
 * dot entries included, with names in the caller's form. Stops when routine
 * leaves *err non-zero (that is the result). 0 with a system error when the
 * directory cannot be listed. */
FSP_API int fs__enumdir(const char *directory, fs__enum_fn routine, void *arg, int *err);
/* Walks the tree at path depth first, calling visit for every entry (codes
 * FS_VISIT_*) with the parallel tree's entry under FS_WALK_PARALLEL. A start
 * that is a symbolic link is walked as what it leads to; links inside the
 * tree are entries of their own, never walked into. A directory that cannot
 * be listed is visited before and after its contents, and has none. path and parallel_path are the
 * caller's (capacity bytes); the walk works on copies. On a stop *which and *err come from the
 * visit routine and failed_path (FS_PATH_MAX bytes, may be null) gets the path at fault; a start
 * that cannot be examined is reported the same way with FS_WHICH_FIRST (and to error_routine with
 * FS_VISIT_TOP_FAILED), a missing parallel start under FS_WALK_NEED_PTOP with FS_WHICH_SECOND. 0
 * with FS_ERR_PATH_TOO_LONG for a path over 259 characters. Returns *err == 0.
 * A copy the visit routine makes of the entry's path to the parallel entry's path
 * (fs__copy_file64) finds the entry in the directory the walk holds (below the administrative
 * directory: by its path), and the parallel entry in its directory as that was at the first
 * such copy since the last visit of anything but a file. */
FSP_API int fs__walk(char *path, int capacity, char *parallel_path, int parallel_capacity,
                     int flags, void *arg, fs__visit_fn visit, fs__walk_error_fn error_routine,
                     char *failed_path, int *which, int *err);
/* Deletes path and everything below it without following any symbolic link
 * (a link given as path is removed itself), printing a line for each removal
 * that list_options asks for (FS_LIST_FILES, FS_LIST_DIRS). An entry that
 * cannot be removed goes to error_routine (which may stop the deletion) and
 * the walk goes on; the first such errno is the result. 0 with
 * FS_ERR_PATH_TOO_LONG for a path over 259 characters. */
FSP_API int fs__delete_tree(const char *path, int walk_flags, int list_options,
                            fs__walk_error_fn error_routine, int *err);
/* Copies the regular file source to destination. options: FS_COPY_REPLACE
 * (an existing regular destination is replaced; a symbolic link there is
 * never replaced nor written through), FS_COPY_SOURCE_MODE (a created
 * destination gets the source's permissions, else 0777 less the creation
 * mask), FS_LIST_FILES (a verbose line), FS_COPY_IGNORED. name (name_size
 * bytes, may be null) gets the destination on success, the file at fault on
 * failure. 0 with *which FS_WHICH_FIRST (source) or FS_WHICH_SECOND
 * (destination) and *err: errno for a failed status lookup, EISDIR, EEXIST (a
 * destination without FS_COPY_REPLACE, or not a regular file), EINVAL (a file
 * onto itself), FS_ERR_PATH_TOO_LONG (a path over 259 characters, as given or
 * once mapped, or name too small), FS_ERR_SHORT_WRITE or a system error. No
 * partial destination stays. */
FSP_API int fs__copy_file64(const char *source, const char *destination, int options, char *name,
                            int name_size, int *which, int *err);
/* Moves path to a name not in use, never replacing anything: new_name (or
 * path itself when new_name is null or empty), with ".YYMMDD" under
 * FS_RENAME_DATED, then ".1" to ".999" under FS_RENAME_NUMBERED (only
 * numbered names under FS_RENAME_NUMBER_FROM_ONE). FS_LIST_FILES and
 * FS_LIST_DIRS print a line. name (may be null) gets the name used, or the
 * name at fault. 0 with *which FS_WHICH_FIRST (path: ENOENT, EINVAL),
 * FS_WHICH_SECOND (the new name: EEXIST when none is free, EXDEV, ENOSPC,
 * EROFS, ENAMETOOLONG, FS_ERR_PATH_TOO_LONG also for a small name buffer) or
 * FS_WHICH_NONE (another errno). */
FSP_API int fs__rename(const char *path, const char *new_name, int options, char *name,
                       int name_size, int *which, int *err);
/* Makes sure the directories of path exist, creating the missing ones with
 * mode (a forced mode of fs__force_vfy_dirs_mode wins; a negative mode
 * creates nothing); with is_directory 1 path itself must end up a directory,
 * with 0 only the directories above it are made. 0 with *failed_length the
 * length of the part of path that failed and *err ENOTDIR, ENOENT, a forced
 * error, FS_ERR_PATH_TOO_LONG, or errno. */
FSP_API int fs__vfy_dirs(const char *path, int is_directory, int mode, int *failed_length,
                         int *err);
/* Makes fs__vfy_dirs create directory with mode on this thread, or, with mode
 * -1, never create it and fail with error (ENOENT when 0). A second call for
 * the same directory replaces the first. 0 with EINVAL before fs__init, or
 * ENOMEM. */
FSP_API int fs__force_vfy_dirs_mode(const char *directory, int mode, int error, int *err);
/* Block size and free and available blocks of the volume holding path (the
 * nearest existing part of it; the working directory's for null or ""). 0
 * with a system error. */
FSP_API int fs__free_space(const char *path, int *block_size, uint64_t *free_blocks,
                           uint64_t *avail_blocks, int *err);
/* Total, used and free bytes of the volume holding path (as fs__free_space).
 * 0 with a system error. */
FSP_API int fs__stat(const char *path, uint64_t *total, uint64_t *used, uint64_t *free_bytes,
                     int *err);
/* The mounted volumes with their usage, *count of them; null when none.
 * Release with fs__ls_free. */
FSP_API fs__volume *fs__list(int *count);
/* Releases a list of fs__list and clears *list. */
FSP_API void fs__ls_free(fs__volume **list);
/* Finds name in directory (made a full path first) and stores the full path
 * (empty when over 255 characters) and its length in *result; returns the
 * length, or 0 with FS_ERR_NOT_FOUND. */
FSP_API int fs__readdirent(const char *directory, const char *name, fs__dirent_result *result,
                           int *err);
/* Does nothing on this platform; takes any arguments and returns 1. */
#ifdef __cplusplus
FSP_API int fs__cleanup_dir(...);
#else
FSP_API int fs__cleanup_dir();
#endif

FSP_END_DECLS

#endif
