/* Encryption code tables (qse__ idmap operations): the encryption settings
 * (algorithm, key type, encryption policy, encryption state) travel and are
 * stored as small integer codes, and are written in object files, labels and
 * listings as words. Seven constant tables map between the two; several
 * words may share a code, the first of a code being its canonical word.
 *
 * The tables are constant: the operations need no init and allocate
 * nothing. */
#ifndef KD_CORE_ENCRYPTION_CODES_H
#define KD_CORE_ENCRYPTION_CODES_H

#include "core/common/export.h"
#include "platform/errors/errors.h"

/* The codes these operations return (module 133, "qse"). The key manager
 * registers the module's table; these rows are part of it. */
#define QSE_IDMAP_ERRORS(X) X(QSE_ERR_BAD_IDMAP_TOKEN, 0x2000850f, "given idmap token is bad")
enum { QSE_IDMAP_ERRORS(ER_CODE_CONSTANT) };

/* Table numbers. */
#define QSE_IDMAP_ALGORITHM 1       /* "aes128", "aes192", "aes256" */
#define QSE_IDMAP_KEY_TYPE 2        /* "transparent", "passphrase", "t", "p" */
#define QSE_IDMAP_POLICY 3          /* "allowed", "required", "a", "r" */
#define QSE_IDMAP_STATE 4           /* "off", "on", ... with the short forms */
#define QSE_IDMAP_ALGORITHM_UPPER 5 /* "AES128", "AES192", "AES256" */
#define QSE_IDMAP_KEY_TYPE_LONG 6   /* "transparent", "passphrase" */
#define QSE_IDMAP_STATE_LETTER 7    /* one letter per state */

/* Algorithm codes (not ordered by key length). */
#define QSE_ALG_AES192 0
#define QSE_ALG_AES128 1
#define QSE_ALG_AES256 2

/* Key type codes. */
#define QSE_KEY_TRANSPARENT 0
#define QSE_KEY_PASSPHRASE 1

/* Encryption policy codes. */
#define QSE_POLICY_ALLOWED 0
#define QSE_POLICY_REQUIRED 1

/* Encryption state codes. */
#define QSE_STATE_OFF 0
#define QSE_STATE_ON 1
#define QSE_STATE_TRANSIENT 2
#define QSE_STATE_FORCED_OFF 3
#define QSE_STATE_TAPE 4
#define QSE_STATE_SOFTWARE_TAPE 5
#define QSE_STATE_HARDWARE 6
#define QSE_STATE_TRANSIENT_HARDWARE 7

CV_BEGIN_DECLS

/* The canonical word of code in table (QSE_IDMAP_*): the first entry with
 * that code. An unknown table or code gives the empty text. The text is the
 * table's constant; never fails. */
CV_API const char *qse__encode_idmap(int table, int code);

/* The code of the first entry of table whose word equals text exactly
 * (letter case counts) into *code, which is set to 0 first. Returns 1, or 0
 * with QSE_ERR_BAD_IDMAP_TOKEN for an unknown table or a word that is not
 * in it. */
CV_API int qse__decode_idmap(int table, const char *text, int *code, int *err);

CV_END_DECLS

#endif
