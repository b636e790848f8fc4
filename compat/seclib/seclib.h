/* Security library (sl_*): TLS sessions on connected sockets, identity
 * wallets and revocation lists. This is the seam between Keldrin and the TLS
 * implementation underneath; nothing above this folder sees its types.
 *
 * Every call that can fail returns 0 on success or one of the SL_ERR_*
 * numbers below. A session works on a non-blocking socket: a call that would
 * have to wait for the socket answers SL_ERR_AGAIN, and sl_wants_write tells
 * which way the caller should wait before calling again. */
#ifndef KD_COMPAT_SECLIB_H
#define KD_COMPAT_SECLIB_H

/* seclib_loader.cpp defines the calls again, hidden in the library or
 * program that links it, before it includes this header. */
#ifndef SL_API
#define SL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Answers of the calls. */
#define SL_ERR_NO_MEMORY 28750          /* an allocation failed */
#define SL_ERR_INIT 28751               /* the TLS library could not be set up */
#define SL_ERR_BAD_ARGUMENT 28752       /* a null or unusable argument */
#define SL_ERR_WALLET_OPEN 28753        /* the wallet is missing or unreadable */
#define SL_ERR_NO_PERSONA 28754         /* the wallet holds no certificate with its key */
#define SL_ERR_CRL_FILE 28755           /* the revocation list cannot be read */
#define SL_ERR_SOCKET 28756             /* the socket failed (see sl_socket_error) */
#define SL_ERR_NO_PEER_CREDENTIAL 28757 /* the peer presented no certificate */
#define SL_ERR_BUFFER_TOO_SMALL 28758   /* the text does not fit the caller's buffer */
#define SL_ERR_ALGORITHM 28759          /* an algorithm number this library does not know */
#define SL_ERR_CRYPTO 28760             /* the cipher, digest or random source failed */
#define SL_ERR_BAD_ENCODING 28761       /* the text is not valid base64 */
#define SL_ERR_WALLET_STORE 28762       /* a wallet file cannot be written */
#define SL_ERR_NO_ALIAS 28763           /* the secret store has no such alias */
#define SL_ERR_REQUEST 28764            /* a request is malformed or not signed by its key */
#define SL_ERR_CERTIFICATE 28765        /* a certificate cannot be made or read */
#define SL_ERR_KEY_MISMATCH 28766       /* the certificate does not carry the wallet's key */
#define SL_ERR_NOT_VERIFIED 28767       /* a certificate or list does not verify */
#define SL_ERR_CRL 28768                /* a revocation list cannot be made, read or written */
#define SL_ERR_ALREADY_REVOKED 28769    /* the certificate is on the list already */
#define SL_ERR_NO_ITEM 28770            /* the wallet holds no such request or certificate */
#define SL_ERR_PROTOCOL 28858           /* the peer broke the protocol */
#define SL_ERR_NEGOTIATION 28859        /* no version or parameters in common */
#define SL_ERR_FATAL_ALERT 28860        /* the peer sent a fatal alert */
#define SL_ERR_AGAIN 28861              /* the socket would block: call again */
#define SL_ERR_CLOSED 28864             /* the peer closed the session */
#define SL_ERR_CLOSED_ON_ERROR 28865    /* the peer closed the connection during an error */
#define SL_ERR_CERT_EXPIRED 28869       /* a certificate of the chain has expired */
#define SL_ERR_CERT_INVALID 29024       /* the peer's certificate chain does not validate */
#define SL_ERR_NO_CIPHER 29039          /* no cipher suite in common */

/* Roles of a session. */
#define SL_ROLE_SERVER 1 /* this side accepted the connection */
#define SL_ROLE_CLIENT 2 /* this side connected */

/* Authentication of a session. */
#define SL_AUTH_ANONYMOUS 6 /* anonymous key exchange on TLS 1.2: encryption only */
#define SL_AUTH_WALLET 102  /* the wallet's certificate, the peer's chain verified */

/* The file a wallet location (a directory) holds: a PKCS#12 bundle of the
 * host's certificate, its key and the certificates it trusts, with an empty
 * password, readable by its owner alone. */
#define SL_WALLET_AUTO_LOGIN "wallet.auto"
/* The same bundle protected by the wallet's password. */
#define SL_WALLET_FILE "wallet.p12"

typedef struct sl_context sl_context; /* one initialisation of the library */
typedef struct sl_wallet sl_wallet;   /* an opened wallet */
typedef struct sl_config sl_config;   /* the settings of sessions of one role and mode */
typedef struct sl_session sl_session; /* a session on one socket */
typedef struct sl_cipher sl_cipher;   /* a block cipher kept under one key */

/* Initialises the library; *ctx receives the handle.
 * Returns 0, SL_ERR_NO_MEMORY or SL_ERR_INIT. */
SL_API int sl_initialize(sl_context **ctx);
/* Releases a handle of sl_initialize and clears *ctx; a null is accepted. */
SL_API void sl_deinitialize(sl_context **ctx);

/* Opens the wallet kept in the directory location (length bytes of text):
 * SL_WALLET_FILE with password, or with a null or empty password the
 * auto-login file SL_WALLET_AUTO_LOGIN.
 * Returns 0, SL_ERR_BAD_ARGUMENT, SL_ERR_WALLET_OPEN, SL_ERR_NO_PERSONA or
 * SL_ERR_NO_MEMORY. */
SL_API int sl_session_open_wallet(sl_context *ctx, const char *location, int length,
                                  const char *password, sl_wallet **wallet);
/* Closes a wallet and clears *wallet. Returns 0 or SL_ERR_BAD_ARGUMENT. */
SL_API int sl_close_wallet(sl_context *ctx, sl_wallet **wallet);
/* Copies the distinguished name of the wallet's own certificate into buf.
 * Returns 0, SL_ERR_BAD_ARGUMENT, SL_ERR_NO_PERSONA or
 * SL_ERR_BUFFER_TOO_SMALL. */
SL_API int sl_wallet_dist_name(const sl_wallet *wallet, char *buf, int size);

/* Opens the wallet kept in the directory location (length bytes of text)
 * with everything it holds: persona, trust points and secret store. A
 * wallet without a persona (a key wallet) opens too. Password as for
 * sl_session_open_wallet.
 * Returns 0, SL_ERR_BAD_ARGUMENT, SL_ERR_WALLET_OPEN or SL_ERR_NO_MEMORY. */
SL_API int sl_open_wallet(sl_context *ctx, const char *location, int length, const char *password,
                          sl_wallet **wallet);
/* A new wallet holding nothing, closed with sl_close_wallet.
 * Returns 0, SL_ERR_BAD_ARGUMENT or SL_ERR_NO_MEMORY. */
SL_API int sl_create_empty_wallet(sl_context *ctx, sl_wallet **wallet);
/* Writes the wallet as SL_WALLET_FILE of the directory location under a
 * non-empty password. The file is replaced whole (a new file renamed over
 * the old one) and is readable by its owner alone (0600).
 * Returns 0, SL_ERR_BAD_ARGUMENT or SL_ERR_WALLET_STORE. */
SL_API int sl_store_wallet(sl_context *ctx, const sl_wallet *wallet, const char *location,
                           int length, const char *password);
/* Writes the wallet as the auto-login file SL_WALLET_AUTO_LOGIN (the empty
 * password), as sl_store_wallet. */
SL_API int sl_store_clear_wallet(sl_context *ctx, const sl_wallet *wallet, const char *location,
                                 int length);

/* What the wallet's persona holds: pending certificate requests, its own
 * certificates and trust points, counted into the three outs.
 * Returns 0 or SL_ERR_BAD_ARGUMENT. */
SL_API int sl_get_persona_counts(const sl_wallet *wallet, int *requests, int *certificates,
                                 int *trust_points);

/* The secret store of a wallet: byte strings under text aliases. */
/* *present receives 1 when the alias holds a secret, else 0.
 * Returns 0 or SL_ERR_BAD_ARGUMENT. */
SL_API int sl_contains_alias(const sl_wallet *wallet, const char *alias, int *present);
/* Sets the secret of an alias (length bytes, replacing any earlier one).
 * Returns 0, SL_ERR_BAD_ARGUMENT or SL_ERR_NO_MEMORY. */
SL_API int sl_set_secret(sl_wallet *wallet, const char *alias, const void *secret, int length);
/* Removes an alias and its secret. Returns 0, SL_ERR_BAD_ARGUMENT or
 * SL_ERR_NO_ALIAS. */
SL_API int sl_delete_secret(sl_wallet *wallet, const char *alias);
/* The length of an alias's secret in *length. Returns 0,
 * SL_ERR_BAD_ARGUMENT or SL_ERR_NO_ALIAS. */
SL_API int sl_get_secret_length(const sl_wallet *wallet, const char *alias, int *length);
/* Copies an alias's secret into buf (size bytes); *length receives its
 * length. Returns 0, SL_ERR_BAD_ARGUMENT, SL_ERR_NO_ALIAS or
 * SL_ERR_BUFFER_TOO_SMALL. */
SL_API int sl_get_secret(const sl_wallet *wallet, const char *alias, void *buf, int size,
                         int *length);
/* The number of aliases in *count. Returns 0 or SL_ERR_BAD_ARGUMENT. */
SL_API int sl_get_secret_store_length(const sl_wallet *wallet, int *count);
/* The length of the index'th alias (from 0) in *length. Returns 0 or
 * SL_ERR_BAD_ARGUMENT. */
SL_API int sl_get_alias_length(const sl_wallet *wallet, int index, int *length);
/* Copies the index'th alias and a NUL into buf (size bytes). Returns 0,
 * SL_ERR_BAD_ARGUMENT or SL_ERR_BUFFER_TOO_SMALL. */
SL_API int sl_get_alias(const sl_wallet *wallet, int index, char *buf, int size);

/* Settings for sessions of role (SL_ROLE_*) and auth (SL_AUTH_*); wallet is
 * required for SL_AUTH_WALLET and kept referenced (close it after the
 * config). Anonymous sessions use TLS 1.2 with anonymous Diffie-Hellman
 * suites only; certificate sessions use TLS 1.2 or later with the library's
 * default suites, and both sides present and verify certificates.
 * Returns 0, SL_ERR_BAD_ARGUMENT, SL_ERR_NO_MEMORY or SL_ERR_INIT. */
SL_API int sl_configure(sl_context *ctx, int role, int auth, sl_wallet *wallet, sl_config **config);
/* Checks peers against the revocation list in the PEM or DER file at path.
 * Returns 0, SL_ERR_BAD_ARGUMENT or SL_ERR_CRL_FILE. */
SL_API int sl_set_crl_file(sl_config *config, const char *path);
/* Releases settings and clears *config; a null is accepted. */
SL_API void sl_destroy_config(sl_config **config);

/* A session of config on the connected socket fd (which stays the caller's).
 * Returns 0, SL_ERR_BAD_ARGUMENT or SL_ERR_NO_MEMORY. */
SL_API int sl_create_ctx(sl_config *config, int fd, sl_session **session);
/* Releases a session (without closing it) and clears *session. */
SL_API void sl_destroy_ctx(sl_session **session);

/* With on nonzero the session's sends and receives never wait, also on a
 * blocking socket: a call that would wait answers SL_ERR_AGAIN (a daemon
 * drives such a session from its event loop and serves others meanwhile).
 * Returns 0 or SL_ERR_BAD_ARGUMENT. */
SL_API int sl_set_no_wait(sl_session *session, int on);

/* Runs the handshake as far as the socket allows. Returns 0 when done,
 * SL_ERR_AGAIN, or the failure: SL_ERR_PROTOCOL, SL_ERR_NEGOTIATION,
 * SL_ERR_FATAL_ALERT, SL_ERR_CLOSED, SL_ERR_CLOSED_ON_ERROR,
 * SL_ERR_CERT_EXPIRED, SL_ERR_CERT_INVALID, SL_ERR_NO_CIPHER, SL_ERR_SOCKET. */
SL_API int sl_handshake(sl_session *session);
/* 1 when the last SL_ERR_AGAIN waits for the socket to take data, 0 when it
 * waits for data to arrive. */
SL_API int sl_wants_write(const sl_session *session);

/* Reads at most len bytes: what has arrived, waiting (on a blocking socket)
 * only while nothing has; *count receives how many (at least 1 on success).
 * Returns 0, SL_ERR_AGAIN, SL_ERR_CLOSED, SL_ERR_CLOSED_ON_ERROR, SL_ERR_SOCKET
 * or SL_ERR_PROTOCOL. */
SL_API int sl_read(sl_session *session, void *buf, int len, int *count);
/* Writes len bytes; *count receives len. When the socket fills the answer
 * is SL_ERR_AGAIN: call again with the same bytes (the session keeps what
 * it has sent of them).
 * Returns 0, SL_ERR_AGAIN, SL_ERR_CLOSED, SL_ERR_SOCKET or SL_ERR_PROTOCOL. */
SL_API int sl_write(sl_session *session, const void *buf, int len, int *count);
/* 1 when the session holds bytes (decrypted or not) that a read takes
 * without the socket becoming readable. */
SL_API int sl_pending(const sl_session *session);
/* Sends the closing alert. Returns 0 or SL_ERR_AGAIN (call again). */
SL_API int sl_close(sl_session *session);

/* The negotiated cipher suite's registry number in *suite. Returns 0 or
 * SL_ERR_BAD_ARGUMENT before a handshake. */
SL_API int sl_get_negotiated_cipher(const sl_session *session, int *suite);
/* The negotiated suite's name, or null before a handshake. */
SL_API const char *sl_cipher_spec_to_str(const sl_session *session);
/* Copies the distinguished name of the peer's certificate into buf (size
 * bytes with the terminating NUL). Returns 0, SL_ERR_NO_PEER_CREDENTIAL or
 * SL_ERR_BUFFER_TOO_SMALL. */
SL_API int sl_get_peer_dist_name(const sl_session *session, char *buf, int size);
/* The errno of the last failed socket call of the session, 0 when none. */
SL_API int sl_socket_error(const sl_session *session);

/* Cryptographic primitives. The numbers below are the ones stored keys,
 * secret entries and keystores carry, so every host of a domain must read
 * them the same way: they are fixed here once. */

/* Digest algorithms of sl_digest. */
#define SL_DIGEST_SHA1 57005  /* SHA-1, 20 bytes */
#define SL_DIGEST_MD5 48815   /* MD5, 16 bytes */
#define SL_DIGEST_MAX_SIZE 20 /* the largest digest of the algorithms above */

/* Block cipher of sl_encipher and sl_decipher: AES in ECB mode without
 * padding (the length is a multiple of 16 and the output as long as the
 * input); the key length (16, 24 or 32 bytes) picks AES-128, -192 or -256. */
#define SL_CIPHER_AES_ECB_ENCIPHER 0x87001002u
#define SL_CIPHER_AES_ECB_DECIPHER 0x07001002u
#define SL_CIPHER_BLOCK_SIZE 16

/* Key derivation of sl_derive_key: PBKDF2 with HMAC-SHA-1. */
#define SL_DERIVE_PBKDF2_HMAC_SHA1 1

/* The digest (SL_DIGEST_*) of length bytes of data into out (at least
 * SL_DIGEST_MAX_SIZE bytes); *out_length receives the digest's size.
 * Returns 0, SL_ERR_BAD_ARGUMENT, SL_ERR_ALGORITHM or SL_ERR_CRYPTO. */
SL_API int sl_digest(int algorithm, const void *data, int length, unsigned char *out,
                     int *out_length);
/* Fills length bytes of buf from the system's cryptographic random source.
 * Returns 0, SL_ERR_BAD_ARGUMENT or SL_ERR_CRYPTO. */
SL_API int sl_random_bytes(void *buf, int length);
/* Enciphers (algorithm SL_CIPHER_AES_ECB_ENCIPHER) length bytes of in with
 * key into out (length bytes; it may be in); *out_length receives length.
 * Returns 0, SL_ERR_BAD_ARGUMENT (a length that is not a positive multiple
 * of SL_CIPHER_BLOCK_SIZE, a key of another size), SL_ERR_ALGORITHM or
 * SL_ERR_CRYPTO. */
SL_API int sl_encipher(unsigned algorithm, const void *key, int key_length, const void *in,
                       int length, void *out, int *out_length);
/* Deciphers with SL_CIPHER_AES_ECB_DECIPHER; as sl_encipher. */
SL_API int sl_decipher(unsigned algorithm, const void *key, int key_length, const void *in,
                       int length, void *out, int *out_length);
/* The cipher of sl_encipher or sl_decipher (algorithm) under key, set up once
 * for many calls of sl_cipher_run: a caller that ciphers block after block
 * under the same key does not pay for the key's schedule at every block.
 * The key's schedule stays in memory until sl_cipher_destroy wipes it.
 * Returns 0, SL_ERR_BAD_ARGUMENT (a key of another size), SL_ERR_ALGORITHM,
 * SL_ERR_NO_MEMORY or SL_ERR_CRYPTO. */
SL_API int sl_cipher_create(unsigned algorithm, const void *key, int key_length,
                            sl_cipher **cipher);
/* Ciphers length bytes of in into out as sl_encipher or sl_decipher. */
SL_API int sl_cipher_run(sl_cipher *cipher, const void *in, int length, void *out, int *out_length);
/* Releases a cipher and sets *cipher to null; a null is accepted. */
SL_API void sl_cipher_destroy(sl_cipher **cipher);
/* Base64 (RFC 4648, standard alphabet, '=' padding, no line breaks) of
 * length bytes of data into out, which receives the text and a NUL (size
 * bytes in all); *out_length receives the text's length.
 * Returns 0, SL_ERR_BAD_ARGUMENT or SL_ERR_BUFFER_TOO_SMALL. */
SL_API int sl_base64_encode(const void *data, int length, char *out, int size, int *out_length);
/* Decodes length characters of base64 text (as sl_base64_encode writes it:
 * a multiple of four, padded) into out (size bytes); *out_length receives
 * the byte count. Returns 0, SL_ERR_BAD_ARGUMENT, SL_ERR_BAD_ENCODING or
 * SL_ERR_BUFFER_TOO_SMALL. */
SL_API int sl_base64_decode(const char *text, int length, void *out, int size, int *out_length);
/* Derives out_length bytes of key into out from a password and salt with
 * the selector's method (SL_DERIVE_*) and iterations rounds.
 * Returns 0, SL_ERR_BAD_ARGUMENT, SL_ERR_ALGORITHM or SL_ERR_CRYPTO. */
SL_API int sl_derive_key(int selector, const void *password, int password_length, const void *salt,
                         int salt_length, int iterations, void *out, int out_length);

/* ---- Certificates ----
 * A wallet's persona is a key pair, at most one pending certificate request,
 * its own certificate (which carries the key) and the certificates it
 * trusts (trust points). Texts of requests and certificates are PEM
 * (RFC 7468: base64 in lines of 64 characters). A distinguished name is
 * the text "CN=...,O=...,C=..." (at most SL_DIST_NAME_MAX characters): its
 * parts in the order given, which is also the order in which they are
 * shown. */

/* Key sizes below this are raised to it: shorter keys are refused by TLS
 * libraries at their default security level. */
#define SL_MIN_KEY_BITS 2048
#define SL_DIST_NAME_MAX 255

/* Files sl_store_identity writes into a directory. */
#define SL_REQUEST_FILE "certreq.txt"
#define SL_CERTIFICATE_FILE "certificate.txt"

/* Items of a persona. */
#define SL_ITEM_REQUEST 1
#define SL_ITEM_CERTIFICATE 2
#define SL_ITEM_TRUST_POINT 3

/* Certificate status in a revocation list (sl_check_cert_status). */
#define SL_CERT_STATUS_GOOD 0
#define SL_CERT_STATUS_REVOKED 3

/* What the wallet says of one of its items. */
typedef struct sl_item_info {
    char dist_name[SL_DIST_NAME_MAX + 1];
    char issuer[SL_DIST_NAME_MAX + 1]; /* empty for a request */
    char key_usage[128];               /* empty when the certificate says none */
    int key_bits;
    long long not_before; /* seconds since 1970 (UTC); 0 for a request */
    long long not_after;
} sl_item_info;

/* Makes a new RSA key pair of key_bits (at least SL_MIN_KEY_BITS) and a
 * request for dist_name signed with it; they replace the wallet's key and
 * pending request. Returns 0, SL_ERR_BAD_ARGUMENT (also for a name that is
 * not of the form above), SL_ERR_REQUEST or SL_ERR_NO_MEMORY. */
SL_API int sl_add_cert_request(sl_context *ctx, sl_wallet *wallet, const char *dist_name,
                               int key_bits);
/* Signs the wallet's pending request with its own key as the root of a
 * domain (a certificate authority valid from now to not_after) and makes
 * the result both the wallet's certificate and a trust point.
 * Returns 0, SL_ERR_BAD_ARGUMENT, SL_ERR_NO_ITEM (no request) or
 * SL_ERR_CERTIFICATE. */
SL_API int sl_create_root_certificate(sl_context *ctx, sl_wallet *wallet, long long not_after);
/* Signs the request text (length bytes) with the key and certificate of
 * issuer for subject (the request's own name when null), valid from now to
 * not_after; the certificate's PEM text goes into out (size bytes with a
 * NUL), its length into *out_length.
 * Returns 0, SL_ERR_BAD_ARGUMENT, SL_ERR_REQUEST, SL_ERR_NO_ITEM (issuer
 * without key or certificate), SL_ERR_CERTIFICATE, SL_ERR_BUFFER_TOO_SMALL
 * or SL_ERR_NO_MEMORY. */
SL_API int sl_sign_request(sl_context *ctx, const sl_wallet *issuer, const char *request,
                           int length, const char *subject, long long not_after, char *out,
                           int size, int *out_length);
/* The distinguished name of the request text into buf (size bytes).
 * Returns 0, SL_ERR_BAD_ARGUMENT, SL_ERR_REQUEST or SL_ERR_BUFFER_TOO_SMALL. */
SL_API int sl_get_request_dist_name(const char *request, int length, char *buf, int size);

/* The item type of a type name: "NZDST_CLEAR_PTP" is a trust point,
 * "NZDST_CERTIFICATE" the wallet's own certificate.
 * Returns 0 or SL_ERR_BAD_ARGUMENT. */
SL_API int sl_map_string_to_type(const char *name, int *item);
/* Adds the certificate text as item (SL_ITEM_TRUST_POINT, or
 * SL_ITEM_CERTIFICATE, which must carry the wallet's key and replaces the
 * wallet's certificate). A trust point the wallet holds already is not
 * added twice. Returns 0, SL_ERR_BAD_ARGUMENT, SL_ERR_CERTIFICATE,
 * SL_ERR_KEY_MISMATCH or SL_ERR_NO_MEMORY. */
SL_API int sl_import_certificate(sl_context *ctx, sl_wallet *wallet, int item, const char *text,
                                 int length);
/* Writes the pending request (SL_ITEM_REQUEST) as SL_REQUEST_FILE or the
 * wallet's certificate (SL_ITEM_CERTIFICATE) as SL_CERTIFICATE_FILE into
 * the directory location (length bytes), replacing it whole, mode 0600.
 * Returns 0, SL_ERR_BAD_ARGUMENT, SL_ERR_NO_ITEM or SL_ERR_WALLET_STORE. */
SL_API int sl_store_identity(sl_context *ctx, const sl_wallet *wallet, int item,
                             const char *location, int length);
/* The PEM text of an item (the index'th trust point, from 0) into buf
 * (size bytes with a NUL); *out_length receives its length.
 * Returns 0, SL_ERR_BAD_ARGUMENT, SL_ERR_NO_ITEM, SL_ERR_BUFFER_TOO_SMALL,
 * SL_ERR_CERTIFICATE (the item cannot be written) or SL_ERR_NO_MEMORY. */
SL_API int sl_get_item_text(const sl_wallet *wallet, int item, int index, char *buf, int size,
                            int *out_length);
/* What an item holds. Returns 0, SL_ERR_BAD_ARGUMENT or SL_ERR_NO_ITEM. */
SL_API int sl_get_item_info(const sl_wallet *wallet, int item, int index, sl_item_info *info);
/* Verifies the certificate text against the authority's certificate text:
 * its signature, the authority's right to sign, both validity periods and,
 * with a crl_path, that the list (signed by the authority) does not name it.
 * Returns 0, SL_ERR_CERTIFICATE (a text, or an authority text, that is not
 * a certificate), SL_ERR_CRL, SL_ERR_NOT_VERIFIED or SL_ERR_NO_MEMORY. */
SL_API int sl_verify_certificate(const char *ca, int ca_length, const char *certificate,
                                 int length, const char *crl_path);
/* 1 when the certificate text carries the wallet's key, else 0. */
SL_API int sl_certificate_has_key(const sl_wallet *wallet, const char *certificate, int length);
/* The time t as "YYYY-MM-DD hh:mm:ss" (UTC) into buf (at least 20 bytes).
 * Returns 0 or SL_ERR_BAD_ARGUMENT. */
SL_API int sl_time_to_text(long long t, char *buf, int size);

/* ---- Revocation lists ----
 * A list is a PEM X.509 revocation list signed by the issuing wallet's key
 * and naming its certificate's subject as issuer; it is written whole (a
 * new file renamed over the old one), mode 0644: every host reads it. */

/* Writes an empty list valid from now to next_update at path.
 * Returns 0, SL_ERR_BAD_ARGUMENT, SL_ERR_NO_ITEM (issuer without key or
 * certificate) or SL_ERR_CRL. */
SL_API int sl_create_crl(sl_context *ctx, const sl_wallet *issuer, long long next_update,
                         const char *path);
/* *status receives SL_CERT_STATUS_REVOKED when the list at path names the
 * certificate text's serial, else SL_CERT_STATUS_GOOD.
 * Returns 0, SL_ERR_BAD_ARGUMENT, SL_ERR_CERTIFICATE or SL_ERR_CRL. */
SL_API int sl_check_cert_status(sl_context *ctx, const char *path, const char *certificate,
                                int length, int *status);
/* Adds the certificate text's serial to the list at path (revoked now),
 * signs it again with issuer, valid to next_update, and writes it back.
 * Returns 0, SL_ERR_BAD_ARGUMENT, SL_ERR_CERTIFICATE, SL_ERR_NO_ITEM,
 * SL_ERR_ALREADY_REVOKED (the file unchanged) or SL_ERR_CRL. */
SL_API int sl_revoke_cert(sl_context *ctx, const sl_wallet *issuer, const char *path,
                          const char *certificate, int length, long long next_update);
/* Checks that length bytes of data are a revocation list signed by the
 * authority's certificate text. Returns 0, SL_ERR_CERTIFICATE (the
 * authority's), SL_ERR_CRL (data that is not a list) or
 * SL_ERR_NOT_VERIFIED. */
SL_API int sl_verify_crl(const char *ca, int ca_length, const void *data, int length);

#ifdef __cplusplus
}
#endif

#endif
