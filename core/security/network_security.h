/* Network security manager (qzn): the key wallet of the administrative
 * server and its secret store, the encipherment of stored passwords, the
 * digest and random bytes the security code shares, the domain's
 * certificate authority (host certification), revocation lists, and the
 * requests of module 170 with their serving.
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
#include "core/messaging/connection_manager.h"
#include "platform/errors/errors.h"
#include "platform/text/uuid.h"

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

/* ---- Certification ----
 * The administrative server is its domain's certificate authority: its
 * identity wallet holds a self-signed root certificate, and every other
 * host's certificate is signed with the root key. A host is named in its
 * certificate by QZN_DIST_NAME_FORMAT with its uuid text; the peer of an
 * SSL connection is known by that uuid. Files: see core/security/README.md. */
#define QZN_DIST_NAME_FORMAT "CN=%s,O=Tervane,C=US"
#define QZN_DIST_NAME_MAX 127
/* Longest certificate request text message 1 carries. */
#define QZN_CERT_REQ_MAX 2124
/* Key size used when a host identity names none. */
#define QZN_DEFAULT_KEY_SIZE 1024
/* Longest data of a password encipherment request (messages 6 and 8). */
#define QZN_RCVPWD_MAX 128

/* ---- Messages of module 170 (CVD_MODULE_QZN) ----
 * Integers of a body in network order; lengths are totals with the 16-byte
 * header. */
#define QZN__RPC_CERT_REQ_MT 1        /* u32 R, R bytes of request text: 20 + R */
#define QZN__RPC_CRL_REQ_MT 2         /* u32 0: 20 */
#define QZN__BULK_REQ_MT 3            /* u32 transfer word, u32 offset: 24 */
#define QZN__BULK_RES_MT 4            /* see QZN_BULK_* : 36 + C */
#define QZN__RPC_REVOKE_REQ_MT 5      /* 16-byte host uuid (network form): 32 */
#define QZN__ENCRYPT_RCVPWD_REQ_MT 6  /* u32 D, D bytes: 20 + D */
#define QZN__ENCRYPT_RCVPWD_RES_MT 7  /* u32 D, D bytes */
#define QZN__DECRYPT_RCVPWD_REQ_MT 8  /* as 6 */
#define QZN__DECRYPT_RCVPWD_RES_MT 9  /* as 7 */
#define QZN_WORD_REQ_LEN 20
#define QZN_BULK_REQ_LEN 24
#define QZN_REVOKE_REQ_LEN 32
/* Layout of a bulk chunk (message 4) body. */
#define QZN_BULK_TRANSFER_AT 0
#define QZN_BULK_LENGTH_AT 4
#define QZN_BULK_REMAINING_AT 8
#define QZN_BULK_NEXT_AT 12
#define QZN_BULK_LAST_AT 16
#define QZN_BULK_DATA_AT 20
#define QZN_BULK_RES_HEADER 36 /* header and fixed body of a chunk */

/* What the serving daemon tells qzn__serve about itself and the peer. */
typedef struct qzn_serving {
    int is_admin_server; /* this daemon is the administrative server's */
    int trusted_hosts;   /* the security policy's "trusted hosts" is on */
    int autocertissue;   /* the security policy's "autocertissue" is on */
    /* Login check of a revocation request (message 5): 1 when the user
     * logged in on c holds the modconfig right. A null hook or 0 refuses
     * the request with QOB_ERR_NO_RIGHTS. */
    int (*modconfig)(cvd_connection *c);
    /* Called after a revocation has been answered: closes the daemon's
     * connections from host and re-reads its configuration. May be null. */
    void (*revoked)(const uu_uuid *host, void *arg);
    void *arg;
} qzn_serving;

/* What one served connection keeps between requests: the data of a bulk
 * transfer in progress (tag "QZN/bulk"). Zero-initialise it. */
typedef struct qzn_conn_cxt {
    unsigned char *bulk;
    int bulk_length;
} qzn_conn_cxt;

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
 * QZN_BLOCK_SIZE. In the administrative server's service daemon
 * (cvu__assert_admin_qsd) with the key wallet; in any other process through
 * that daemon (message 6 or 8 over the shared connection when it runs SSL,
 * else over a new SSL connection). On failure buf is unchanged.
 * Errors: QZN_ERR_BAD_PARAMETERS, the errors of qzn__retrieve_key,
 * QZN_ERR_ENCIPHER or QZN_ERR_DECIPHER, QZN_ERR_BAD_BLOCK_LENGTH,
 * QZN_ERR_NO_MEMORY; from another process also the server's answer
 * (QZN_ERR_NEEDS_SECURE_CONNECTION, 0x2000881d, QZN_ERR_PASSWORD_TOO_LONG),
 * QZN_ERR_BAD_RESPONSE and connection errors. */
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

/* Creates the administrative server's identity wallet as its domain's
 * root: a key pair of key_size bits (at least 2048), a request and a
 * self-signed certificate for dist_name valid until valid_until (seconds),
 * "certificate.txt" and "certreq.txt", the wallet under password in both
 * forms, and the master revocation list. unused is not read.
 * Errors: QZN_ERR_BAD_PARAMETERS, QZN_ERR_WALLET_CREATE,
 * QZN_ERR_REQUEST_CREATE, QZN_ERR_CERT_CREATE, QZN_ERR_WALLET_STORE,
 * QZN_ERR_CRL_CREATE, the configuration manager's path errors,
 * 0x10000000 + errno when a mode cannot be set. */
CV_API int qzn__create_and_store_root_wallet(const char *password, const char *dist_name,
                                             int key_size, int64_t valid_until, int unused,
                                             int *err);
/* A host's side of certification: a new key pair and request (wallet under
 * the host uuid's text), message 1 to the administrative server and, when
 * the answer is a certificate pair whose certificate verifies against its
 * CA, names this host and carries its key, "certificate_ca.txt",
 * "certificate.txt" and both into the wallet.
 * Errors: QZN_ERR_WRONG_ROLE (on the administrative server),
 * QZN_ERR_BAD_PARAMETERS, QZN_ERR_WALLET_CREATE, QZN_ERR_REQUEST_CREATE,
 * QZN_ERR_WALLET_STORE, QZN_ERR_CERT_TOO_LONG (before connecting),
 * QZN_ERR_CERT_CREATE (a pair that does not verify), the server's answer
 * (0x2000a603: manual provisioning), connection and bulk errors. */
CV_API int qzn__request_certificate(const uu_uuid *host, const char *dist_name, int key_size,
                                    int *err);
/* The administrative server's side: writes the request as the host's
 * "certreq.txt", signs it for the host's name, writes the host's
 * "certificate.txt" and "cert-chain.txt" and hands out the pair (root
 * certificate text, NUL, host certificate text, NUL; tag "QZN/CA cert and ID
 * cert"; free with mm__free). A request whose name is not the host's is
 * refused and nothing is signed.
 * Errors: QZN_ERR_BAD_PARAMETERS, QZN_ERR_SUSPECT_IDENTITY,
 * QZN_ERR_WALLET_LOAD, QZN_ERR_CERT_CREATE, QZN_ERR_NO_MEMORY, file errors. */
CV_API int qzn__create_signed_certificate(const uu_uuid *host, int length, const char *request,
                                          int *pair_length, char **pair, int *err);
/* Imports "certificate_ca.txt" as trust point and "certificate.txt" as
 * this host's certificate into its identity wallet (manual provisioning).
 * Errors: QZN_ERR_WALLET_LOAD, QZN_ERR_CA_IMPORT, QZN_ERR_ID_IMPORT,
 * QZN_ERR_WALLET_STORE. */
CV_API int qzn__import_certificate(int *err);
/* 1 when this host's identity wallet (opened with host's uuid text) holds
 * a request, a certificate and a trust point whose details can be read.
 * Errors: QZN_ERR_WALLET_LOAD, QZN_ERR_NOT_CERTIFIED. */
CV_API int qzn__am_i_certified(const uu_uuid *host, int *err);
/* Removes this host's certification: the SSL layer's cached wallet, then
 * "wallet.auto", "wallet.p12", the request, certificate, CA certificate,
 * chain and local revocation list (a missing file is no error; every file
 * is tried and the first failure is the result).
 * Errors: those of zn__close_wallet, the configuration manager's path
 * errors, 0x10000000 + errno of a removal. */
CV_API int qzn__decertify(int *err);
/* The host uuid a distinguished name names: the text after "CN=" up to 36
 * characters or a comma. Errors: QZN_ERR_BAD_DIST_NAME. */
CV_API int qzn__get_uuid_from_dist_name(const char *dist_name, uu_uuid *uuid, int *err);

/* ---- Revocation lists ----
 * The master list "security/crl.txt" of the administrative directory and
 * each host's local copy "crl.txt" of its identity wallet directory, both
 * signed by the root, mode 0644. */
/* Creates the master list unless it exists (even when invalid).
 * Errors: QZN_ERR_WALLET_LOAD, QZN_ERR_CRL_CREATE, path errors. */
CV_API int qzn__create_master_crl(int *err);
/* A copy of the master list (tag "QZN/master CRL"; free with mm__free).
 * Errors: QZN_ERR_BAD_PARAMETERS, QZN_ERR_WRONG_ROLE, QZN_ERR_NO_MEMORY,
 * file errors. */
CV_API int qzn__read_master_crl(int *length, char **buf, int *err);
/* Refreshes this host's local list: on the administrative server a copy of
 * the master list; elsewhere message 2 on a new connection without SSL (the
 * list is public and its signature is checked), the list taken only when
 * it verifies against "certificate_ca.txt" (else QZN_ERR_CRL_CREATE and
 * the old list kept).
 * Errors: QZN_ERR_CRL_CREATE, file errors, connection and bulk errors. */
CV_API int qzn__update_local_crl(int *err);
/* Asks the administrative server (message 5) to revoke host's
 * certification, over the shared connection when it runs SSL (where the
 * program logged in), else over a new SSL connection. Errors: the server's
 * answer (QOB_ERR_NO_RIGHTS without a login holding modconfig), connection
 * errors. */
CV_API int qzn__request_revocation(const uu_uuid *host, int *err);
/* The administrative server's revocation: adds host's certificate to the
 * master list and signs it again.
 * Errors: QZN_ERR_WRONG_ROLE, QZN_ERR_WALLET_LOAD, QZN_ERR_CRL_CREATE (also
 * for a missing certificate file), QZN_ERR_ALREADY_REVOKED. */
CV_API int qzn__revoke_host_certification(const uu_uuid *host, int *err);

/* ---- Serving module 170 ----
 * Serves the request just read on c (module CVD_MODULE_QZN) and answers
 * it; an error is answered as a STATUS of its code. Returns 0 only when an
 * answer could not be sent (*err). */
CV_API int qzn__serve(cvd_connection *c, qzn_conn_cxt *cxt, const qzn_serving *sv, int *err);
/* Releases what a connection kept. */
CV_API void qzn__end_conn(qzn_conn_cxt *cxt);

CV_END_DECLS

#endif
