/*
 * trvdisam: indexed sequential tables with the classic ISAM call interface.
 *
 * A table is a pair of files: "<name>.dat" holds the records in fixed slots
 * (the record followed by one status byte, a line feed for a live record and
 * a zero byte for a deleted one; slot n holds record number n, from 1) and
 * "<name>.idx" holds the table's description and its indexes. The data file
 * is the truth: the indexes can always be rebuilt from it.
 *
 * Calls return 0 (isopen/isbuild: a file descriptor of 0 or more) on success
 * and -1 on failure with the reason in iserrno: one of the numbers below, or
 * a C library errno value (2 for a table that does not exist, 17 for one that
 * already exists). iserrno, isrecnum and isreclen are per thread; the calls
 * may be made from several threads.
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
#define STRINGTYPE                                                                                 \
    7 /* NUL-terminated text within the part; the bytes after the NUL don't count                  \
       */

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
#define ISMANULOCK 0x400 /* records are locked only by reads with ISLOCK */
#define ISEXCLLOCK 0x800 /* no other open of the table while this one lasts */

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
#define ETOOMANYUSERS 329
#define ECANTREOPEN 340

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

extern ISAM_API ISAM_THREAD int iserrno;   /* reason of the last failure, 0 after a success */
extern ISAM_API ISAM_THREAD long isrecnum; /* record number of the last record read or written */
extern ISAM_API ISAM_THREAD int isreclen;  /* record length of the last table opened or built */

/* Opening and closing. */
ISAM_API int isopen(const char *name, int mode);
/* isbuild needs a mode that writes (ISOUTPUT or ISINOUT). */
ISAM_API int isbuild(const char *name, int reclen, const struct keydesc *key, int mode);
ISAM_API int isclose(int fd);
ISAM_API int iserase(const char *name);

/* Indexes: isaddindex appends one; isindexinfo fills a struct dictinfo for
 * number 0 and the key description of index number (from 1) otherwise. */
ISAM_API int isaddindex(int fd, const struct keydesc *key);
ISAM_API int isindexinfo(int fd, void *buffer, int number);

/* Positioning and reading. isstart chooses the index (the one whose parts
 * match key) and the key length that ISEQUAL/ISGREAT/ISGTEQ compare (0 = the
 * whole key); it finds a record but does not read it: the next ISNEXT, ISPREV
 * or ISCURR read returns the record found. ISCURR as a start mode keeps the
 * current record and only changes the index. isgoto makes a record current
 * by its number. */
ISAM_API int isstart(int fd, const struct keydesc *key, int length, const char *record, int mode);
ISAM_API int isread(int fd, char *record, int mode);
ISAM_API int isgoto(int fd, long recnum);

/* Writing. iswrite adds a record and leaves the current record as it was;
 * iswrcurr adds one and makes it current. isrewcurr and isdelcurr act on the
 * current record; a record locked by another open of the table is refused
 * with ELOCKED. */
ISAM_API int iswrite(int fd, const char *record);
ISAM_API int iswrcurr(int fd, const char *record);
ISAM_API int isrewcurr(int fd, const char *record);
ISAM_API int isdelcurr(int fd);

/* Record locks taken by reads with ISLOCK last until isrelease or isclose. */
ISAM_API int isrelease(int fd);

/* The table's unique-id counter: isuniqueid returns the next value and
 * advances the counter (a new table starts at 1); issetunique sets the value
 * the next isuniqueid returns. */
ISAM_API int isuniqueid(int fd, long *uniqueid);
ISAM_API int issetunique(int fd, long uniqueid);

/* Copies the state of an open file. */
ISAM_API int isfdmap(int fd, struct isfdstate *state);

#ifdef __cplusplus
}
#endif

#endif
