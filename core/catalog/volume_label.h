/* The tape volume label: its layout, the label block that carries it on
 * tape, and the reading and writing of its fields. kdtar builds and reads
 * labels, the device manager and kddupvol read and rewrite them, kdt and
 * qtl show them; they all address the label through these names.
 *
 * A label is 1492 bytes in version 10 (older versions use fewer, see
 * qtl__volume_label_size). Texts end with a NUL inside their field; numbers
 * are width minus one octal digits with the field's last byte NUL. On tape
 * the label follows a 512-byte archive header named "###LABEL" with type
 * flag 'A'. */
#ifndef KD_CORE_CATALOG_VOLUME_LABEL_H
#define KD_CORE_CATALOG_VOLUME_LABEL_H

#include <stdint.h>

#include "core/common/export.h"

#define QVL_LABEL_SIZE 1492
#define QVL_LABEL_VERSION 10
#define QVL_LABEL_NAME "###LABEL"
#define QVL_LABEL_NAME_LEN 8

/* The label block: the archive header, its type flag, and the smallest
 * block that holds the header and a whole label. */
#define QVL_HEADER_SIZE 512
#define QVL_TYPEFLAG_AT 156
#define QVL_LABEL_TYPEFLAG 'A'
#define QVL_LABEL_BLOCK_MIN (QVL_HEADER_SIZE + QVL_LABEL_SIZE)

/* Field offsets within the label. */
#define QVL_LB_VOLUME_ID 0
#define QVL_LB_OWNER 32
#define QVL_LB_CLIENT 64
#define QVL_LB_SET_ID 96
#define QVL_LB_PREVIOUS 128
#define QVL_LB_FILE 160
#define QVL_LB_SEQUENCE 172
#define QVL_LB_SECTION 184
#define QVL_LB_CREATE 196
#define QVL_LB_EXPIRE 208
#define QVL_LB_LEVEL 220
#define QVL_LB_COMPRESSED 224
#define QVL_LB_MARKER 226
#define QVL_LB_VERSION 228
#define QVL_LB_SET_OWNER 236
#define QVL_LB_SET_CREATE 268
#define QVL_LB_RESERVED 280
#define QVL_LB_SET_HOST 312
#define QVL_LB_TAG 376
#define QVL_LB_SET_EXPIRE 408
#define QVL_LB_FAMILY 420
#define QVL_LB_SET_CLOSE 452
#define QVL_LB_INTRO 464
#define QVL_LB_PERMANENT 476
#define QVL_LB_NDMP_TYPE 478
#define QVL_LB_NDMP_OS 494
#define QVL_LB_EDCF_UUID 558
#define QVL_LB_VOLUME_UUID 608
#define QVL_LB_IMAGE_UUID 645
#define QVL_LB_SECTION_UUID 682
#define QVL_LB_CLIENT_UUID 719
#define QVL_LB_CONTENT_MANAGED 756
#define QVL_LB_OWNER_UUID 758
#define QVL_LB_CLASS_UUID 795
#define QVL_LB_DB_PIECE 832
#define QVL_LB_DB_NAME 1345
#define QVL_LB_DB_COPY 1354
#define QVL_LB_DB_ID 1355
#define QVL_LB_DB_CONTENT 1367
#define QVL_LB_ENC_STATE 1368
#define QVL_LB_ENC_ALGORITHM 1370
#define QVL_LB_ENC_HASH 1381
#define QVL_LB_ENC_SALT 1422
#define QVL_LB_ORIGINAL_UUID 1455

/* Widths shared by many fields. */
#define QVL_LW_TEXT 32
#define QVL_LW_NUMBER 12
#define QVL_LW_UUID 37
#define QVL_LW_VERSION 8

/* Markers (byte QVL_LB_MARKER). */
#define QVL_MARKER_SECTION '\0'
#define QVL_MARKER_END_OF_VOLUME 'V'
#define QVL_MARKER_END_OF_DATA 'P'
#define QVL_MARKER_END_OF_BOTH 'X'

CV_BEGIN_DECLS

/* qvl__label_text copies a text field into out (size bytes), cut at the
 * field's end; a field without its NUL reads up to its width and never
 * beyond. qvl__label_number reads an octal field, 0 when empty, -1 when
 * malformed. The setters clear the whole field first. */
CV_API void qvl__label_text(const char *label, int at, int width, char *out, int size);
CV_API int32_t qvl__label_number(const char *label, int at, int width);
CV_API void qvl__label_set_text(char *label, int at, int width, const char *text);
CV_API void qvl__label_set_number(char *label, int at, int width, uint32_t value);
/* The label's version (0 for a field that is not octal). */
CV_API int qvl__label_version(const char *label);

/* 1 when the archive header names the volume label: the name field is
 * exactly QVL_LABEL_NAME and the type flag QVL_LABEL_TYPEFLAG. */
CV_API int qvl__label_header(const void *header);

CV_END_DECLS

#endif
