/* kdtool (cvt__): Volumes, their backup sections and pieces. */
#ifndef KD_PROGRAMS_KDTOOL_VOLUMES_KDTOOL_VOLUMES_H
#define KD_PROGRAMS_KDTOOL_VOLUMES_KDTOOL_VOLUMES_H

#include "programs/kdtool/shell/kdtool_common.h"

KDTOOL_BEGIN_DECLS

/* ---- Volumes, backup sections and pieces ---- */

/* Volume set choices of cvt__select_volumes (CVT_VS_*). */
#define CVT_VS_UNIQUE 0x1    /* refuse a vol-spec that matches more than one entry */
#define CVT_VS_SINGLES 0x2   /* keep volume sets apart: every match is one volume */
#define CVT_VS_AS_SETS 0x4   /* offer a whole volume set as one entry */
#define CVT_VS_ASK 0x8       /* always list and ask, even for a single match */
#define CVT_VS_ALL 0x10      /* apply to every match without listing or asking */
#define CVT_VS_GO_ON 0x20    /* go on after a failed operation */
/* --vsopt values. */
#define CVT_VSOPT_NONE 0
#define CVT_VSOPT_IGNORE 1
#define CVT_VSOPT_PROMPT 2
#define CVT_VSOPT_ALL 3
/* --attribute bits. */
#define CVT_VATTR_OPEN 0x1
#define CVT_VATTR_CLOSED 0x2
#define CVT_VATTR_EXPIRED 0x4
#define CVT_VATTR_UNEXPIRED 0x8
#define CVT_VATTR_RECYCLABLE 0x10
/* The time that --expiresat never stores, and the first time that means
 * never. */
#define CVT_TIME_NEVER_SET 2147397247
#define CVT_TIME_NEVER 2147310847

/* The volume option record of lsvol, chvol, recallvol and releasevol (all
 * zero before cvt__parse_volume_options). */
typedef struct cvt_volume_options {
    int long_count;
    unsigned char short_form, all, relation, novid, nobarcode, members, duplicates;
    unsigned char noheader, contents;
    unsigned char immediate, relocate, force, nomovement, notintransit;
    unsigned char catalog_mark, library_mark;
    unsigned attributes; /* CVT_VATTR_* */
    struct tx_text_list *vids, *vsets, *dsets, *barcodes, *families, *locations, *piecenames;
    struct cvu_num_list *oids;
    int rotation_count;
    uu_uuid rotation; /* nil: none (an empty value removes the policy) */
    int tolocation_count;
    uu_uuid tolocation; /* nil: none */
    unsigned char tolocation_active;
    int duppolicy_count;
    uu_uuid duppolicy;
    char dup_kind; /* 'C' content managed, 'T' time managed, 0 none */
    unsigned char missing; /* CVT_YES, CVT_NO, 0 */
    unsigned char expires_given, retain_given, vsopt;
    int32_t expires_at;
    int retain_count, retain_unit;
} cvt_volume_options;

extern const struct go__option cvt__lsvol_options[];
extern const struct go__option cvt__chvol_options[];
extern const struct go__option cvt__recallvol_options[];
extern const struct go__option cvt__releasevol_options[];

/* Parses argv (the command name first) with table into o: 1, or 0 after
 * the message (o freed). */
KDTOOL_API int cvt__parse_volume_options(int argc, char **argv, int flags,
                                         const struct go__option *table, cvt_volume_options *o);
KDTOOL_API void cvt__free_volume_options(cvt_volume_options *o);

/* A per-volume operation of cvt__select_volumes: the volumes connection,
 * the caller's context and a copy of the volume record (QDB_VOLUME_LEN
 * bytes, host order); 1 done, 0 failed. */
typedef int (*cvt_volume_op)(qdb_rhandle *db, void *context, unsigned char *volume, int *err);
/* The vol-spec selection: each volume id, then each barcode, is matched
 * against the volumes table, volume sets expanded (CVT_VS_*), the user asked
 * where the flags and the matches say so, and op run on each chosen volume.
 * 1 when all went well; 0 with *err (QDB_ERR_NOT_FOUND, CVT_ERR_USER_QUIT,
 * CVT_ERR_DUPLICATES, the operation's or the catalog's). */
KDTOOL_API int cvt__select_volumes(int flags, const struct tx_text_list *vids,
                                   const struct tx_text_list *barcodes, cvt_volume_op op,
                                   void *context, int *err);

/* The handlers. */
KDTOOL_API int cvt__lsvol(int argc, char **argv);
KDTOOL_API int cvt__chvol(int argc, char **argv);
KDTOOL_API int cvt__releasevol(int argc, char **argv);
KDTOOL_API int cvt__recallvol(int argc, char **argv);
/* dupvol: a duplication job; its data's flags. */
#define CVT_DUP_ON_DEMAND 0x1 /* asked for by hand */
#define CVT_DUP_MIGRATE 0x2   /* the copy replaces the volume */
KDTOOL_API int cvt__dupvol(int argc, char **argv);
KDTOOL_API int cvt__rmvol(int argc, char **argv);
KDTOOL_API int cvt__lssection(int argc, char **argv);
KDTOOL_API int cvt__rmsection(int argc, char **argv);
KDTOOL_API int cvt__lspiece(int argc, char **argv);
KDTOOL_API int cvt__rmpiece(int argc, char **argv);
/* vault: a vaulting scan job; CVT_JOB_AT_TIME marks one that starts at the
 * time --at gave. */
#define CVT_JOB_AT_TIME 0x10000
KDTOOL_API int cvt__vault(int argc, char **argv);

/* The vol-spec's choices (cvt__find_volume_choices): copies of volume
 * records (QDB_VOLUME_LEN bytes, host order) in match order, each with its
 * marker (CVT_CHOICE_*) and the entry number cvt__choose_volumes shows. */
#define CVT_CHOICE_SINGLE 0     /* a volume on its own */
#define CVT_CHOICE_SET_FIRST 1  /* the first volume of a set offered as one entry */
#define CVT_CHOICE_SET_MEMBER 2 /* a further member of such a set */
typedef struct cvt_volume_choice {
    unsigned char *record;
    int marker;
    int number;
} cvt_volume_choice;
typedef struct cvt_volume_choices {
    cvt_volume_choice *entries;
    int count;
} cvt_volume_choices;
/* Every volume whose volume id (item QDB_ITEM_VOLUME_ID) or barcode
 * (QDB_ITEM_VOLUME_TAG) is text, sets expanded as flags (CVT_VS_*) say, into
 * *out (empty first; free with cvt__free_volume_choices). 1, or 0 after the
 * message with *err (QDB_ERR_NOT_FOUND for no match, CVT_ERR_NO_MEMORY, the
 * catalog's). */
KDTOOL_API int cvt__find_volume_choices(qdb_rhandle *db, int flags, int item, const char *text,
                                        cvt_volume_choices *out, int *err);
KDTOOL_API void cvt__free_volume_choices(cvt_volume_choices *choices);
/* Lists the choices of spec and asks where flags and the matches say so,
 * then runs op on each chosen entry in list order: 1 when all went well
 * (nothing chosen included); 0 with *err (CVT_ERR_USER_QUIT,
 * CVT_ERR_DUPLICATES, the operation's). */
KDTOOL_API int cvt__choose_volumes(qdb_rhandle *db, int flags, const char *spec,
                                   cvt_volume_choices *choices, cvt_volume_op op, void *context,
                                   int *err);
/* 1 when the volume set of volume (a record as above) is whole: every
 * member readable, naming the same first volume, linked back to the one
 * before it, and volume met on the way unless it duplicates another. 0
 * after the messages (the volume then counts as a single volume). */
KDTOOL_API int cvt__check_volume_set(qdb_rhandle *db, const unsigned char *volume);

typedef struct cvt_section_options cvt_section_options;

/* 1 when volume (a record as above) is one that lsvol's selectors in o
 * choose; vsets and dsets hold the first and orig volume OIDs that --vset
 * and --dset named (null: none). */
KDTOOL_API int cvt__volume_matches(const unsigned char *volume, const cvt_volume_options *o,
                                   const struct cvu_num_list *vsets,
                                   const struct cvu_num_list *dsets);
/* Lists every backup section of volume, deleted ones included, in o's form
 * (default or --short, --noheader): 1, or 0 after the message. */
KDTOOL_API int cvt__list_volume_contents(qdb_rhandle *db, const cvt_volume_options *o,
                                         const unsigned char *volume);

/* A media movement job (type 8) of chvol or recallvol, from one location to
 * one destination. */
typedef struct cvt_move_job {
    struct cvt_move_job *next;
    struct rj_job *job;
    int device_location; /* the source is a library's location */
} cvt_move_job;
/* The context of the per-volume operations. */
typedef struct cvt_volume_context {
    const cvt_volume_options *options;
    int quiet_warnings;        /* releasevol --all: its warnings left out */
    cvt_move_job *jobs;        /* the movement jobs made so far, in order */
    struct tx_text_list *sent; /* the ids of those the scheduler took */
} cvt_volume_context;
/* A new movement job for volume from its current location to destination
 * (null: none) into *job (free with cvt__free_move_jobs). 1, or 0 after the
 * message with *err (the vaulting policy's, the location fetch's,
 * CVT_ERR_NO_MEMORY). */
KDTOOL_API int cvt__make_move_job(const unsigned char *volume, const uu_uuid *destination,
                                  cvt_move_job **job, int *err);
/* 1 when jobs holds a job from volume's current location to destination
 * and volume was added to it; 0 otherwise. */
KDTOOL_API int cvt__add_to_move_job(cvt_move_job *jobs, const uu_uuid *destination,
                                    const unsigned char *volume);
/* Sends the context's jobs in order, each with its pick report, adds the
 * ids of those taken to its sent list and frees them: 0, or 1 after a
 * message. */
KDTOOL_API int cvt__send_move_jobs(cvt_volume_context *context);
KDTOOL_API void cvt__free_move_jobs(cvt_move_job **jobs);
/* The per-volume operations of chvol, recallvol, releasevol and rmvol
 * (cvt_volume_op; context a cvt_volume_context, for rmvol a
 * cvt_remove_context). */
typedef struct cvt_remove_context cvt_remove_context;
/* rmvol's context for its options (kept by the caller): volumes removed or
 * refused are remembered, so one is handled once. Free with
 * cvt__free_remove_context; null when out of memory. */
KDTOOL_API cvt_remove_context *cvt__make_remove_context(const struct cvt_section_options *o);
KDTOOL_API void cvt__free_remove_context(cvt_remove_context **c);
KDTOOL_API int cvt__change_volume(qdb_rhandle *db, void *context, unsigned char *volume, int *err);
KDTOOL_API int cvt__recall_volume(qdb_rhandle *db, void *context, unsigned char *volume, int *err);
KDTOOL_API int cvt__release_volume(qdb_rhandle *db, void *context, unsigned char *volume,
                                   int *err);
KDTOOL_API int cvt__remove_volume(qdb_rhandle *db, void *context, unsigned char *volume, int *err);

/* The option records of vault, dupvol and of the section, piece and rmvol
 * commands (opaque; the parsers allocate them). Each parser takes argv
 * with the command name first: 1 with *out, or 0 after the message. */
typedef struct cvt_vault_options cvt_vault_options;
typedef struct cvt_dupvol_options cvt_dupvol_options;
KDTOOL_API int cvt__parse_vault_options(int argc, char **argv, cvt_vault_options **out);
KDTOOL_API void cvt__free_vault_options(cvt_vault_options **o);
KDTOOL_API int cvt__parse_dupvol_options(int argc, char **argv, cvt_dupvol_options **out);
KDTOOL_API void cvt__free_dupvol_options(cvt_dupvol_options **o);
KDTOOL_API int cvt__parse_section_options(int argc, char **argv, cvt_section_options **out);
KDTOOL_API void cvt__free_section_options(cvt_section_options **o);
/* remove: the rmpiece table, else the lspiece one. */
KDTOOL_API int cvt__parse_piece_options(int argc, char **argv, int remove,
                                        cvt_section_options **out);
KDTOOL_API void cvt__free_piece_options(cvt_section_options **o);
KDTOOL_API int cvt__parse_rmvol_options(int argc, char **argv, cvt_section_options **out);
KDTOOL_API void cvt__free_rmvol_options(cvt_section_options **o);
/* The section OIDs of the volume of volume_oid (all, or the first of each
 * of o's --file numbers) added to o's --oid ranges; id names the volume in
 * messages (null: by OID). 1, or 0 after the message. */
KDTOOL_API int cvt__collect_volume_sections(qdb_rhandle *db, cvt_section_options *o,
                                            const char *id, int32_t volume_oid);
/* Prints one backup section record (QDB_ARCHIVE_LEN bytes, host order) in
 * o's form; o keeps the command's volume cache and heading state. 1, or 0
 * out of memory. */
KDTOOL_API int cvt__print_section(qdb_rhandle *db, cvt_section_options *o,
                                  const unsigned char *section);
/* Examines piece oid (its record given, QDB_QMTPIECE_LEN bytes, or null to
 * read it) against o's selectors, or lists it whatever they say with
 * list_all; *matched 1 when it was listed. 1 done, 0 after an error that
 * ends the command. */
KDTOOL_API int cvt__list_piece(qdb_rhandle *db, int32_t oid, cvt_section_options *o, int list_all,
                               const unsigned char *piece, int *matched);
/* Marks the sections of piece oid (record given or null) deleted, checks
 * their volumes for recycling and removes the piece: 1, or 0 after the
 * message. */
KDTOOL_API int cvt__remove_piece(qdb_rhandle *db, int32_t oid, const unsigned char *piece);
/* The one catalog volume record with volume id (and tag, unless null or
 * empty) into volume (QDB_VOLUME_LEN bytes, host order). 1, or 0 after the
 * message with *err (QDB_ERR_NOT_FOUND, CVT_ERR_DUPLICATES, the catalog's). */
KDTOOL_API int cvt__find_volume_for_dup(const char *volume_id, const char *tag,
                                        unsigned char *volume, int *err);

KDTOOL_END_DECLS

#endif
