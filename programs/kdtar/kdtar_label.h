/* kdtar's volume labels: the 1492-byte label that starts every backup
 * image section on tape and the marker labels that close a volume or its
 * data, their construction from the session, their writing and reading
 * through the record buffer, and the label work at an end of volume.
 * The layout is in programs/kdtar/README.md. */
#ifndef KD_PROGRAMS_KDTAR_LABEL_H
#define KD_PROGRAMS_KDTAR_LABEL_H

#include <stdint.h>

#include "core/catalog/volume_label.h"
#include "programs/kdtar/kdtar.h"

/* Label modes of volume_label_make. */
#define QTAR_LABEL_MAKE_LABEL 1
#define QTAR_LABEL_MAKE_BACKUP 2

/* Statuses the label work ends a session with. */
#define QTAR_STATUS_UUID 6
#define QTAR_STATUS_LABEL_EVENT 38
#define QTAR_STATUS_BAD_TAPE 53
#define QTAR_STATUS_BARCODE 75

/* What a label takes from the session's record of the image being
 * written. Texts are cut to their fields. */
typedef struct qtar_label_source {
    char volume_id[32], owner[32], client[32];
    int level;
    int32_t create_time, expire_time; /* expire 0: none */
    int sequence;                     /* 0: not yet known */
    char enc_state;                   /* letter, NUL: off ('F') */
    char enc_algorithm[11], enc_hash[41], enc_salt[33];
    char image_uuid[37], section_uuid[37], client_uuid[37], owner_uuid[37], class_uuid[37];
    int database; /* a database backup: the db fields below are copied */
    char db_piece[513], db_name[9];
    unsigned char db_copy, db_content;
    int32_t db_id;
    int ndmp; /* an NDMP session: the fields below are copied */
    char ndmp_type[16], edcf_uuid[50], ndmp_os[64];
} qtar_label_source;

/* One entry of the session's backup history: the backup driver makes the
 * first from the image it writes, each new volume appends a copy naming
 * itself. Texts are NUL-terminated within their width; the decimal
 * fields are text. */
typedef struct qtar_history_entry {
    struct qtar_history_entry *next;
    char volume_id[33], owner[33], device[33], client[33];
    char index_path[80], description[80];
    char sequence[12], file_number[12], create_time[12], level[12];
    char tag[45];
    char image_uuid[37], section_uuid[37], owner_uuid[37], class_uuid[37];
    char db_piece[513], db_name[9];
    unsigned char db_copy;
    char db_id[12];
    unsigned char db_content;
    char enc_state[2], enc_algorithm[11], enc_hash[41], enc_salt[33];
} qtar_history_entry;

/* One backup section met by the session (tag "CVole/oid list entry"). */
typedef struct qtar_section_oid {
    struct qtar_section_oid *next;
    int32_t volume_oid, section_oid;
    uint32_t flags; /* QTAR_SECTION_LAST: last section of its image */
} qtar_section_oid;
#define QTAR_SECTION_LAST 0x1

/* What the label work asks of the session that the command line and the
 * drivers settle; tests and the drivers fill it. */
typedef struct qtar_label_session {
    int label_session; /* a label or reuse session */
    int reuse;
    int reads_data;  /* restore or list */
    int compressed;  /* software compression (-Z) */
    int file_number; /* the image number on the set */
    int32_t volume_expiry, window_close;
    int window_count, window_unit; /* the write window's length */
    const char *family;            /* media family name, null or "" for none */
    int family_content_managed;
    const char *volume_id_file; /* -E: the file of the next volume ids */
    int extracting_part;        /* extracts without a start position nor the whole image */
    int quil;                   /* QUIL encryption on */
    int gui;                    /* -X gui */
    int overwrite;              /* -X overwrite */
    int unlabel;                /* an unlabel session */
} qtar_label_session;

QTAR_BEGIN_DECLS

/* The session settings above (zeroed at start). */
QTAR_API qtar_label_session *qtar__label_session(void);
/* The source of the next label (zeroed at start). */
QTAR_API qtar_label_source *qtar__label_source(void);

/* Builds the current label (mode QTAR_LABEL_MAKE_*). */
QTAR_API char *volume_label_make(int mode);
/* Merges one field of the label with its master value. */
QTAR_API void volume_label_merge_field(char *label_field, char *master_field,
                                       const char *default_value, int width);
/* Clears the fields an older version lacks (status 93 for version 0). */
QTAR_API void volume_label_upgrade(char *label);
/* Writes the label at the current position and records the write;
 * returns 1. */
QTAR_API int volume_label_write(char *label);
/* The current label after reading a label at the current position, or
 * null when the record there is none. */
QTAR_API char *volume_label_read(void);
QTAR_API void volume_label_show(const char *label, int indent);
/* 1 when the label found on a new volume is the one wanted. */
QTAR_API int volume_label_check_match(const char *found, const char *wanted, int mode);
QTAR_API int section_oid_list_add(int32_t volume_oid, int32_t section_oid, qtar_section_oid **entry,
                                  int *created, int *err);
/* Appends a copy of entry to the session's history list, allocated under
 * tag. Returns 1, or 0 with *err. */
QTAR_API int qtar__history_add(const qtar_history_entry *entry, const char *tag, int *err);
/* The first entry of the session's history list, null when none. */
QTAR_API qtar_history_entry *qtar__history_list(void);
/* The session's list, in the order met. */
QTAR_API qtar_section_oid *qtar__section_oids(void);
QTAR_API int32_t qtar__first_section_oid(void);

/* End of volume while reading or writing (the record buffer's hook):
 * 1 when the session may go on. */
QTAR_API int volume_end_of_volume(int flag);
/* The record buffer's hook (qtar__set_volume_end). */
QTAR_API int qtar__volume_end_hook(int writing);
QTAR_API void volume_label_continue(char *label);
QTAR_API void volume_label_read_next(int flag);
QTAR_API int volume_initialize(char *label);

/* The current label (null before the first), the label at the beginning
 * of the volume (null when none is held). */
QTAR_API char *qtar__current_label(void);
QTAR_API char *qtar__bot_label(void);
QTAR_API void qtar__clear_bot_label(void);
/* The session's current volume id ("" when none). */
QTAR_API const char *qtar__volume_id(void);
/* Replaces the current volume id when it differs in its first 31
 * characters (null: none). */
QTAR_API void qtar__set_volume_id(const char *volume_id);
/* Gives a tag to store in the next label written at BOT (used once). */
QTAR_API void qtar__set_given_tag(const char *tag);
/* The next volume id of the session's series (-E file, the media
 * family's or the default one). Returns 1, or 0 with *err. */
QTAR_API int qtar__next_volume_id(char *out, int size, int *err);
/* Forgets every label and master value and closes the catalog
 * connection (a new session). */
QTAR_API void qtar__label_reset(void);

/* Reads the label at the current position with probing on. mode 2
 * refreshes the drive state first; mode 1 puts the tape back where the
 * label started; mode 0 keeps the block for reading. *label gets the
 * current label or null. Returns 1 when a label was read. */
QTAR_API int qtar__read_label_here(int mode, char **label);

QTAR_END_DECLS

#endif
