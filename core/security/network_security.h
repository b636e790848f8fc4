/* Network security manager (qzn): the key wallet of the administrative
 * server and its secret store, the encipherment of stored passwords, and the
 * digest and random bytes the security code shares.
 *
 * The key wallet lives in the "wallet" directory below the administrative
 * directory's "encryption" directory, as "wallet.p12" under the
 * administrator's password and "wallet.auto" under the empty one; both files
 * are 0600 and the directory 0700. A secret under an alias is kept as the
 * base64 text of an entry record (see core/security/README.md).
 *
 * Every operation returns 1 on success and 0 on failure, with the reason in
 * the last argument (0 on success), and uses the calling thread's module
 * state. Buffers that held a secret are wiped before they are released. */
#ifndef KD_CORE_SECURITY_NETWORK_SECURITY_H
#define KD_CORE_SECURITY_NETWORK_SECURITY_H

#include <stdint.h>

#include "core/common/export.h"
#include "platform/errors/errors.h"

/* Version returned by qzn__init. */
#define QZN_VERSION 10000

#define QZN_ERRORS(X)                                                                              \
    X(QZN_ERR_NO_MEMORY, 0x2000aa01, "out of memory")                                              \
    X(QZN_ERR_NOT_CERTIFIED, 0x2000aa02, "host is not certified")                                  \
    X(QZN_ERR_NO_WALLET, 0x2000aa03, "wallet doesn't exist")                                       \
    X(QZN_ERR_WRONG_ROLE, 0x2000aa04, "internal error - function not legal for this host role")    \
    X(QZN_ERR_BAD_PARAMETERS, 0x2000aa05,                                                          \
      "internal error - missing or illegal parameters to funct")                                   \
    X(QZN_ERR_ISSUANCE_PENDING, 0x2000aa06, "certificate issuance pending")                        \
    X(QZN_ERR_CERT_TOO_LONG, 0x2000aa07, "internal error - certificate too long")                  \
    X(QZN_ERR_BAD_RESPONSE, 0x2000aa08, "incorrect response to request message")                   \
    X(QZN_ERR_WALLET_CREATE, 0x2000aa09, "wallet creation failed")                                 \
    X(QZN_ERR_REQUEST_CREATE, 0x2000aa0a, "certificate request creation failed")                   \
    X(QZN_ERR_CERT_CREATE, 0x2000aa0b, "certificate creation failed")                              \
    X(QZN_ERR_WALLET_STORE, 0x2000aa0c, "failed to store certificate or request in wallet")        \
    X(QZN_ERR_WALLET_LOAD, 0x2000aa0d, "failed loading wallet")                                    \
    X(QZN_ERR_BULK_SYNC, 0x2000aa0e, "bulk xfer sync error")                                       \
    X(QZN_ERR_BULK_OFFSET, 0x2000aa0f, "bad bulk offset from client")                              \
    X(QZN_ERR_DIGEST, 0x2000aa10, "error from sl_digest")                                          \
    X(QZN_ERR_DIGEST_LENGTH, 0x2000aa11, "bad length from sl_digest")                              \
    X(QZN_ERR_RANDOM, 0x2000aa12, "error from sl_random_bytes")                                    \
    X(QZN_ERR_CA_IMPORT, 0x2000aa13, "error importing CA certificate")                             \
    X(QZN_ERR_ID_IMPORT, 0x2000aa14, "error importing ID certificate")                             \
    X(QZN_ERR_BAD_DIST_NAME, 0x2000aa15, "malformed Distinguished Name string")                    \
    X(QZN_ERR_SUSPECT_IDENTITY, 0x2000aa16, "identity of host is suspect")                         \
    X(QZN_ERR_CRL_CREATE, 0x2000aa17, "certificate revocation list creation failed")               \
    X(QZN_ERR_ALREADY_REVOKED, 0x2000aa18, "certificate already revoked")                          \
    X(QZN_ERR_OVERFLOW, 0x2000aa19, "internal buffer overflow")                                    \
    X(QZN_ERR_KEY_EXISTS, 0x2000aa1a, "key already exists")                                        \
    X(QZN_ERR_NO_KEY, 0x2000aa1b, "key doesn't exist")                                             \
    X(QZN_ERR_SECRET_STORE, 0x2000aa1c, "failed storing secret")                                   \
    X(QZN_ERR_SECRET_LOAD, 0x2000aa1d, "failed loading secret")                                    \
    X(QZN_ERR_SECRET_DELETE, 0x2000aa1e, "failed deleting secret")                                 \
    X(QZN_ERR_NEEDS_SECURE_CONNECTION, 0x2000aa1f, "operation requires secure connection")         \
    X(QZN_ERR_BAD_BLOCK_LENGTH, 0x2000aa20, "bad block length for encryption/decryption")          \
    X(QZN_ERR_ENCIPHER, 0x2000aa21, "encryption failure")                                          \
    X(QZN_ERR_DECIPHER, 0x2000aa22, "decryption failure")                                          \
    X(QZN_ERR_PASSWORD_TOO_LONG, 0x2000aa23, "password too long")
enum { QZN_ERRORS(ER_CODE_CONSTANT) };

/* Aliases of the key wallet's secret store; each holds QZN_KEY_SIZE random
 * bytes from the key wallet's creation on. */
#define QZN_ALIAS_RCVPWD "TERVANE.BACKUP.RCVPWD"     /* the key of qzn__e and qzn__d */
#define QZN_ALIAS_KEYSTORE "TERVANE.BACKUP.KEYSTORE" /* the key of the keystore files */
#define QZN_KEY_SIZE 32

/* The longest secret qzn__store_key takes. */
#define QZN_SECRET_MAX 3024
/* Size of a qzn__hash digest. */
#define QZN_HASH_SIZE 20
/* qzn__e and qzn__d work on whole blocks of this size. */
#define QZN_BLOCK_SIZE 16

/* Overwrite flags of qzn__store_key. */
#define QZN_KEEP_EXISTING 0 /* an alias that holds a secret is refused */
#define QZN_OVERWRITE 1     /* an alias that holds a secret gets the new one */

/* Wallet selectors of qzn__display_wallet. */
#define QZN_IDENTITY_WALLET 0
#define QZN_KEY_WALLET 1
/* Detail bits of qzn__display_wallet. */
#define QZN_DISPLAY_DETAILS 0x1 /* list each request, certificate, trust point and alias */

CV_BEGIN_DECLS

/* Counted per-thread init: the first call initialises the modules this one
 * uses and the security library (a failure of the library is printed at
 * output level 8 and is not fatal) and registers the error table. Returns
 * QZN_VERSION. */
CV_API int qzn__init(void);
/* The matching term: the last one ends the security library and the
 * modules qzn__init started. */
CV_API void qzn__term(void);

/* Whether this host's identity wallet has its auto-login form: 1 when
 * "wallet.auto" can be opened for reading.
 * Errors: 0x10000000 + errno, the configuration manager's path errors. */
CV_API int qzn__check_sso_id_wallet_access(int *err);
/* Opens the identity wallet ("wallet.p12", its password the host's uuid
 * text) and writes its auto-login form again (0600). The service daemon
 * calls it when qzn__check_sso_id_wallet_access fails.
 * Errors: the host identity's errors, QZN_ERR_WALLET_LOAD,
 * QZN_ERR_WALLET_STORE, the configuration manager's path errors. */
CV_API int qzn__create_sso_id_wallet(int *err);

/* Creates the key wallet: its directory (0700), 32 new random bytes under
 * each of QZN_ALIAS_RCVPWD and QZN_ALIAS_KEYSTORE, then "wallet.p12" under
 * password and "wallet.auto" (both 0600), replacing any earlier wallet.
 * Errors: QZN_ERR_BAD_PARAMETERS (no password), QZN_ERR_WALLET_CREATE,
 * QZN_ERR_RANDOM, QZN_ERR_SECRET_STORE, QZN_ERR_WALLET_STORE, the
 * configuration manager's path errors, 0x10000000 + errno when the
 * directory's mode cannot be set. */
CV_API int qzn__create_and_store_key_wallet(const char *password, int *err);
/* Opens the key wallet with password and writes its auto-login form again.
 * Errors: QZN_ERR_BAD_PARAMETERS, QZN_ERR_WALLET_LOAD, QZN_ERR_WALLET_STORE. */
CV_API int qzn__create_sso_key_wallet(const char *password, int *err);

/* Stores length bytes of data (at most QZN_SECRET_MAX) under alias in the
 * key wallet opened with password, then writes both forms of the wallet.
 * overwrite is QZN_KEEP_EXISTING or QZN_OVERWRITE.
 * Errors: QZN_ERR_BAD_PARAMETERS (a null or empty password or alias, null
 * data), QZN_ERR_WALLET_LOAD, QZN_ERR_KEY_EXISTS (the wallet unchanged),
 * QZN_ERR_OVERFLOW, QZN_ERR_SECRET_STORE, QZN_ERR_WALLET_STORE. */
CV_API int qzn__store_key(const char *password, const char *alias, const void *data, int length,
                          int overwrite, int *err);
/* Reads the secret under alias from the key wallet: with a non-empty
 * password from "wallet.p12", else from "wallet.auto". *length holds the
 * size of buf on entry and the secret's length on return; *stored_time,
 * when given, receives the time of storing in seconds since 1970 (UTC).
 * Errors: QZN_ERR_BAD_PARAMETERS, QZN_ERR_WALLET_LOAD, QZN_ERR_NO_KEY,
 * QZN_ERR_OVERFLOW (buf too small), QZN_ERR_SECRET_LOAD (a malformed entry
 * or one whose digest does not match its secret). */
CV_API int qzn__retrieve_key(const char *password, const char *alias, void *buf, int *length,
                             int64_t *stored_time, int *err);
/* Removes alias and its secret from the key wallet opened with password
 * and writes both forms. Errors: QZN_ERR_BAD_PARAMETERS,
 * QZN_ERR_WALLET_LOAD, QZN_ERR_NO_KEY, QZN_ERR_SECRET_DELETE,
 * QZN_ERR_WALLET_STORE. */
CV_API int qzn__delete_key(const char *password, const char *alias, int *err);
/* Opens the wallet of directory with old_password and writes both forms,
 * "wallet.p12" under new_password. Errors: QZN_ERR_BAD_PARAMETERS,
 * QZN_ERR_WALLET_LOAD, QZN_ERR_WALLET_STORE. */
CV_API int qzn__change_wallet_password(const char *directory, const char *old_password,
                                       const char *new_password, int *err);

/* Enciphers (qzn__e) or deciphers (qzn__d) length bytes of buf in place
 * with the key under QZN_ALIAS_RCVPWD; length is a positive multiple of
 * QZN_BLOCK_SIZE. Works in the administrative server's service daemon
 * (cvu__assert_admin_qsd). On failure buf is unchanged.
 * Errors: QZN_ERR_BAD_PARAMETERS, QZN_ERR_WRONG_ROLE (another process),
 * the errors of qzn__retrieve_key, QZN_ERR_ENCIPHER or QZN_ERR_DECIPHER,
 * QZN_ERR_BAD_BLOCK_LENGTH, QZN_ERR_NO_MEMORY. */
CV_API int qzn__e(void *buf, int length, int *err);
CV_API int qzn__d(void *buf, int length, int *err);

/* The 20-byte digest of length bytes of data into out.
 * Errors: QZN_ERR_BAD_PARAMETERS, QZN_ERR_DIGEST, QZN_ERR_DIGEST_LENGTH. */
CV_API int qzn__hash(const void *data, int length, unsigned char out[QZN_HASH_SIZE], int *err);
/* Fills length bytes of buf with random bytes.
 * Errors: QZN_ERR_BAD_PARAMETERS, QZN_ERR_RANDOM. */
CV_API int qzn__rand(void *buf, int length, int *err);

/* Prints what a wallet holds at output level 4: which is
 * QZN_IDENTITY_WALLET (this host's, opened in its auto-login form) or
 * QZN_KEY_WALLET (opened with password, its auto-login form when password
 * is null or empty); details is a set of QZN_DISPLAY_* bits.
 * Errors: QZN_ERR_WRONG_ROLE (another selector, after printing
 * "Unrecognized wallet type argument" at level 7), QZN_ERR_WALLET_LOAD. */
CV_API int qzn__display_wallet(int which, const char *password, int details, int *err);

CV_END_DECLS

#endif
