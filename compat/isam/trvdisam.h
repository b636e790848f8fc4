/*
 * trvdisam: indexed sequential tables with the classic ISAM call interface.
 *
 * A table is a pair of files: "<name>.dat" holds the table's description
 * and the records in fixed slots (slot n holds record number n, from 1), and
 * "<name>.idx" holds the indexes. The data file is the truth: the index file
 * is rebuilt from it whenever it is missing or cannot be trusted (README.md
 * describes both files).
 *
 * Calls return 0 (isopen/isbuild: a file descriptor of 0 or more) on success
 * and -1 on failure with the reason in iserrno: one of the numbers below, or
 * a C library errno value (ENOENT for a table that does not exist, EEXIST
 * for one that already exists). iserrno, isrecnum and isreclen are per
 * thread; the calls may be made from several threads. An open keeps the
 * table's lock from one call to its next while no other open asks for it;
 * a thread of the library's own lets such a lock go within a millisecond
 * of another open asking for it, and after a while without calls.
 */
#ifndef KD_COMPAT_ISAM_TRVDISAM_H
#define KD_COMPAT_ISAM_TRVDISAM_H

#include <stdint.h>

#define ISAM_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define ISAM_THREAD thread_local
extern "C" {
#else
#define ISAM_THREAD _Thread_local
#endif

/* Limits. */
#define NPARTS 8       /* parts of one key */
#define NKEYS 16       /* indexes of one table */
#define MAXKEYSIZE 120 /* bytes of one key (the sum of its parts' lengths) */
#define MAXRECLEN 32511

/* Key part types. LONGTYPE and INTTYPE are big-endian in the record,
 * MLONGTYPE and MINTTYPE in the machine's order. */
#define CHARTYPE 0  /* raw bytes, compared as unsigned bytes */
#define INTTYPE 1   /* signed 16-bit integer, 2 bytes */
#define LONGTYPE 2  /* signed 32-bit integer, 4 bytes */
#define MINTTYPE 5  /* signed 16-bit integer, 2 bytes */
#define MLONGTYPE 6 /* signed 32-bit integer, 4 bytes */
/* NUL-terminated text within the part; the bytes after the NUL don't count. */
#define STRINGTYPE 7

/* Key flags. The compression bits are kept with the key and reported back;
 * they change nothing in how the key is stored. */
#define ISNODUPS 0x0
#define ISDUPS 0x1
#define DCOMPRESS 0x2
#define LCOMPRESS 0x4
#define TCOMPRESS 0x8
#define COMPRESS 0xe

/* Open modes: one access mode plus lock bits. */
#define ISINPUT 0x0
#define ISOUTPUT 0x1
#define ISINOUT 0x2
#define ISACCESSMASK 0x3 /* the bits of a mode that hold its access mode */
#define ISMANULOCK 0x400 /* records are locked only by reads with ISLOCK */
#define ISEXCLLOCK 0x800 /* no other open of the table while this one lasts */
#define ISRDONLY 0x1000  /* with ISINPUT: both files opened read-only, nothing written */

/* Read and start modes. */
#define ISFIRST 0
#define ISLAST 1
#define ISNEXT 2
#define ISPREV 3
#define ISCURR 4
#define ISEQUAL 5
#define ISGREAT 6
#define ISGTEQ 7
#define ISLOCK 0x100 /* added to a read mode: lock the record read */

/* Error numbers. */
#define EDUPL 300    /* duplicate record */
#define ENOTOPEN 301 /* file not open (or not open for this kind of call) */
#define EBADARG 302  /* invalid argument */
#define EBADKEY 303  /* invalid key description */
#define ETOOMANY 304 /* out of file descriptors */
#define EBADFILE 305 /* invalid file format */
#define ENOTEXCL 306 /* exclusive lock required */
#define ELOCKED 307  /* record locked by another */
#define EKEXISTS 308 /* key (index) already exists */
#define EPRIMKEY 309 /* primary key may not be used */
#define EENDFILE 310 /* beginning or end of file */
#define ENOREC 311   /* no record found */
#define ENOCURR 312  /* no current record */
#define EFLOCKED 313 /* file locked by another */
#define EFNAME 314   /* file name too long */
#define ENOLOK 315   /* cannot create lock file */
#define EBADMEM 316  /* memory allocation failed */
#define EBADCOLL 317 /* bad collating sequence */
#define EDAMAGED 318   /* the table is damaged and cannot be repaired by this open */
#define ESHORTDATA 319 /* the data file is shorter than the index says: records are lost */
#define ETOOMANYUSERS 329 /* too many users of the file */
#define ECANTREOPEN 340   /* cannot reopen a file (never given by this library) */

struct keypart {
    int16_t kp_start; /* offset in the record */
    int16_t kp_leng;  /* length in bytes */
    int16_t kp_type;  /* key part type */
};

struct keydesc {
    int16_t k_flags;  /* ISDUPS and compression bits */
    int16_t k_nparts; /* parts in use, 1 to NPARTS */
    struct keypart k_part[NPARTS];
    int16_t k_len;      /* filled in by the library: the sum of the part lengths */
    int32_t k_rootnode; /* filled in by the library: the index's position, from 1 */
};

/* What isindexinfo gives for number 0. */
struct dictinfo {
    int16_t di_nkeys;    /* indexes of the table */
    int16_t di_recsize;  /* record length */
    int16_t di_idxsize;  /* length of the longest key */
    int32_t di_nrecords; /* live records */
};

/* An open file's state, as isfdmap copies it. */
struct isfdstate {
    int fs_reclen;   /* record length */
    int fs_nkeys;    /* indexes of the table */
    int fs_curindex; /* index the file reads by, from 1 (1 = primary) */
    int fs_keylen;   /* key length of the last isstart, 0 = whole key */
    long fs_currec;  /* current record number, 0 = no current record */
};

/* The reason of the calling thread's last failure, 0 after a success. */
extern ISAM_API ISAM_THREAD int iserrno;
/* The record number of the calling thread's last record read or written. */
extern ISAM_API ISAM_THREAD long isrecnum;
/* The record length of the calling thread's last table opened or built (and
 * of the last record read). */
extern ISAM_API ISAM_THREAD int isreclen;

/* Opens the table name ("<name>.dat" and "<name>.idx").
 *   mode  ISINPUT, ISOUTPUT or ISINOUT, plus ISMANULOCK or ISEXCLLOCK
 * An open that finds no other open of the table uses the index file only if
 * it is exactly as the last close left it, and otherwise rebuilds it from the
 * data file first.
 * With ISRDONLY (and ISINPUT) both files are opened read-only and nothing
 * is written to them, at the close either: an index that would need a
 * rebuild fails the open.
 * Returns a file descriptor (0 or more), or -1 with iserrno set: ENOENT (the
 * table does not exist), EBADARG (a bad name or mode), EFNAME, EFLOCKED (an
 * exclusive open holds the table, or this one is exclusive and another open
 * exists), EBADFILE (not a table of this library, or its description is
 * unreadable), ESHORTDATA (the data file is shorter than the index says:
 * see isrepair), EDAMAGED (the index file must be rebuilt and this open
 * cannot: the data file is read-only, the open is ISRDONLY, or another open uses the damaged
 * file), ETOOMANY, or an errno. Every other call may fail with ESHORTDATA or
 * EDAMAGED too. */
ISAM_API int isopen(const char *name, int mode);

/* Builds a new table and opens it.
 *   reclen  the record length, 1 to MAXRECLEN
 *   key     the primary index; an index with no parts is not allowed
 *   mode    as for isopen, with an access mode that writes (ISOUTPUT or
 *           ISINOUT)
 * The unique-id counter of a new table starts at 1. Returns a file
 * descriptor, or -1 with iserrno set: EEXIST (the table exists), EBADARG,
 * EBADKEY, EFNAME, or an errno. */
ISAM_API int isbuild(const char *name, int reclen, const struct keydesc *key, int mode);

/* Builds a new table and opens it as isbuild does, with the unique-id
 * counter starting at uniqueid: no open of the table, however soon, sees
 * another first value. Returns and fails as isbuild. */
ISAM_API int isbuildid(const char *name, int reclen, const struct keydesc *key, int mode,
                       long uniqueid);

/* Closes fd, releasing its record locks, after the data reached the disk.
 * The last close of a table records the digest of its index file.
 * Returns 0, or -1 with iserrno set: ENOTOPEN, or an errno of the sync (the
 * descriptor is closed all the same). */
ISAM_API int isclose(int fd);

/* Removes the files of the table name, the data file first. Returns 0, or
 * -1 with iserrno set: ENOENT when neither file existed, or an errno. */
ISAM_API int iserase(const char *name);

/* Builds the indexes of the table name again from its data file, which
 * keeps the records, the order in which they were added and the table's
 * description (record length, indexes, unique-id counter). Opens do this by
 * themselves when they find the index file missing or damaged; a data file
 * shorter than its index says (ESHORTDATA) is repaired only by this call,
 * which keeps the whole records that are left. The table must not be open
 * anywhere. Returns 0, or -1 with iserrno set: ENOENT, EFLOCKED (the table
 * is open), EBADFILE (the data file's description is unreadable), or an
 * errno. */
ISAM_API int isrepair(const char *name);

/* Adds an index to the table of fd (open for writing) over its records.
 * Returns 0, or -1 with iserrno set: ENOTOPEN, EBADARG, EBADKEY (an invalid
 * key, or NKEYS indexes already), EKEXISTS (an index with the same parts
 * exists), EDUPL (a unique index over duplicate values; nothing is added). */
ISAM_API int isaddindex(int fd, const struct keydesc *key);

/* Describes the table of fd: for number 0, fills the struct dictinfo at
 * buffer; for number n from 1, copies index n's struct keydesc to buffer.
 * Returns 0, or -1 with iserrno set: ENOTOPEN, EBADARG (no buffer, or no
 * index n). */
ISAM_API int isindexinfo(int fd, void *buffer, int number);

/* Chooses the index fd reads by (the one whose parts match key) and finds a
 * record in it without reading it: the next ISNEXT, ISPREV or ISCURR read
 * returns the record found.
 *   length  the key bytes that ISEQUAL, ISGREAT and ISGTEQ compare, 0 for
 *           the whole key
 *   record  holds the key values for ISEQUAL, ISGREAT and ISGTEQ
 *   mode    ISFIRST, ISLAST, ISEQUAL, ISGREAT, ISGTEQ, or ISCURR (keep the
 *           current record, change the index only)
 * Returns 0, or -1 with iserrno set: ENOTOPEN, EBADARG, EBADKEY (no index
 * with these parts), ENOREC or EENDFILE (nothing found: no record is then
 * current), ENOCURR (ISCURR without a current record). */
ISAM_API int isstart(int fd, const struct keydesc *key, int length, const char *record, int mode);

/* Reads a record into record, and makes it current.
 *   mode  ISFIRST, ISLAST, ISNEXT, ISPREV, ISCURR, ISEQUAL, ISGREAT or ISGTEQ
 *         in the index of the last isstart (the primary index at first),
 *         plus ISLOCK to lock the record (ISMANULOCK)
 * Returns 0, or -1 with iserrno set: ENOTOPEN, EBADARG, ENOREC, EENDFILE,
 * ENOCURR, ELOCKED (another open holds the record's lock: the position moves
 * onto it all the same, so that a scan can go on past it). */
ISAM_API int isread(int fd, char *record, int mode);

/* Makes record number recnum current, in the index fd reads by. Returns 0,
 * or -1 with iserrno set: ENOTOPEN, ENOREC (no live record recnum). */
ISAM_API int isgoto(int fd, long recnum);

/* Adds record; the current record stays as it was. isrecnum is set to the
 * new record's number. Returns 0, or -1 with iserrno set: ENOTOPEN, EBADARG,
 * EDUPL (a unique index holds one of its keys). */
ISAM_API int iswrite(int fd, const char *record);

/* Adds record as iswrite does and makes it current. */
ISAM_API int iswrcurr(int fd, const char *record);

/* Rewrites the current record with record. Returns 0, or -1 with iserrno
 * set: ENOTOPEN, EBADARG, ENOCURR, EDUPL, ELOCKED (another open holds the
 * record's lock). */
ISAM_API int isrewcurr(int fd, const char *record);

/* Deletes the current record; the position stays where it was, so that a
 * scan goes on. Returns 0, or -1 with iserrno set: ENOTOPEN, ENOCURR,
 * ELOCKED. */
ISAM_API int isdelcurr(int fd);

/* Releases the record locks that reads with ISLOCK took through fd (isclose
 * releases them too). Returns 0, or -1 with iserrno ENOTOPEN. */
ISAM_API int isrelease(int fd);

/* Stores the table's next unique id in *uniqueid and advances the counter
 * (a new table starts at 1). Returns 0, or -1 with iserrno set: ENOTOPEN
 * (not open for writing), EBADARG. */
ISAM_API int isuniqueid(int fd, long *uniqueid);

/* Sets the value the next isuniqueid gives. Returns 0, or -1 with iserrno
 * ENOTOPEN (not open for writing). */
ISAM_API int issetunique(int fd, long uniqueid);

/* Begins a transaction on fd (open for writing): the changes of the calls
 * on fd that follow reach the index file together, at iscommit, rather than
 * one commit a call, which spares most of the index file's writes when many
 * records are added. Until then the open holds the table's lock: every other
 * open of the table waits for the commit (one of this process fails with
 * EFLOCKED instead of waiting for itself). A call that fails within a
 * transaction changes nothing, as outside one; a change in place (a rewrite,
 * a delete, a record that takes a deleted slot) still commits what came
 * before it and itself, so that a crash can undo it and nothing later does.
 * A call that fails for a fault of the index file rather than of its record
 * (any reason but EDUPL, ELOCKED, ENOCURR) ends the transaction as a crash
 * would, and iscommit then fails with EBADARG. A crash before the commit never
 * leaves a damaged table: the next call repairs it as after any crash of a
 * writer, and the added records it has not indexed either come back whole
 * or are gone. isaddindex is refused within a transaction (EBADARG).
 * Returns 0, or -1 with iserrno set: ENOTOPEN (not open for writing),
 * EBADARG (a transaction is already open on fd), or an error of any call. */
ISAM_API int isbegin(int fd);

/* Ends the transaction of fd, writing its changes to the index file (isclose
 * does the same for a transaction left open). Returns 0, or -1 with iserrno
 * set: ENOTOPEN, EBADARG (no transaction is open on fd), or an errno or
 * EDAMAGED of the write; the transaction is over either way, and what it
 * could not write is repaired from the data file by the next call. */
ISAM_API int iscommit(int fd);

/* Copies the state of the open file fd into *state. Returns 0, or -1 with
 * iserrno set: ENOTOPEN, EBADARG. */
ISAM_API int isfdmap(int fd, struct isfdstate *state);

/* Reads the record length that the table name's data file describes (the
 * whole description copy with the higher sequence number) into *reclen,
 * without opening the table or its index: for readers of the data file
 * alone. Returns 0, or -1 with iserrno set: EBADARG, EFNAME, EBADFILE (no
 * copy is whole), or an errno of the open or read. */
ISAM_API int isdatareclen(const char *name, int *reclen);

#ifdef __cplusplus
}
#endif

#endif
