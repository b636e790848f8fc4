/* kdtool (cvt__): The domain's users and classes, domain initialisation and upgrade. */
#ifndef KD_PROGRAMS_KDTOOL_DOMAIN_KDTOOL_DOMAIN_H
#define KD_PROGRAMS_KDTOOL_DOMAIN_KDTOOL_DOMAIN_H

#include "programs/kdtool/shell/kdtool_common.h"

KDTOOL_BEGIN_DECLS

/* ---- User options and pre-authorisation ---- */

/* Codes of the user option tables (the low bits of a row's code). */
#define CVT_UOPT_LONG 1
#define CVT_UOPT_SHORT 2
#define CVT_UOPT_PASSWORD 3
#define CVT_UOPT_QUERYPASSWORD 4
#define CVT_UOPT_CLASS 5
#define CVT_UOPT_UNIXNAME 6
#define CVT_UOPT_UNIXGROUP 7
#define CVT_UOPT_DOMAIN_ADD 8     /* mkuser --domain, chuser --adddomain */
#define CVT_UOPT_DOMAIN_SELECT 9  /* lsuser --domain, chuser --rmdomain */
#define CVT_UOPT_NDMPUSER 10      /* with a yes/no value */
#define CVT_UOPT_NDMPUSER_FLAG 11 /* lsuser: without value */
#define CVT_UOPT_EMAIL 12
#define CVT_UOPT_GIVENNAME 13
#define CVT_UOPT_PREAUTH 14
#define CVT_UOPT_ADDPREAUTH 15
#define CVT_UOPT_RMPREAUTH 16
#define CVT_UOPT_NOQUERY 17

/* The options of the user commands, parsed (zeroed first; free with
 * cvt__free_user_options). Domain passwords are kept encoded. */
typedef struct cvt_user_options {
    struct tx_text_list *names; /* operands in order, duplicates kept */
    int no_query;
    int long_count, short_count;
    char password[CVT_PASSWORD_MAX + 1];
    int password_given, password_empty;
    uu_uuid class_uuid;
    uint32_t class_rights;
    char class_name[64];
    int class_given;
    unsigned char ndmp_user; /* 0 not given, CVT_YES, CVT_NO */
    int ndmp_yes;
    char unix_name[32];
    int unix_name_given;
    char unix_group[32];
    int unix_group_given;
    char email[64];
    int email_given;
    char given_name[48];
    int given_name_given;
    struct tx_text_list *domains; /* triples: domain, account, encoded password */
    int domains_given;
    struct tx_text_list *domain_removals;
    int domain_removals_given;
    struct qus_preauth *preauth, *add_preauth, *remove_preauth; /* newest first */
    int preauth_given, add_preauth_given, remove_preauth_given;
} cvt_user_options;

/* The option tables of lsuser, mkuser, chuser, and of rmuser and renuser. */
KDTOOL_API extern const struct go__option cvt__lsuser_options[];
KDTOOL_API extern const struct go__option cvt__mkuser_options[];
KDTOOL_API extern const struct go__option cvt__chuser_options[];
KDTOOL_API extern const struct go__option cvt__rmuser_options[];

/* Parses a user command's words (word 0 the command) against table under
 * the option parser's flags into *out: 1, or 0 after the first error's
 * message with *out freed. Passwords asked for come from the terminal. */
KDTOOL_API int cvt__parse_user_options(int argc, char **argv, int flags,
                                       const struct go__option *table, cvt_user_options *out);
/* Frees what the record holds, clears the passwords and zeroes it. */
KDTOOL_API void cvt__free_user_options(cvt_user_options *options);
/* The attribute words of text ("+" or blanks between them; "quil",
 * "cmdline") added to *attributes: 1, or 0 after a message. */
KDTOOL_API int cvt__parse_preauth_attrs(const char *text, uint16_t *attributes);
/* *conflict 1 (after the message) when a user other than user (exact
 * name; empty for none) holds an entry of entries with the same host,
 * account and domain, else 0. 0 only when the check itself failed. */
KDTOOL_API int cvt__check_preauth_conflicts(const struct qus_preauth *entries, const char *user,
                                            int *conflict);

/* ---- Class commands ---- */

/* Codes of the class option tables: a right option is CVT_COPT_RIGHT plus
 * its right number. */
#define CVT_COPT_RIGHT 0x100
#define CVT_COPT_BROWSE 1
#define CVT_COPT_TERVANE 2
#define CVT_COPT_FS 3
#define CVT_COPT_ABBREVIATE 4
#define CVT_COPT_LONG 5
#define CVT_COPT_SHORT 6
#define CVT_COPT_NOQUERY 7

/* A named right of a class: its word and bit number. */
typedef struct cvt_class_right {
    const char *name;
    int number;
} cvt_class_right;

/* The options of a class command, parsed (free with cvt__free_class_args). */
typedef struct cvt_class_args {
    int long_form, short_form, abbreviate;
    unsigned char no_query;                 /* CVT_CONFIRM_* for cvt__confirm */
    uint32_t yes_mask, no_mask, given_mask; /* bit n: right n */
    int browse, browse_given;               /* QCL_BROWSE_* */
    int tervane, tervane_given;             /* QCL_ACCESS_* */
    int file_system, file_system_given;     /* QCL_ACCESS_* */
    struct tx_text_list *names;
} cvt_class_args;

/* The option tables of mkclass, chclass, lsclass, and of rmclass and
 * renclass. */
KDTOOL_API extern const struct go__option cvt__mkclass_options[];
KDTOOL_API extern const struct go__option cvt__chclass_options[];
KDTOOL_API extern const struct go__option cvt__lsclass_options[];
KDTOOL_API extern const struct go__option cvt__rmclass_options[];
/* The named rights in listing order, ended by a row with a null name. */
KDTOOL_API const cvt_class_right *cvt__class_rights(void);
/* Parses a class command's words (word 0 the command; options and names
 * mixed) against table into *out: 1, or 0 after the first error's message
 * with *out freed. A right's yes sets its bit in the yes mask, no or an
 * empty value in the no mask. */
KDTOOL_API int cvt__parse_class_args(int argc, char **argv, const struct go__option *table,
                                     cvt_class_args *out);
KDTOOL_API void cvt__free_class_args(cvt_class_args *args);
/* 1 when the session's user holds right; else 0 after "Error: no right to
 * perform requested operation". */
KDTOOL_API int cvt__need_right(int right);
/* The class commands (handlers of the table). Commands naming several
 * classes handle each and fail (1) when any failed. */
KDTOOL_API int cvt__mkclass(int argc, char **argv);
KDTOOL_API int cvt__chclass(int argc, char **argv);
KDTOOL_API int cvt__lsclass(int argc, char **argv);
KDTOOL_API int cvt__rmclass(int argc, char **argv);
KDTOOL_API int cvt__renclass(int argc, char **argv);

/* ---- User commands ----
 * Handlers of the table; each named user is handled on its own and the
 * status is 1 when any failed. chuser lets a user with modself change its
 * own password and given name; everything else needs modconfig. */
KDTOOL_API int cvt__mkuser(int argc, char **argv);
KDTOOL_API int cvt__chuser(int argc, char **argv);
KDTOOL_API int cvt__lsuser(int argc, char **argv);
KDTOOL_API int cvt__rmuser(int argc, char **argv);
KDTOOL_API int cvt__renuser(int argc, char **argv);

/* ---- Domain initialisation ----
 * --initnewdomain makes this host the administrative server of a new
 * domain, working on its own object store with the service daemon down.
 * Every operation that "exits" prints its "Error:" line and ends the
 * process with status 1; what earlier steps made stays. */

/* Product name in the service messages. */
#define CVT_PRODUCT_NAME "Keldrin"
/* The longest passwords this tool creates or takes for the domain. */
#define CVT_DOMAIN_PASSWORD_MAX 16
/* The random tervane password's length. */
#define CVT_TERVANE_PASSWORD_LENGTH 16
/* Setting (environment) holding the key wallet password used with
 * --nullpassword and no --keypassword; its default. */
#define CVT_KEY_WALLET_PASSWORD_SETTING "KDKEYWALLETPASSWORD"
#define CVT_DEFAULT_KEY_WALLET_PASSWORD "pinegrove"
/* The host flag of a host whose stored passwords have the current format
 * (beside the host module's certified flag). */
#define CVT_HOST_FLAG_CURRENT_PASSWORDS 0x2
/* The location every domain keeps for recycled media. */
#define CVT_RECYCLE_BIN_LOCATION "Media_Recycle_Bin"

struct cvu_host_id;

/* The whole initialisation (force: --force; start_service: not
 * --noserviced). Returns only on success. */
KDTOOL_API void cvt__init_new_domain(int force, int start_service);
/* The steps once the identity is known: service down, identity file,
 * wallets, host object and keystore, classes, users, recycle location,
 * service up again. Exits on failure. */
KDTOOL_API void cvt__init_domain_core(struct cvu_host_id *id, const char *id_path,
                                      const char *host_name, int start_service);
/* Asks the local kdserviced to exit when idle and waits until it no
 * longer answers. Exits on failure (a busy daemon, no answer, ...). */
KDTOOL_API void cvt__stop_service_daemon(void);
/* Starts kdserviced.service through the service manager (KDSYSTEMCTL,
 * default /usr/bin/systemctl) unless it is active, and waits until it is:
 * 1, or 0 after a "Warning: unable to ..." line with *err (0x10000000 +
 * errno; ETIMEDOUT when it was not active within 60 s). Never exits. */
KDTOOL_API int cvt__start_service_daemon(int *err);
/* Polls the unit's state each second for at most 60 s until it is wanted
 * ("active"): 1, or 0 with *err (ETIMEDOUT, or the service manager's
 * failure). service is the unit's name. */
KDTOOL_API int cvt__wait_service_state(const char *service, const char *wanted, int *err);
/* The admin user gets the given or asked password and e-mail: 1 when it
 * exists (changed or not); 0 with *err 0 when there is none, 0 with *err
 * set after its message when a step failed. */
KDTOOL_API int cvt__update_admin_user(int *err);
/* An existing tervane user without a password gets a random one nobody
 * sees: 1 when it exists; 0 with *err 0 when there is none, 0 with *err
 * after its message when a step failed. */
KDTOOL_API int cvt__secure_tervane_user(int *err);
/* Makes the tervane user (class tervane, a random password, a domain entry
 * for every Windows domain, a pre-authorisation of any host). */
KDTOOL_API int cvt__create_tervane_user(int *err);
/* Asks the admin password (prompt, twice, fewer than 17 characters): 1
 * when given. */
KDTOOL_API int cvt__query_admin_password(void);
/* Creates user (a shell of type 6, freed by the caller) in the class
 * named class_name with the fields given (null for none), then its salt
 * and the hash of password (an empty one too). *created (may be null)
 * gets the cached user. 0 after its message. */
KDTOOL_API int cvt__create_user(struct qob_object *user, struct qob_object **created, int flags,
                                const char *class_name, const struct tx_text_list *domains,
                                const char *unix_name, const char *unix_group, const char *password,
                                const char *email, const char *given_name,
                                const struct qus_preauth *preauth, int *err);
/* length - 1 random printable characters (32 to 127) and a NUL in buf. */
KDTOOL_API int cvt__random_password(char *buf, int length, int *err);
/* A new salt (eight upper-case hex digits) in the user. */
KDTOOL_API int cvt__make_salt(struct qob_object *user, int *err);
/* Makes host's keystore (keystore_flags) and its first key (key_type,
 * algorithm, passphrase or null). */
KDTOOL_API int cvt__create_host_keystore(const uu_uuid *host, int key_type, int algorithm,
                                         const char *passphrase, int keystore_flags, int *err);
/* The names (or, unresolvable, the address texts) of this machine's
 * interfaces into *names without duplicates. 0 after its message. */
KDTOOL_API int cvt__interface_names(struct tx_text_list **names);
/* Resolves name, dropping labels while it does not resolve (a.b.c.d:
 * a.c.d; a.b.c: a); name keeps the form that resolved. 0 after a warning
 * when none does. */
KDTOOL_API int cvt__resolve_loosely(char *name);

/* ---- Domain upgrade ----
 * --upgradedomain converts what an older release stored on the
 * administrative server: host keystores, device locations, uuids in
 * object files, host and policy NDMP passwords, classes, duplication rules
 * naming families, and user passwords; then the admin and tervane users,
 * the recycle location, and the service started again. Every operation
 * that "exits" prints its line and ends the process with status 1. */

/* The whole upgrade. Returns only on success. */
KDTOOL_API void cvt__upgrade_domain(void);
/* The conversions once the identity is known (host: this host's uuid). */
KDTOOL_API void cvt__upgrade_domain_core(const uu_uuid *host, const char *id_path,
                                         const char *host_name);
/* An NDMP password in the platform cipher's hex form (at most 96 hex
 * digits, even) re-enciphered with the key wallet, in place (size bytes):
 * 1, or 0 after its message (text unchanged). */
KDTOOL_API int cvt__recrypt_ndmp_password(char *text, int size);
/* The per-type conversions: 1, or 0 when an object failed (each reported,
 * the others still handled). cvt__upgrade_hosts sets *first when the
 * administrative server's own host was converted: the first upgrade. */
KDTOOL_API int cvt__upgrade_keystores(void);
KDTOOL_API int cvt__upgrade_devices(void);
KDTOOL_API int cvt__upgrade_add_uuids(int kind, const char *word);
KDTOOL_API int cvt__upgrade_hosts(const uu_uuid *admin, int *first);
KDTOOL_API int cvt__upgrade_classes(void);
KDTOOL_API int cvt__upgrade_dup_policies(void);
KDTOOL_API int cvt__upgrade_policies(void);
KDTOOL_API int cvt__upgrade_users(void);

KDTOOL_END_DECLS

#endif
