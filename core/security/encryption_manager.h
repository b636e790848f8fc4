/* Encryption key manager (qse): the keys backups are enciphered with.
 *
 * Every host of the domain has a keystore on the administrative server: the
 * file "encryption/keys/<host uuid>" of the administrative directory that
 * holds the host's keys and names one of them its current key (format in
 * core/security/README.md). A key is transparent (32 random bytes) or
 * derived from a passphrase; its 20-byte hash (the digest of its salt
 * followed by its material) is what a backup records, so that a restore
 * can ask for the key again.
 *
 * Programs never read keystores themselves: they send the requests of
 * message module 133 to the administrative server's service daemon, which
 * runs the local operations (qse__local_*) and answers (qse__serve).
 *
 * Every operation that takes an err returns 1 on success and 0 on failure
 * with the reason in *err (0 on success), and uses the calling thread's
 * module state (qse__init). At most one keystore is open per thread; a
 * local operation opens the one it needs when none is open and closes what
 * it opened. Buffers that held key material or a passphrase are wiped
 * before they are released. */
#ifndef KD_CORE_SECURITY_ENCRYPTION_MANAGER_H
#define KD_CORE_SECURITY_ENCRYPTION_MANAGER_H

#include <stdint.h>

#include "core/common/export.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/encryption_codes.h"
#include "platform/errors/errors.h"
#include "platform/text/uuid.h"

/* Version returned by qse__init. */
#define QSE_VERSION 10000

/* The module's codes; QSE_IDMAP_ERRORS (encryption_codes.h) are the rest of
 * its table. */
#define QSE_ERRORS(X)                                                                              \
    X(QSE_ERR_NO_MEMORY, 0x20008501, "out of memory")                                              \
    X(QSE_ERR_BAD_KEYSTORE_HEADER, 0x20008502, "invalid keystore header")                          \
    X(QSE_ERR_BAD_KEY, 0x20008503, "invalid key")                                                  \
    X(QSE_ERR_MISSING_TOKENS, 0x20008504, "one or more tokens are missing")                        \
    X(QSE_ERR_BAD_HOST, 0x20008505, "invalid host id")                                             \
    X(QSE_ERR_BAD_KEYSTORE_FILE, 0x20008506, "invalid keystore file")                              \
    X(QSE_ERR_VERSION_MISMATCH, 0x20008507, "mismatched version of keystore file")                 \
    X(QSE_ERR_KEY_NOT_FOUND, 0x20008508, "key not found")                                          \
    X(QSE_ERR_OBJECT_ACCESS, 0x20008509, "error accessing object")                                 \
    X(QSE_ERR_POLICY_ACCESS, 0x2000850a, "error accessing policy")                                 \
    X(QSE_ERR_NO_KEYSTORE, 0x2000850b, "keystore not found")                                       \
    X(QSE_ERR_PLACEHOLDER, 0x2000850c, "placeholder for future error code")                        \
    X(QSE_ERR_NOT_ADMIN_SERVER, 0x2000850d, "host must be an admin server")                        \
    X(QSE_ERR_BAD_PARAMETER, 0x2000850e, "invalid parameter")                                      \
    X(QSE_ERR_BAD_ENCRYPTION_UUID, 0x20008510, "invalid encryption UUID")                          \
    X(QSE_ERR_SHRED_CURRENT, 0x20008511, "cannot shred current active key")                        \
    X(QSE_ERR_BAD_BLOCK_LENGTH, 0x20008512, "bad block length for encryption/decryption")          \
    X(QSE_ERR_NEEDS_SECURE_CONNECTION, 0x20008513, "operation requires secure connection ")        \
    X(QSE_ERR_ENCIPHER, 0x20008514, "encryption failure ")                                         \
    X(QSE_ERR_DECIPHER, 0x20008515, "decryption failure ")                                         \
    X(QSE_ERR_SALT, 0x20008516, "salt error")                                                      \
    X(QSE_ERR_HASH, 0x20008517, "hash error")                                                      \
    X(QSE_ERR_KEY_CREATE, 0x20008518, "error in creation of key")                                  \
    X(QSE_ERR_CORRUPT_KEYSTORE, 0x20008519, "corrupt keystore file")                               \
    X(QSE_ERR_PASSPHRASE_MISMATCH, 0x2000851a, "mismatched passphrase")                            \
    X(QSE_ERR_ALGORITHM_MISMATCH, 0x2000851b, "mismatched algorithm")
enum { QSE_ERRORS(ER_CODE_CONSTANT) };

/* ---- Key record ----
 * 88 bytes in memory, on the wire and (enciphered) in keystore files; the
 * wire and file form has its five words in network order and its times in
 * UTC, the memory form host order and local times. Where a 96-byte block
 * is carried, 8 zero bytes follow the record. */
#define QSE_HASH_SIZE 20
#define QSE_SALT_SIZE 16
#define QSE_MATERIAL_SIZE 32
#define QSE_KEY_SIZE 88
#define QSE_KEY_BLOCK_SIZE 96
#define QSE_PASSPHRASE_SIZE 128 /* the passphrase field of CREATEKEY */

typedef struct qse_key {
    uint32_t flags;     /* QSE_KEY_* */
    uint32_t key_type;  /* QSE_KEY_TRANSPARENT or QSE_KEY_PASSPHRASE */
    int32_t created;    /* creation time */
    int32_t shredded;   /* shred time, 0 until shredded */
    uint32_t algorithm; /* QSE_ALG_*: the first 24, 16 or 32 bytes of material */
    unsigned char hash[QSE_HASH_SIZE];
    unsigned char salt[QSE_SALT_SIZE]; /* zero while unsalted */
    unsigned char material[QSE_MATERIAL_SIZE];
} qse_key;

/* Key flags. */
#define QSE_KEY_TRANSIENT 0x1 /* made with QSE_CREATE_TRANSIENT */
#define QSE_KEY_SHREDDED 0x4  /* the material is erased */
#define QSE_KEY_UNSALTED 0x8  /* the salt is still to be applied */

/* Create flags. */
#define QSE_CREATE_CURRENT 0x1    /* the key becomes the keystore's current key */
#define QSE_CREATE_STORE 0x2      /* the key is written into the host's keystore */
#define QSE_CREATE_UNSALTED 0x40  /* no salt yet (QSE_KEY_UNSALTED) */
#define QSE_CREATE_TRANSIENT 0x80 /* QSE_KEY_TRANSIENT */

/* Get flags. */
#define QSE_GET_CURRENT 0x8        /* the current key */
#define QSE_GET_ANY_ALGORITHM 0x10 /* match by hash alone */
#define QSE_GET_SLOTS_ONLY 0x400   /* search the slots without the current key first */

/* Update flags. */
#define QSE_UPDATE_CURRENT 0x1      /* also make the key current */
#define QSE_UPDATE_SALT_HASH 0x20   /* apply the salt, return the new hash; file unchanged */
#define QSE_UPDATE_SALT_STORE 0x100 /* apply the salt and store the key */
#define QSE_UPDATE_SHRED 0x200      /* erase the key's material */

/* Keystore flags. */
#define QSE_KEYSTORE_TRANSIENT 0x80 /* one backup's or restore's; may be destroyed */

/* Open flags of qse__local_check_for_keystore. */
#define QSE_OPEN_READ_ALL 0x4     /* read every key slot at once */
#define QSE_OPEN_NO_VERSION 0x800 /* go on when the version word cannot be read */
#define QSE_OPEN_QUIET 0x1000     /* print nothing when the file is missing */

/* Flags of qse__create_transient_keystore_and_key. */
#define QSE_TRANSIENT_UNSALTED 0x40 /* the salt is applied later with qse__update_key */

/* Rekey counts of qse__parse_rekey_frequency (unit 0). */
#define QSE_REKEY_SYSDEFAULT (-1) /* the policy's frequency */
#define QSE_REKEY_PERBACKUP (-2)  /* a new key for every backup */

/* ---- Keystore file ---- */
#define QSE_KEYSTORE_VERSION 1
#define QSE_KEYSTORE_HEADER_SIZE 176
#define QSE_KEYSTORE_SLOT_SIZE 108
#define QSE_KEYSTORE_CHECKED_SIZE 132 /* bytes 44 to 175 of the header */

/* ---- Messages of module 133 (CVD_MODULE_QSE) ----
 * Integers in network order; lengths are totals with the 16-byte header.
 * Requests without a reply of their own are answered by a STATUS. */
#define QSE__KEYSTORE_CREATE_REQ_MT 1   /* uuid, keystore flags: 36 */
#define QSE__CREATEKEY_REQ_MT 2         /* uuid, type, algorithm, create flags, passphrase: 172 */
#define QSE__CREATEKEY_RES_MT 3         /* named, never sent */
#define QSE__GETKEY_REQ_MT 4            /* uuid, algorithm, get flags, hash at 24, zero: 76 */
#define QSE__GETKEY_RES_MT 5            /* the key block: 112 */
#define QSE__GETKEYINFO_REQ_MT 6        /* uuid, algorithm, get flags, zero, hash at 40: 76 */
#define QSE__GETKEYINFO_RES_MT 7        /* the key block, material zeroed: 112 */
#define QSE__UPDATEKEY_REQ_MT 8         /* uuid, key at 16, update flags at 112, salt at 116: 148 */
#define QSE__UPDATEKEY_RES_MT 9         /* the key block, material zeroed: 112 */
#define QSE__KEYSTORE_DESTROY_REQ_MT 10 /* uuid, zero: 36 */
#define QSE_KEYSTORE_REQ_LEN 36
#define QSE_CREATEKEY_REQ_LEN 172
#define QSE_GETKEY_REQ_LEN 76
#define QSE_KEY_RES_LEN 112
#define QSE_UPDATEKEY_REQ_LEN 148

/* What the serving daemon tells qse__serve about itself. */
typedef struct qse_serving {
    int is_admin_server; /* this daemon is the administrative server's */
    int trusted_hosts;   /* the security policy's "trusted hosts" is on */
    /* Shredding check: 1 when the user logged in on c holds the modconfig
     * right. A null hook leaves shredding to the administrative server's
     * own programs (its own certificate on the connection). */
    int (*modconfig)(cvd_connection *c);
} qse_serving;

CV_BEGIN_DECLS

/* Counted per-thread init: the first initialises the modules this one uses
 * (configuration, utilities, service-daemon client, mail sender, object
 * store, network security), registers the error table ("DV.qse") and sets
 * the debug-logging flag. Returns QSE_VERSION. */
CV_API int qse__init(void);
/* The matching term; the last one closes an open keystore and ends what
 * the first init started. */
CV_API void qse__term(void);

/* Sets the debug-logging flag (debug lines are printed at level 0 while it
 * is set) and returns the previous value. */
CV_API int qse__debug_logging(int flag);
/* The default job encryption setting: always QSE_STATE_OFF. */
CV_API int qse__get_default_enc_value(void);

/* Memory to wire form (qse__hton_key) and back (qse__ntoh_key): the five
 * words change byte order, the two times convert between local time and
 * UTC (0 stays 0), the rest is copied. in and out may be the same. */
CV_API void qse__hton_key(const qse_key *in, qse_key *out);
CV_API void qse__ntoh_key(const qse_key *in, qse_key *out);

/* ---- Block encryption ----
 * Enciphers (deciphers) length bytes of in into out (buffers of length
 * bytes; out may be in, for a block ciphered in place) with the key of the record's algorithm: AES in ECB mode
 * under the first 24 (QSE_ALG_AES192), 16 (QSE_ALG_AES128) or 32
 * (QSE_ALG_AES256) bytes of its material. One call of the cipher, nothing
 * allocated or copied; prints nothing.
 * Errors: QSE_ERR_BAD_BLOCK_LENGTH (length not a positive multiple of 16;
 * out untouched), QSE_ERR_ENCIPHER / QSE_ERR_DECIPHER (another algorithm,
 * null buffers, a cipher failure). */
CV_API int qse__encrypt_block(qse_key key, int length, const void *in, void *out, int *err);
CV_API int qse__decrypt_block(qse_key key, int length, const void *in, void *out, int *err);
/* The cipher of qse__encrypt_block (decipher 0) or qse__decrypt_block
 * (decipher 1) under the record's key, set up once for a reader or writer
 * that ciphers block after block under one key; the key's schedule stays
 * in memory until qse__close_cipher. Errors: QSE_ERR_ENCIPHER /
 * QSE_ERR_DECIPHER (another algorithm, a cipher failure), QSE_ERR_NO_MEMORY. */
typedef struct qse_cipher qse_cipher;
CV_API int qse__open_cipher(qse_key key, int decipher, qse_cipher **cipher, int *err);
/* One block through the cipher; as qse__encrypt_block. */
CV_API int qse__run_cipher(qse_cipher *cipher, int length, const void *in, void *out, int *err);
/* Releases a cipher and sets *cipher to null; a null is accepted. */
CV_API void qse__close_cipher(qse_cipher **cipher);

/* ---- Local keystore operations (the administrative server) ----
 * The master key of the files is the key wallet's QZN_ALIAS_KEYSTORE
 * secret. File failures print their line at level 7 and report
 * 0x10000000 + errno. */

/* Creates host's keystore (directories 0700, file 0600): no keys,
 * keystore flags as given. An existing keystore is left as it is and the
 * call succeeds. Errors: QSE_ERR_BAD_HOST (nil uuid), the master key's,
 * path and file errors. */
CV_API int qse__local_create_keystore(const uu_uuid *host, int keystore_flags, int *err);
/* Destroys a transient keystore: the file overwritten with zeros, then
 * removed. Errors: QSE_ERR_BAD_HOST, QSE_ERR_NO_KEYSTORE, the header's
 * read errors, QSE_ERR_BAD_KEYSTORE_HEADER (not transient: the file
 * stays), QSE_ERR_NO_MEMORY, file errors. */
CV_API int qse__local_destroy_keystore(const uu_uuid *host, int *err);
/* Makes a key and, with QSE_CREATE_STORE, adds it to host's keystore.
 * given: a record used as it is (key migration), else null and one is
 * made of key_type and algorithm: a passphrase key's material derived from
 * passphrase, a transparent one's random; a random salt unless
 * QSE_CREATE_UNSALTED. out (may be null) receives the record.
 * Errors: QSE_ERR_BAD_HOST, QSE_ERR_BAD_PARAMETER (a passphrase key without
 * passphrase, an unknown key type or algorithm), QSE_ERR_KEY_CREATE,
 * QSE_ERR_SALT, QSE_ERR_HASH, the keystore's open and write errors. */
CV_API int qse__local_create_key(const uu_uuid *host, const qse_key *given, int key_type,
                                 int algorithm, const char *passphrase, int create_flags,
                                 qse_key *out, int *err);
/* Finds a key of host's keystore (get flags QSE_GET_*): the current key,
 * or the one whose hash is hash and whose algorithm is algorithm (any with
 * QSE_GET_ANY_ALGORITHM), the current key tried first unless
 * QSE_GET_SLOTS_ONLY, then the slots newest first. Returns the slot's file
 * offset when the key came from a slot, else 0; success is told by *err.
 * Errors: QSE_ERR_BAD_PARAMETER (null out), QSE_ERR_BAD_HOST,
 * QSE_ERR_NO_KEYSTORE, QSE_ERR_CORRUPT_KEYSTORE, QSE_ERR_KEY_NOT_FOUND,
 * file errors. */
CV_API int qse__local_get_key(const uu_uuid *host, int algorithm, const unsigned char *hash,
                              int get_flags, qse_key *out, int *err);
/* Changes the stored key that key names (its algorithm and hash):
 * QSE_UPDATE_SHRED erases its material; QSE_UPDATE_SALT_HASH applies salt
 * and gives its new hash, QSE_UPDATE_SALT_STORE also stores it;
 * QSE_UPDATE_CURRENT makes it current. On success key holds the key as
 * stored (with its material after a salt update).
 * Errors: QSE_ERR_BAD_KEY (null key), QSE_ERR_BAD_HOST,
 * QSE_ERR_KEY_NOT_FOUND, QSE_ERR_SHRED_CURRENT, QSE_ERR_HASH,
 * QSE_ERR_VERSION_MISMATCH, open and file errors. */
CV_API int qse__local_update_key(const uu_uuid *host, qse_key *key, const unsigned char *salt,
                                 int update_flags, int *err);
/* Opens host's keystore (QSE_OPEN_* flags) and closes it again. Returns 0
 * only when the file is missing (QSE_ERR_NO_KEYSTORE); any other failure of
 * opening is in *err while the answer stays 1. */
CV_API int qse__local_check_for_keystore(const uu_uuid *host, int open_flags, int *err);

/* ---- Requests to the administrative server ----
 * Every request refuses a nil host uuid with QSE_ERR_BAD_HOST before
 * sending. Those that need SSL (QSE__KEYSTORE_DESTROY, QSE__GETKEY, a
 * passphrase QSE__CREATEKEY) go over the shared connection when it runs
 * SSL, else over a new SSL connection; the others over the shared
 * connection, or a new plain one when there is none. Further errors: the
 * server's answer (CVD_ERR_NOT_ADMIN_SERVER, CVD_ERR_UNTRUSTED_HOST,
 * QSE_ERR_NEEDS_SECURE_CONNECTION, CVD_ERR_MALFORMED, the local
 * operation's), CVD_ERR_WRONG_MESSAGE for an unexpected reply, connection
 * errors. A failed request leaves the caller's record as it was. */

/* KEYSTORE_CREATE. */
CV_API int qse__create_keystore(const uu_uuid *host, int keystore_flags, int *err);
/* KEYSTORE_DESTROY (only a transient keystore is destroyed). */
CV_API int qse__destroy_keystore(const uu_uuid *host, int *err);
/* CREATEKEY; passphrase may be null (sent as 128 zero bytes) and must be
 * shorter than QSE_PASSPHRASE_SIZE (QSE_ERR_BAD_PARAMETER). */
CV_API int qse__create_key(const uu_uuid *host, int key_type, int algorithm, const char *passphrase,
                           int create_flags, int *err);
/* GETKEY: the key with its material into out (may be null). hash may be
 * null with QSE_GET_CURRENT. */
CV_API int qse__get_key(const uu_uuid *host, int algorithm, const unsigned char *hash,
                        int get_flags, qse_key *out, int *err);
/* GETKEYINFO: the key with its material zeroed. */
CV_API int qse__get_keyinfo(const uu_uuid *host, int algorithm, const unsigned char *hash,
                            int get_flags, qse_key *out, int *err);
/* UPDATEKEY; with QSE_UPDATE_SALT_HASH or QSE_UPDATE_SALT_STORE and without
 * QSE_UPDATE_SHRED the answer (material zeroed) replaces *key.
 * Errors: also QSE_ERR_BAD_KEY (null key). */
CV_API int qse__update_key(const uu_uuid *host, qse_key *key, const unsigned char *salt,
                           int update_flags, int *err);

/* Makes the transient keystore of one backup or restore: keystore
 * encryption (transient), then a passphrase key of algorithm, current and
 * transient (unsalted with QSE_TRANSIENT_UNSALTED in flags).
 * Errors: QSE_ERR_BAD_PARAMETER (no or an empty passphrase),
 * QSE_ERR_BAD_ENCRYPTION_UUID (nil uuid), the requests'. */
CV_API int qse__create_transient_keystore_and_key(const uu_uuid *encryption, const char *passphrase,
                                                  int algorithm, int flags, int *err);

/* A backup job's key: by the job's setting (QSE_STATE_*) and, for
 * QSE_STATE_OFF, the "backupencryption" policy's "encryption" and the
 * host's own policy (QSE_POLICY_*), whether it is enciphered and under
 * which key (the current key's algorithm and hash into *algorithm and
 * hash). A catalog backup is never enciphered. *effective receives the
 * setting in force (QSE_STATE_OFF when not enciphered). For
 * QSE_STATE_TRANSIENT host names the transient keystore. A host whose
 * transparent keys are renewed for every backup gets its new current key
 * first. The six reserved arguments are not read.
 * Errors: QSE_ERR_BAD_PARAMETER (an unknown setting, after its line),
 * QSE_ERR_BAD_ENCRYPTION_UUID, the host object's, the policy's and the
 * requests' errors. */
CV_API int qse__setup_for_backup_job(const uu_uuid *host, int catalog_backup, int host_policy,
                                     const void *reserved1, const void *reserved2,
                                     const void *reserved3, const void *reserved4,
                                     const void *reserved5, const void *reserved6, int setting,
                                     int *algorithm, unsigned char hash[QSE_HASH_SIZE],
                                     int *effective, int *err);

/* A rekey frequency text into *count and *unit: absent, empty, "0", "off",
 * "no", "disable": 0 and 0; "perbackup", "per": QSE_REKEY_PERBACKUP;
 * "systemdefault", "sys": QSE_REKEY_SYSDEFAULT (unit 0 in both); else a
 * duration (cvu__parse_timeunits). Letter case counts.
 * Errors: the duration parser's (count and unit 0). */
CV_API int qse__parse_rekey_frequency(const char *text, int *count, int *unit, int *err);

/* The daily rekey run of the administrative server: every host of the
 * domain's own protocol whose current transparent key has expired gets a
 * new current key; expired passphrase keys are only reported. When
 * anything was rekeyed, expired or failed, a report is mailed to the
 * holders of the expired-key mail right. Returns the first error after the
 * report. Errors: QSE_ERR_OBJECT_ACCESS, QSE_ERR_POLICY_ACCESS, a host's
 * keystore or key creation error, the mail sender's. */
CV_API int qse__rekey_expired_keys(int *err);

/* Copies the key of algorithm and hash from source's keystore into
 * destination's with create_flags (plus QSE_CREATE_STORE). Only on the
 * administrative server. Errors: QSE_ERR_NOT_ADMIN_SERVER, the local
 * operations'. */
CV_API int qse__migrate_keys(const uu_uuid *source, const uu_uuid *destination, int algorithm,
                             const unsigned char *hash, int create_flags, int *err);

/* ---- Serving module 133 ----
 * Serves the request just read on c (module CVD_MODULE_QSE) and answers
 * it; an error is answered as a STATUS of its code. Who may send: any
 * peer of the administrative server (else CVD_ERR_NOT_ADMIN_SERVER);
 * GETKEY, KEYSTORE_DESTROY and a passphrase CREATEKEY only over SSL
 * (QSE_ERR_NEEDS_SECURE_CONNECTION); with "trusted hosts" on, every
 * request but GETKEYINFO only from a trusted host proven by its
 * certificate (CVD_ERR_UNTRUSTED_HOST); a shred only from the server's own
 * certificate or a user holding modconfig (QOB_ERR_NO_RIGHTS). A body of
 * the wrong length is answered CVD_ERR_MALFORMED. Returns 0 only when an
 * answer could not be sent (*err). */
CV_API int qse__serve(cvd_connection *c, const qse_serving *sv, int *err);

CV_END_DECLS

#endif
