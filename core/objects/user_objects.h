/* User objects (qus__, object type 6): who may log in to the domain, with
 * which class (and so which rights), under which Windows logon identities
 * jobs run for the user, where notices are mailed, and which operating-system
 * users on which hosts act as the user without a password
 * (preauthorisations). Around the record the module gives the password
 * forms the rest of the system shares: the salted login-password hash, the
 * enciphered form of stored Windows passwords and the decoder of their
 * older form.
 *
 * The module registers the user type with the object store, fully (local
 * setup, with an object cache) or with the wire callbacks only (remote
 * setup). State is per thread. */
#ifndef KD_CORE_USER_OBJECTS_H
#define KD_CORE_USER_OBJECTS_H

#include <stdint.h>

#include "core/common/export.h"
#include "core/objects/object_store.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"

/* Version returned by qus__init. */
#define QUS_VERSION 10000

/* The module's error codes (module 178, "qus"). */
#define QUS_ERRORS(X)                                                                              \
    X(QUS_ERR_INVALID_NAME, 0x2000b201, "invalid name")                                            \
    X(QUS_ERR_PASSWORD_TOO_LONG, 0x2000b202, "password too long")                                  \
    X(QUS_ERR_INCORRECT_PASSWORD, 0x2000b203, "incorrect password")                                \
    X(QUS_ERR_BAD_SELECTION, 0x2000b204, "bad selection expression")                               \
    X(QUS_ERR_NO_MEMORY, 0x2000b205, "ran out of memory updating user")
enum { QUS_ERRORS(ER_CODE_CONSTANT) };

/* User flag bits. QUS_FLAG_WALLET_PASSWORDS: the domain passwords are in
 * the qus__encode_password form (without it: the older form that
 * qus__decode_cry_password reads). */
#define QUS_FLAG_PASSWORD 0x1 /* the hash is valid; login asks for the password */
#define QUS_FLAG_WALLET_PASSWORDS 0x2
#define QUS_FLAG_NDMP 0x4 /* an NDMP server user (selection word "ndmp") */

/* Preauthorisation attribute bits: logins of the database media-management
 * module and of kdproxyd ("quil"), command-line logins ("cmdline"). */
#define QUS_PREAUTH_DATABASE 0x1
#define QUS_PREAUTH_CMDLINE 0x2

/* Field sizes, terminator included. */
#define QUS_LEGACY_PASSWORD_SIZE 33
#define QUS_HASH_SIZE 41
#define QUS_SALT_SIZE 10
#define QUS_UNIX_NAME_SIZE 32
#define QUS_UNIX_GROUP_SIZE 32
#define QUS_GIVEN_NAME_SIZE 48
#define QUS_PREAUTH_USER_SIZE 32
#define QUS_PREAUTH_DOMAIN_SIZE 64
/* Longest password; the buffers of the password forms. */
#define QUS_PASSWORD_MAX 16
#define QUS_PASSWORD_SIZE 17         /* a clear password and its terminator */
#define QUS_ENCODED_PASSWORD_SIZE 33 /* 32 hexadecimal digits and a terminator */
/* Bytes of the random source that make a salt ("%02X" each). */
#define QUS_SALT_BYTES 4

/* The version of the packed user fields and their fixed part. */
#define QUS_FORMAT_VERSION 2
#define QUS_PACKED_FIXED 36
/* Most domain strings and preauthorisations in one packed user. */
#define QUS_PACKED_LIST_MAX 255

/* Memory tags of the user's heap fields and preauthorisations. */
#define QUS_EMAIL_TAG "QUS/email"
#define QUS_PREAUTH_TAG "DVdvtool/preauth node"

/* One preauthorisation: the operating-system user user (or "*") on host
 * (nil: any host) in Windows domain domain (or "*") may act as the user
 * without a password, for the logins its attributes allow. */
typedef struct qus_preauth {
    struct qus_preauth *next;
    uu_uuid host;
    char user[QUS_PREAUTH_USER_SIZE];
    char domain[QUS_PREAUTH_DOMAIN_SIZE];
    uint16_t attributes; /* QUS_PREAUTH_* */
} qus_preauth;

/* A user object. The hash and the legacy password never travel in the
 * packed form. */
typedef struct qus_user {
    qob_object header;
    char legacy_password[QUS_LEGACY_PASSWORD_SIZE]; /* read from files, never written */
    char hash[QUS_HASH_SIZE];                       /* 40 upper-case hex digits, or empty */
    char salt[QUS_SALT_SIZE];                       /* 8 upper-case hex digits */
    uint32_t flags;                                 /* QUS_FLAG_* */
    uu_uuid class_uuid;
    tx_text_list *domains; /* triples: Windows domain (or "*"), account, password form */
    char unix_name[QUS_UNIX_NAME_SIZE];
    char unix_group[QUS_UNIX_GROUP_SIZE];
    char *email; /* tag QUS_EMAIL_TAG, or null */
    char given_name[QUS_GIVEN_NAME_SIZE];
    qus_preauth *preauth; /* entries of tag QUS_PREAUTH_TAG; their order means nothing */
} qus_user;

CV_BEGIN_DECLS

/* Counted per-thread init: the first inits the memory, error, text, uuid
 * and cipher modules, the class module, the object store and repository,
 * the network security manager (whose digest and key the password forms
 * use) and the utilities, and registers QUS_ERRORS ("qus", "KD users
 * manager"). Returns QUS_VERSION. */
CV_API int qus__init(void);
/* Ends one qus__init; the last tears down a setup still in force. */
CV_API void qus__term(void);

/* Registers the user type with its cache and every callback (counted), and
 * gives the object store the class of a user for its rights check.
 * Errors: QOB_ERR_ALREADY_REGISTERED (a remote setup is in force),
 * QOB_ERR_NO_MEMORY, QOB_ERR_NOT_REGISTERED (before qus__init). */
CV_API int qus__local_setup(int *err);
/* Ends one local setup; the last flushes the cache and unregisters the
 * type. Returns 1. */
CV_API int qus__local_teardown(int *err);
/* Registers the user type with the pack, unpack, packed-size and free
 * callbacks only (counted apart from the local setups). */
CV_API int qus__rpc_setup(int *err);
/* Ends one remote setup; the last unregisters the type. Returns 1. */
CV_API int qus__rpc_teardown(int *err);

/* The enciphered form of a password into out (QUS_ENCODED_PASSWORD_SIZE):
 * the password in a zero-filled 16-byte block (16 characters leave no
 * terminator), enciphered with the key wallet's password key, as 32
 * upper-case hexadecimal digits. Works where qzn__e works (the
 * administrative server's service daemon). Errors:
 * QUS_ERR_PASSWORD_TOO_LONG (over QUS_PASSWORD_MAX characters), those of
 * qzn__e (out is then not to be used). */
CV_API int qus__encode_password(const char *password, char *out, int *err);
/* The clear password (out: QUS_PASSWORD_SIZE) from the form of
 * qus__encode_password. Errors: QUS_ERR_INCORRECT_PASSWORD (a pair of the
 * first 32 characters that is not hexadecimal), those of qzn__d. */
CV_API int qus__decode_password(const char *hex, char *out, int *err);
/* The same for the older form, deciphered with the platform's block
 * cipher (cry__d). Errors: QUS_ERR_INCORRECT_PASSWORD, those of cry__d. */
CV_API int qus__decode_cry_password(const char *hex, char *out, int *err);
/* The login-password hash into out (QUS_HASH_SIZE): the 20-byte digest of
 * qzn__hash over the password's characters followed by the salt's, as 40
 * upper-case hexadecimal digits (a salt longer than QUS_SALT_SIZE - 1
 * characters counts with its first ones only). Errors:
 * QUS_ERR_PASSWORD_TOO_LONG (over QUS_PASSWORD_MAX characters), those of
 * qzn__hash. */
CV_API int qus__hash_password(const char *password, const char *salt, char *out, int *err);

CV_END_DECLS

#endif
