/* kdtool (cvt__): Hosts: the session's host data, host options, contact and identity
 * exchange, the host commands, NDMP hosts (the session's connection, lsfs,
 * snapshots) and the daemon commands. */
#ifndef KD_PROGRAMS_KDTOOL_HOSTS_KDTOOL_HOSTS_H
#define KD_PROGRAMS_KDTOOL_HOSTS_KDTOOL_HOSTS_H

#include "programs/kdtool/shell/kdtool_common.h"

KDTOOL_BEGIN_DECLS

/* ---- Session host data ---- */

/* Once per session (until cvt__reset_host_data): fetches this host's (and
 * the administrative server's) host object, sets "host" raw to this host's
 * name when it is unset, and registers both names and IP name lists.
 * Ends the program with status 1 when a host object cannot be fetched; a
 * failed registration is reported and tried again next time. */
KDTOOL_API void cvt__register_host_data(void);
/* Makes the next cvt__register_host_data register again. */
KDTOOL_API void cvt__reset_host_data(void);
/* The setter of "host": on set the host object of that name becomes the
 * browser's host; an unknown name is refused with its message. */
KDTOOL_API int cvt__set_host_var(int operation, int variable, char *value);

/* ---- Host options ---- */

/* Codes of the host option tables (the low bits of a row's code). */
#define CVT_HOPT_ACCESS 1
#define CVT_HOPT_NDMPAUTH 2
#define CVT_HOPT_NDMPBACKUPTYPE 3
#define CVT_HOPT_TCPIPBUFSIZE 4
#define CVT_HOPT_DISABLERDS 5
#define CVT_HOPT_DFTNDMPPASS 6
#define CVT_HOPT_ENCRYPTION 7
#define CVT_HOPT_REKEYFREQUENCY 8
#define CVT_HOPT_IP 9
#define CVT_HOPT_ADDIP 10
#define CVT_HOPT_RMIP 11
#define CVT_HOPT_CERTKEYSIZE 12
#define CVT_HOPT_ALGORITHM 13
#define CVT_HOPT_NDMPPORT 14
#define CVT_HOPT_NOCOMM 15
#define CVT_HOPT_INSERVICE 16
#define CVT_HOPT_NOTINSERVICE 17
#define CVT_HOPT_NDMPPASS 18
#define CVT_HOPT_QUERYNDMPPASS 19
#define CVT_HOPT_QUERYPASSPHRASE 20
#define CVT_HOPT_ROLES 21
#define CVT_HOPT_ADDROLES 22
#define CVT_HOPT_RMROLES 23
#define CVT_HOPT_PASSPHRASE 24
#define CVT_HOPT_DBUFSIZE 25
#define CVT_HOPT_KEYTYPE 26
#define CVT_HOPT_NDMPUSER 27
#define CVT_HOPT_NDMPPVER 28
#define CVT_HOPT_BACKUPEV 29
#define CVT_HOPT_ADDBACKUPEV 30
#define CVT_HOPT_RMBACKUPEV 31
#define CVT_HOPT_RESTOREEV 32
#define CVT_HOPT_ADDRESTOREEV 33
#define CVT_HOPT_RMRESTOREEV 34
#define CVT_HOPT_LONG 35
#define CVT_HOPT_SHORT 36
#define CVT_HOPT_NOROLES 37
#define CVT_HOPT_NOQUERY 38
#define CVT_HOPT_ALL 39
#define CVT_HOPT_ADDRFAMILY 40
#define CVT_HOPT_VERBOSE 41
#define CVT_HOPT_QUIET 42
#define CVT_HOPT_FORCE 43
#define CVT_HOPT_RECERTIFY 44
#define CVT_HOPT_INTERFACE 45
#define CVT_HOPT_CLIENT 46
#define CVT_HOPT_ADDCLIENT 47
#define CVT_HOPT_RMCLIENT 48

/* List operations of roles and IP names. */
#define CVT_LIST_SET 1
#define CVT_LIST_ADD 2
#define CVT_LIST_REMOVE 3
/* In-service choices. */
#define CVT_IN_SERVICE 1
#define CVT_NOT_IN_SERVICE 2
/* The longest role word, IP name or interface name, client name and key
 * passphrase; the NDMP password answer asked for. */
#define CVT_ROLE_MAX 128
#define CVT_IP_NAME_MAX 510
#define CVT_CLIENT_NAME_MAX 128
#define CVT_PASSPHRASE_MAX 127
#define CVT_NDMP_PASSWORD_QUERY_MAX 96
/* The longest host name cvt__check_ip_name takes. */
#define CVT_HOST_NAME_MAX 255
/* Address families of --addrfamily. */
#define CVT_FAMILY_ANY 0
#define CVT_FAMILY_INET4 2
#define CVT_FAMILY_INET6 23

/* Supplementary tags of a host's NDMP backup and restore environments
 * (name and value lines). */
#define CVT_SUPP_BACKUP_ENV 305
#define CVT_SUPP_RESTORE_ENV 306

/* The options of the host and preferred-interface commands, parsed
 * (zeroed first; free with cvt__free_host_options, which clears the NDMP
 * password and the passphrase). */
typedef struct cvt_host_options {
    struct tx_text_list *names; /* operands in order, duplicates kept */
    int no_query;
    int long_count, short_count, verbose_count, quiet_count, all, no_comm, force_count,
        recertify_count, noroles_count, dftndmppass_count;
    int in_service; /* 0, CVT_IN_SERVICE, CVT_NOT_IN_SERVICE */
    int role_op;    /* 0 or CVT_LIST_* */
    uint32_t roles; /* QHO_ROLE_* bits */
    int ip_op;      /* 0 or CVT_LIST_* */
    struct tx_text_list *ips;
    int access_mode; /* 0 not given, 1 kd, 2 NDMP */
    char *ndmp_password, *ndmp_user, *ndmp_backup_type; /* or null when not given */
    int ndmp_port, ndmp_port_given;
    int ndmp_version, ndmp_version_given;
    int ndmp_auth, ndmp_auth_given;
    int data_buffer_size, data_buffer_size_given;
    int cert_key_size, cert_key_size_given;
    int algorithm, algorithm_given; /* -1 for "default" */
    int encryption, encryption_given;
    int rekey_count, rekey_unit, rekey_given;
    int key_type, key_type_given;
    int tcpip_buffer_size, tcpip_buffer_size_given;
    int disable_rds, disable_rds_given; /* 0 system default, CVT_YES, CVT_NO */
    int address_family;                 /* CVT_FAMILY_* */
    char passphrase[CVT_PASSPHRASE_MAX + 1];
    int passphrase_given;
    struct tx_text_list *backup_env_set, *backup_env_add, *backup_env_remove;
    int backup_env_set_given;
    struct tx_text_list *restore_env_set, *restore_env_add, *restore_env_remove;
    int restore_env_set_given;
    struct tx_text_list *clients_set, *clients_add, *clients_remove;
    struct tx_text_list *interfaces;
} cvt_host_options;

/* The option tables of the twelve commands. */
KDTOOL_API extern const struct go__option cvt__lshost_options[];
KDTOOL_API extern const struct go__option cvt__mkhost_options[];
KDTOOL_API extern const struct go__option cvt__chhost_options[];
KDTOOL_API extern const struct go__option cvt__rmhost_options[];
KDTOOL_API extern const struct go__option cvt__renhost_options[];
KDTOOL_API extern const struct go__option cvt__revhost_options[];
KDTOOL_API extern const struct go__option cvt__pinghost_options[];
KDTOOL_API extern const struct go__option cvt__updatehost_options[];
KDTOOL_API extern const struct go__option cvt__lspni_options[];
KDTOOL_API extern const struct go__option cvt__mkpni_options[];
KDTOOL_API extern const struct go__option cvt__chpni_options[];
KDTOOL_API extern const struct go__option cvt__rmpni_options[];

/* Parses a host command's words (word 0 the command) against table under
 * the option parser's flags into *out: 1, or 0 after the first error's
 * message with *out freed. Asked passwords come from the terminal. The
 * only message of a success is the --tcpipbufsize 0 "Info:" line. */
KDTOOL_API int cvt__parse_host_options(int argc, char **argv, int flags,
                                       const struct go__option *table, cvt_host_options *out);
/* Frees what the record holds, clears the secrets and zeroes it. */
KDTOOL_API void cvt__free_host_options(cvt_host_options *options);
/* 1 when text is a numeric address that parses or a host name of labels of
 * 2 to 63 letters, digits and inner hyphens, not all digits, at most 255
 * characters in all; else 0 after its message. */
KDTOOL_API int cvt__check_ip_name(const char *text);

/* ---- Host contact and identity exchange ---- */

/* Contact flags of cvt__contact_host. */
#define CVT_CONTACT_REPORT 0x01      /* report failures (else silent) */
#define CVT_CONTACT_WARN 0x02        /* as "Warning:" rather than "Error:" */
#define CVT_CONTACT_KD 0x04          /* try the host's service daemon */
#define CVT_CONTACT_NDMP 0x08        /* then its NDMP server */
#define CVT_CONTACT_NDMP_FOUND 0x10  /* out: only the NDMP server answered */
#define CVT_CONTACT_PROGRESS 0x20    /* print the "Info:" progress lines */
#define CVT_CONTACT_ACCEPT_ANON 0x40 /* connect accepting anonymous SSL */
/* Operations of cvt__contact_host. */
#define CVT_CONTACT_CONNECT 0
#define CVT_CONTACT_GET_ID 1
#define CVT_CONTACT_SET_ID 2
#define CVT_CONTACT_RELOAD 3
/* Kinds of cvt__exchange_host_id. */
#define CVT_EXCHANGE_MAKE 0
#define CVT_EXCHANGE_REMOVE 1
#define CVT_EXCHANGE_UPDATE 2

struct cvd_bhandle;
struct cvu_host_id;

/* Reaches host (its service daemon, then its NDMP server, as *flags say)
 * unless handle (or null) is a service daemon connection already, and
 * runs the operation through the service daemon: get the host's identity
 * into *id, send *id (not under --dryrun), or have it reload its host
 * object. When only the NDMP server answers, CVT_CONTACT_NDMP_FOUND is set
 * in *flags and nothing else is done. 1, or 0 with *err (an interrupt is
 * never reported). */
KDTOOL_API int cvt__contact_host(int operation, int *flags, struct cvd_bhandle *handle,
                                 struct qho_host *host, struct cvu_host_id *id, int *err);
/* The identity exchange of a host being made, removed or updated (kind):
 * nothing with --nocomm; else the host's identity is read and checked
 * against this domain (*got_id 1 when *id holds it, to be freed with
 * cvu__free_host_id_contents). A host found only over NDMP becomes an NDMP
 * host. 1, or 0 after the message. */
KDTOOL_API int cvt__exchange_host_id(int kind, const cvt_host_options *options,
                                     struct qho_host *host, int *got_id, struct cvu_host_id *id);
/* Waits, a second at a time, until the host object of uuid is certified;
 * every fifth try prints "Info: waiting for host to update certification
 * status..." (not under --gui). 0 with PR_ERR_INTERRUPTED on SIGINT; ends
 * the program when the object cannot be fetched. */
KDTOOL_API int cvt__await_certification(const uu_uuid *host, int *err);
/* 1 when name is (exactly) one of the ndmp policy's dmahosts. */
KDTOOL_API int cvt__in_dma_hosts(const char *name);

/* ---- Commands built here ---- */

/* lshost: the hosts (all, or those named), one line each, --short names
 * only, --long every setting; selected by --roles and --inservice or
 * --notinservice. 1 when a named host is unknown or a host cannot be
 * read. */
KDTOOL_API int cvt__lshost(int argc, char **argv);

/* pinghost: for each address of the hosts named (or --all), whether the
 * service daemon and the NDMP server answer; 1 only for option errors and
 * hosts that cannot be read. cvt__ping_address: 0 none, 1 service daemon,
 * 2 NDMP, 3 both, with its line under --verbose. cvt__prefix_text puts
 * text in front of the buffer's text (room is the caller's). */
KDTOOL_API int cvt__pinghost(int argc, char **argv);
KDTOOL_API int cvt__ping_address(const void *policy, const struct cvt_host_options *o,
                                 struct qho_host *host, const char *address, int flags);
KDTOOL_API void cvt__ping_host_addresses(const void *policy,
                                         const struct cvt_host_options *o,
                                         struct qho_host *host);
KDTOOL_API void cvt__prefix_text(char *buffer, const char *text);

/* Preferred network interfaces. lspni: the entries of the hosts named (or
 * all). mkpni: one server's interface for the --client hosts, which leave
 * any other entry of it. chpni: an interface's clients set, added to or
 * taken from. rmpni: entries of hosts, interfaces or clients removed. */
KDTOOL_API int cvt__lspni(int argc, char **argv);
KDTOOL_API int cvt__mkpni(int argc, char **argv);
KDTOOL_API int cvt__chpni(int argc, char **argv);
KDTOOL_API int cvt__rmpni(int argc, char **argv);
/* The uuids of the client host names, "*" the nil uuid, added to *out
 * without duplicates; the server's own name is refused. 0 after the first
 * error's message. */
KDTOOL_API int cvt__resolve_pni_clients(const struct tx_text_list *names, uu_list **out,
                                        const char *server);

/* The longest NDMP password the host commands take: its stored form (whole
 * 16-byte blocks as hex) fits the host's 127-character field. */
#define CVT_NDMP_PASSWORD_MAX 48
/* The stored form of an NDMP password into *stored (tag "CVqho/NDMP
 * pass"; empty for an empty password): 1, or 0 after "Error: password too
 * long." or "Error: can't encode password". */
KDTOOL_API int cvt__store_ndmp_password(const char *password, char **stored);
/* The two "Info:" lines of a domain without automatic certification. */
KDTOOL_API void cvt__manual_provisioning_notice(void);
/* 1 when host is this host (admin 0) or the administrative server (admin
 * 1) of the session's identity. */
KDTOOL_API int cvt__is_own_host(const uu_uuid *host, int admin);
/* Sets (set list, or clear) or edits (add and remove lists) the name and
 * value lines of host's supplementary tag: 1, or 0 after the message. */
KDTOOL_API int cvt__update_host_env(const uu_uuid *host, int tag, int clear,
                                    const struct tx_text_list *set, const struct tx_text_list *add,
                                    const struct tx_text_list *remove);
/* Removes the pre-authorisations naming host from every user. */
KDTOOL_API int cvt__drop_host_preauths(const uu_uuid *host);
/* Drops host from the host restrictions of every summary (a summary left
 * without one is deleted), or of the summary named summary. */
KDTOOL_API int cvt__drop_host_from_summaries(const char *name, const uu_uuid *host);
KDTOOL_API int cvt__drop_host_from_summary(const char *name, const uu_uuid *host,
                                           const char *summary);
/* The host commands (handlers of the table): 0 when every name was
 * handled, else 1. */
KDTOOL_API int cvt__mkhost(int argc, char **argv);
KDTOOL_API int cvt__chhost(int argc, char **argv);
KDTOOL_API int cvt__rmhost(int argc, char **argv);
KDTOOL_API int cvt__renhost(int argc, char **argv);
KDTOOL_API int cvt__revhost(int argc, char **argv);
KDTOOL_API int cvt__updatehost(int argc, char **argv);

/* ---- NDMP hosts ----
 * A session holds at most one NDMP connection, to one host; lsfs, the
 * snapshot commands and the live browser share it. It is kept across
 * commands, replaced when a command needs another host, broken when a
 * request finds it closed by its peer (the next use connects again), and
 * closed at the end of the session. Its requests wait for their replies
 * as long as the setting KDTOOLNDMPTIMEOUT (environment, seconds, default
 * 60) says, and SIGINT ends such a wait at once. */

/* The longest server path built for a file system or snapshot. */
#define CVT_NDMP_PATH_MAX 1024
/* The setting of the reply deadline and its default, in seconds. */
#define CVT_NDMP_TIMEOUT_SETTING "KDTOOLNDMPTIMEOUT"
#define CVT_NDMP_TIMEOUT_DEFAULT 60

struct qnp_connection;
struct np_fs;

/* The session's connection to host's NDMP server: the one held when it
 * serves host, else a new one (the old one closed first). *out (may be
 * null) gets it. 0 after "Error: can't connect to NDMP host "<name>""
 * with the error text; the session then holds none. */
KDTOOL_API int cvt__ndmp_connect(struct qho_host *host, struct qnp_connection **out);
/* Closes the session's connection, if any ("Warning: can't break NDMP
 * connection." when the close fails); the session then holds none. */
KDTOOL_API void cvt__ndmp_disconnect(void);
/* After a failed request on the session's connection: breaks it when the
 * request found it closed (the peer left, the wait ran out or was
 * interrupted), so that the next command connects again. */
KDTOOL_API void cvt__ndmp_check_broken(void);
/* The server path of file system fs (or none) with leaf (or none) appended,
 * into out (CVT_NDMP_PATH_MAX bytes): a bare name on a NetApp server
 * becomes "/vol/<name>"; a trailing '/' is removed. Connects first. 0 after
 * the connect's or the leafname message. */
KDTOOL_API int cvt__ndmp_fs_path(struct qho_host *host, const char *fs, const char *leaf,
                                 char *out);
/* The path of snapshot snap of fs: the file system's path, ".snapshot" and
 * the name. 0 after "Error: no file system specified." for an empty file
 * system path, or the leafname message. */
KDTOOL_API int cvt__ndmp_snapshot_path(struct qho_host *host, const char *fs, const char *snap,
                                       char *out);
/* The server's file systems (CONFIG_GET_FS_INFO) into *out (free with
 * np__free_fs_info; null when it reports none). 0 after its message. */
KDTOOL_API int cvt__ndmp_fs_info(struct qho_host *host, struct np_fs **out);

/* lsfs codes of the option table. */
#define CVT_FSOPT_LONG 1
#define CVT_FSOPT_SHORT 2
#define CVT_FSOPT_HOST 3
#define CVT_FSOPT_NOHEADER 4
#define CVT_FSOPT_LOGICAL 5
#define CVT_FSOPT_PHYSICAL 6

/* lsfs's options, parsed (zeroed first; free with cvt__free_fs_options). */
typedef struct cvt_fs_options {
    int short_form, long_form, logical, physical, noheader;
    /* While listing: which names the host's file systems have. */
    int some_physical, all_physical, some_logical, all_logical;
    int header_printed;
    struct tx_text_list *hosts;   /* checked host names, each once */
    struct tx_text_list *volumes; /* the other words in order */
} cvt_fs_options;

KDTOOL_API extern const struct go__option cvt__lsfs_options[];
/* Parses lsfs's words (word 0 the command) against table into *out: 1, or
 * 0 after the message with *out freed. */
KDTOOL_API int cvt__parse_fs_options(int argc, char **argv, int flags,
                                     const struct go__option *table, cvt_fs_options *out);
KDTOOL_API void cvt__free_fs_options(cvt_fs_options *options);
/* Shows one file system in the short, long or normal form, each line
 * starting with prefix. Returns 1. */
KDTOOL_API int cvt__show_fs(cvt_fs_options *options, const struct np_fs *fs, const char *prefix);
/* lsfs: the file systems of NDMP hosts. */
KDTOOL_API int cvt__lsfs(int argc, char **argv);

/* Snapshot command option codes. */
#define CVT_SNAPOPT_FS 1
#define CVT_SNAPOPT_HOST 2
#define CVT_SNAPOPT_NOHEADER 3
#define CVT_SNAPOPT_LONG 4
#define CVT_SNAPOPT_NUMBERFORMAT 5
#define CVT_SNAPOPT_RESERVE 6
#define CVT_SNAPOPT_SHORT 7
#define CVT_SNAPOPT_NOQUERY 8
#define CVT_SNAPOPT_NOWAIT 9

/* The snapshot commands' options (zeroed first; free with
 * cvt__free_snap_options). */
typedef struct cvt_snap_options {
    int short_form, long_form, noheader, nowait, reserve;
    unsigned char no_query; /* a confirmation state: CVT_CONFIRM_ALL with --nq */
    int header_printed;
    int number_format; /* CVT_NUMBERS_*, 0 when not given */
    struct tx_text_list *fs, *hosts, *names;
} cvt_snap_options;

/* Invalid-field bits of a snapshot's state. */
#define CVT_SNAP_NO_OF 0x01
#define CVT_SNAP_NO_USED 0x02
#define CVT_SNAP_NO_TOTAL 0x04
#define CVT_SNAP_NO_TIME 0x08
#define CVT_SNAP_NO_BUSY 0x10
#define CVT_SNAP_NO_DEPENDENCY 0x20
/* The longest short name of a snapshot, with its NUL. */
#define CVT_SNAP_NAME_SIZE 256

/* One snapshot (tag "CVcvtool/snap info"). */
typedef struct cvt_snap {
    struct cvt_snap *next;
    char *name; /* tag "CVcvtool/snap name" */
    uint32_t invalid;
    char *of; /* the path it is of, or null */
    uint16_t used_percent, total_percent;
    uint32_t taken_at; /* the server's seconds */
    uint16_t busy, dependency;
} cvt_snap;

/* One file system's snapshots (tag "CVcvtool/snap fs info"). */
typedef struct cvt_snap_fs {
    struct cvt_snap_fs *next;
    char *name; /* tag "CVcvtool/snap fs info l-name" */
    char *dir;  /* the snapshot directory, or null */
    int path_kind, max_count;
    int reserve_valid;
    uint64_t reserved_kb;
    int reserved_percent;
    cvt_snap *snaps;
} cvt_snap_fs;

/* Flags of a snapshot operation's state. */
#define CVT_SNAPOP_VALID 0x01
#define CVT_SNAPOP_FROM_SERVER 0x02
#define CVT_SNAPOP_DETAILS 0x04
#define CVT_SNAPOP_RESULT 0x08
/* Kinds and states of a snapshot operation. */
#define CVT_SNAPOP_MAKE 1
#define CVT_SNAPOP_REMOVE 2
#define CVT_SNAPOP_RECOVER 3
#define CVT_SNAPOP_RUNNING 5
#define CVT_SNAPOP_ENDED 2

/* The last asynchronous snapshot operation of the session's connection. */
typedef struct cvt_snap_op_state {
    int flags, kind, state;
    uint32_t server_state; /* the server's answer about it */
    uint64_t server_values[3];
    uint32_t server_value4;
    unsigned char details[64];
    int result; /* 0 success, else an error code */
} cvt_snap_op_state;

KDTOOL_API extern const struct go__option cvt__lssnap_options[];
KDTOOL_API extern const struct go__option cvt__mksnap_options[];
KDTOOL_API extern const struct go__option cvt__rensnap_options[];
/* Parses a snapshot command's words against table into *out: 1, or 0
 * after the message (also when interrupted) with *out freed. */
KDTOOL_API int cvt__parse_snap_options(int argc, char **argv, int flags,
                                       const struct go__option *table, cvt_snap_options *out);
KDTOOL_API void cvt__free_snap_options(cvt_snap_options *options);
/* The snapshots of fs (every file system for null or empty) of host, those
 * of wanted (null: all), or the reserves alone, into *out. 0 after the
 * message, with nothing in *out. */
KDTOOL_API int cvt__snap_list(struct qho_host *host, const char *fs,
                              const struct tx_text_list *wanted, int reserve, cvt_snap_fs **out);
/* One file system's record appended to *list. 0 after the message. */
KDTOOL_API int cvt__snap_fs_info(struct qho_host *host, const char *fs,
                                 const struct tx_text_list *wanted, int reserve,
                                 cvt_snap_fs **list);
/* Frees the records, their snapshots and texts, and clears *list. */
KDTOOL_API void cvt__free_snap_info(cvt_snap_fs **list);
/* Shows one host's list as the options ask. Returns 1. */
KDTOOL_API int cvt__show_snapshots(cvt_snap_options *options, const struct qho_host *host,
                                   const cvt_snap_fs *list);
/* The state of the session connection's last make or remove (no flags when
 * there is none): 1, or 0 with *err when the server cannot say. */
KDTOOL_API int cvt__snap_op_state(cvt_snap_op_state *out, int *err);
/* Runs the event loop until that operation ends or SIGINT: 1 with *result
 * (0 when none arrived), 0 after "Error: event wait failed". */
KDTOOL_API int cvt__snap_wait(int *result);
/* lssnap; mksnap and rmsnap (one handler, told apart by the command
 * word's first letter); rensnap. */
KDTOOL_API int cvt__lssnap(int argc, char **argv);
KDTOOL_API int cvt__mksnap(int argc, char **argv);
KDTOOL_API int cvt__rensnap(int argc, char **argv);

/* ---- Daemon commands ---- */

/* The options of lsdaemon and ctldaemon. */
typedef struct cvt_daemon_args {
    int short_form, long_form, no_header, verbose, all;
    int header_printed;
    struct tx_text_list *hosts;     /* host names, no duplicates */
    char *command;                  /* ctldaemon's control word, or null */
    struct tx_text_list *selectors; /* component names and process ids */
} cvt_daemon_args;

/* The option tables of the two commands. */
KDTOOL_API extern const struct go__option cvt__lsdaemon_options[];
KDTOOL_API extern const struct go__option cvt__ctldaemon_options[];
/* Parses the words (after the command word) into *out (zeroed first).
 * 1, or 0 after the message (out freed). */
KDTOOL_API int cvt__parse_daemon_args(int argc, char **argv, const struct go__option *table,
                                      cvt_daemon_args *out);
KDTOOL_API void cvt__free_daemon_args(cvt_daemon_args *args);
/* One host's listing, each line after prefix; selectors are component
 * numbers or negated process ids (count of them). 1, or 0 when the host
 * could not be asked or a selector matched nothing there. */
KDTOOL_API int cvt__list_daemons(cvt_daemon_args *args, const struct cvd_cdesc *d,
                                 const struct qho_host *host, const int *selectors, int count,
                                 const char *prefix);
/* Sends CTL_DBMODE (level CVD_DBMODE_*, dump, reread) to every daemon the
 * selectors name on each host of hosts (count; none: this host). 1, or 0
 * after the message of anything that failed. */
KDTOOL_API int cvt__control_daemons(cvt_daemon_args *args, struct qho_host *const *hosts,
                                    int host_count, const int *selectors, int count, int level,
                                    int dump, int reread);
/* The handlers. */
KDTOOL_API int cvt__lsdaemon(int argc, char **argv);
KDTOOL_API int cvt__ctldaemon(int argc, char **argv);

KDTOOL_END_DECLS

#endif
