/* Host objects (qho__, object type 7): one object per host of the
 * administrative domain, named by the host's name. A host says what the
 * host does in the domain (its roles), how it is reached (its own daemons or
 * NDMP, on which IP names, with which NDMP account), its operating system
 * and the encryption settings of its backups. Around the record the module
 * gives the role words, the connection descriptor of a host, a buffered
 * daemon connection to it, the host named in front of a reference's first
 * colon, and the preferred network interface lists: which of a server's IP
 * names a given client has to use.
 *
 * The module registers the host type with the object store, fully (local
 * setup, with an object cache) or with the packed-form callbacks only
 * (remote setup). State is per thread. */
#ifndef KD_CORE_HOST_OBJECTS_H
#define KD_CORE_HOST_OBJECTS_H

#include <stdint.h>

#include "core/common/export.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/object_store.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"

/* Version returned by qho__init. */
#define QHO_VERSION 10000

/* The module's error codes (module 179, "qho"). QHO_ERR_UNKNOWN_DATASET_HOST
 * is raised by the dataset expansion of the jobs; QHO_ERR_NDMP_NOT_CONFIGURED
 * and QHO_ERR_BAD_IDMAP_TOKEN are registered for their texts. */
#define QHO_ERRORS(X)                                                                              \
    X(QHO_ERR_INVALID_NAME, 0x2000b301, "invalid name")                                            \
    X(QHO_ERR_INVALID_ROLE, 0x2000b302, "invalid role token")                                      \
    X(QHO_ERR_KD_NOT_CONFIGURED, 0x2000b303, "KD protocol not configured for target")              \
    X(QHO_ERR_NDMP_NOT_CONFIGURED, 0x2000b304, "NDMP protocol not configured for target")          \
    X(QHO_ERR_NO_HOST_NAME, 0x2000b305, "no colon-terminated host name supplied")                  \
    X(QHO_ERR_HOST_NAME_TOO_LONG, 0x2000b306, "the supplied host name is too long")                \
    X(QHO_ERR_BAD_SELECTION, 0x2000b307, "bad selection expression")                               \
    X(QHO_ERR_PNI_NOT_IN_IP_NAMES, 0x2000b308,                                                     \
      "preferred network interface not found in IP names list")                                    \
    X(QHO_ERR_UNKNOWN_DATASET_HOST, 0x2000b309, "unknown host name in dataset")                    \
    X(QHO_ERR_BAD_IDMAP_TOKEN, 0x2000b30a, "given idmap token is bad")                             \
    X(QHO_ERR_PNI_FORMAT, 0x2000b380, "warning: preferred network interface format problem")
enum { QHO_ERRORS(ER_CODE_CONSTANT) };

/* Role bits. */
#define QHO_ROLE_ADMIN 0x1
#define QHO_ROLE_MEDIASERVER 0x2
#define QHO_ROLE_CLIENT 0x4
/* Entries of a role word array (qho__encode_roles), terminator included. */
#define QHO_ROLE_WORDS_MAX 33

/* Host flag bits (field flags); other bits belong to other subsystems. */
#define QHO_FLAG_CERTIFIED 0x1

/* Access modes. */
#define QHO_ACCESS_UNSET 0
#define QHO_ACCESS_KD 1 /* the system's own daemons */
#define QHO_ACCESS_NDMP 2

/* NDMP authentication types. */
#define QHO_AUTH_UNSET 0
#define QHO_AUTH_UNKNOWN 1
#define QHO_AUTH_NONE 2
#define QHO_AUTH_TEXT 4
#define QHO_AUTH_MD5 8

/* Disable-RDS settings. */
#define QHO_RDS_SYSDEFAULT 0
#define QHO_RDS_YES 1
#define QHO_RDS_NO 2

/* Operating-system codes that have a word (every other code is written as
 * "UNKNOWN_OS"). */
#define QHO_OS_UNKNOWN 0
#define QHO_OS_HPUX 2
#define QHO_OS_VEN 3
#define QHO_OS_IRIX 4
#define QHO_OS_AIX 5
#define QHO_OS_NT 7
#define QHO_OS_MAC 9
#define QHO_OS_ALPHAOSF 14
#define QHO_OS_LINUX 15
#define QHO_OS_FREEBSD 16
#define QHO_OS_NETBSD 17

/* Rekey frequency counts with unit 0. */
#define QHO_REKEY_SYSDEFAULT (-1)
#define QHO_REKEY_PERBACKUP (-2)

/* Preferred interface index values below 0. */
#define QHO_PNI_UNRESOLVED (-1) /* lines exist, no index chosen yet */
#define QHO_PNI_NONE (-2)       /* the host has no preferred interface lines */
/* Interface index in use: none. */
#define QHO_INTERFACE_NONE (-1)

/* The version of the packed host fields, their fixed part, and the presence
 * bits of its byte 3. */
#define QHO_FORMAT_VERSION 1
#define QHO_PACKED_FIXED 72
#define QHO_PACKED_NDMP_USER 0x01
#define QHO_PACKED_NDMP_PASSWORD 0x02
#define QHO_PACKED_IP_NAMES 0x04
#define QHO_PACKED_ORIGINAL_NAME 0x08
#define QHO_PACKED_PNI_LINES 0x10
#define QHO_PACKED_NDMP_BACKUP_TYPE 0x20

/* Size of the IP name out of qho__get_pni_list, and of the name buffer of
 * qho__fetch_referenced_host_object. */
#define QHO_IP_NAME_SIZE 128
#define QHO_HOST_NAME_SIZE 128

/* Parameter of the preferred network interface lines. */
#define QHO_PNI_PARAM 5101
/* A line text is cut into another line once it is this long. */
#define QHO_PNI_LINE_WRAP 50

/* A host object. The NDMP password is carried as the object holds it
 * (plain, or enciphered as hexadecimal digits by the administration tool);
 * it never goes to traces, logs or error texts. */
typedef struct qho_host {
    qob_object header;
    uint8_t in_service;   /* 1 in service */
    uint8_t ndmp_version; /* 0 not set */
    uint8_t ndmp_auth;    /* QHO_AUTH_* */
    uint8_t disable_rds;  /* QHO_RDS_* */
    uint32_t roles;       /* QHO_ROLE_* */
    uint32_t flags;       /* QHO_FLAG_* and other subsystems' bits */
    uint32_t cert_key_size;
    uint32_t os_type;           /* QHO_OS_* */
    uint32_t access_mode;       /* QHO_ACCESS_* */
    tx_text_list *ip_names;     /* or null */
    uint32_t ndmp_port;         /* 0 not set */
    char *ndmp_user;            /* or null */
    char *ndmp_password;        /* or null */
    uint32_t data_buffer_size;  /* 0 not set */
    int16_t interface_index;    /* index into ip_names in use; QHO_INTERFACE_NONE */
    int16_t preferred_index;    /* index into ip_names, or QHO_PNI_UNRESOLVED, QHO_PNI_NONE */
    char *original_name;        /* or null */
    char *ndmp_backup_type;     /* or null */
    uint32_t algorithm;         /* encryption code table QSE_IDMAP_ALGORITHM */
    uint32_t policy;            /* table QSE_IDMAP_POLICY */
    int32_t rekey_count;        /* with unit 0: QHO_REKEY_*, other values disabled */
    uint32_t rekey_unit;        /* duration unit of cvu__timeunits_to_text */
    uint32_t key_type;          /* table QSE_IDMAP_KEY_TYPE */
    uint32_t tcpip_buffer_size; /* 0 not set */
} qho_host;

/* One preferred network interface entry: the clients (the nil uuid stands
 * for any client) that reach the server through ip_name. */
typedef struct qho_pni_entry {
    struct qho_pni_entry *next;
    char *ip_name; /* tag "CVqho/pni ip name" */
    uu_list *clients;
} qho_pni_entry;

CV_BEGIN_DECLS

/* Counted per-thread init: the first inits the object store and repository
 * modules (and through them memory, errors, text, uuids, configuration,
 * messaging and utilities) and registers QHO_ERRORS ("qho", "KD hosts
 * manager"). Returns QHO_VERSION. */
CV_API int qho__init(void);
/* Ends one qho__init; the last tears down a setup still in force. */
CV_API void qho__term(void);

/* Registers the host type with its cache and every callback (counted).
 * Errors: QOB_ERR_ALREADY_REGISTERED (a remote setup is in force),
 * QOB_ERR_NO_MEMORY. */
CV_API int qho__local_setup(int *err);
/* Ends one local setup; the last flushes the cache and unregisters the
 * type. Returns 1. */
CV_API int qho__local_teardown(int *err);
/* Registers the host type with the pack, unpack, free and packed-size
 * callbacks only (counted). */
CV_API int qho__rpc_setup(int *err);
/* Ends one remote setup; the last unregisters the type. Returns 1. */
CV_API int qho__rpc_teardown(int *err);

/* Fills words (QHO_ROLE_WORDS_MAX entries) with the words of the role bits
 * set in mask, in the order ADMIN, MEDIASERVER, CLIENT, and a null entry. */
CV_API void qho__encode_roles(uint32_t mask, const char **words);
/* ORs the bit of every word of the null-terminated array into *mask (which
 * starts from 0; case counts). An unknown word sets QHO_ERR_INVALID_ROLE and
 * decoding goes on; returns 0 when any word was unknown, the mask holding
 * the known ones. */
CV_API int qho__decode_roles(const char *const *words, uint32_t *mask, int *err);

/* Fills *d for reaching host: CVD_CDESC_LOCAL when host's uuid is this
 * host's registered identity; else CVD_CDESC_LIST on host's IP names with
 * its interface index (which first takes a resolved preferred index); else
 * CVD_CDESC_NAME on host's name. The descriptor points into host, which
 * must outlive it. */
CV_API void qho__mk_host_cdesc(cvd_cdesc *d, qho_host *host);
/* A buffered connection to component on host, with qualifier (or null).
 * Errors: QHO_ERR_KD_NOT_CONFIGURED (access mode not QHO_ACCESS_KD), those
 * of cvd__connect_buffered. */
CV_API int qho__connect_buffered(qho_host *host, int component, const char *qualifier,
                                 cvd_bhandle **handle, int *err);
/* Fetches the host named before the first colon of reference. name (or
 * null) gets that name (QHO_HOST_NAME_SIZE bytes). *host is set to null
 * first. Errors: QHO_ERR_NO_HOST_NAME (no colon, or one in first place),
 * QHO_ERR_HOST_NAME_TOO_LONG (more than 127 characters), those of
 * qob__fetch_by_name. */
CV_API int qho__fetch_referenced_host_object(const char *reference, char *name, qho_host **host,
                                             int *err);

/* Reads the server's preferred network interface lines. With client (not
 * null), ip_name (QHO_IP_NAME_SIZE bytes, may be null) gets the IP name of
 * the line that names client's uuid, else the last "*" line's, else "".
 * With list (not null), *list gets every entry (free it with
 * qho__free_pni_list). Errors: those of qob__fetch_supp, QHO_ERR_PNI_FORMAT
 * (a client token that names no host, unless client's own line came first;
 * the list is handed over all the same). */
CV_API int qho__get_pni_list(const uu_uuid *server, const uu_uuid *client, qho_pni_entry **list,
                             char *ip_name, int *err);
/* Frees every entry of *list and sets it to null. */
CV_API void qho__free_pni_list(qho_pni_entry **list);
/* Replaces the server's preferred network interface lines with list (null
 * removes them). Errors: those of qob__set_supp, QOB_ERR_NO_MEMORY. */
CV_API int qho__set_pni_list(const uu_uuid *server, const qho_pni_entry *list, int *err);
/* Resolves host's preferred index for this host (its registered identity)
 * as client. Nothing is done unless the index is QHO_PNI_UNRESOLVED and the
 * host has two IP names or more. Errors: those of qho__get_pni_list and
 * cvu__get_host_id, QHO_ERR_PNI_NOT_IN_IP_NAMES. */
CV_API int qho__set_pni_index(qho_host *host, int *err);
/* The same for the client with uuid client. */
CV_API int qho__set_lcl_pni_index(qho_host *host, const uu_uuid *client, int *err);

CV_END_DECLS

#endif
