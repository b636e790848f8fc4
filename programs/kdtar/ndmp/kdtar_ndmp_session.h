/* The NDMP session of kdtar: its two connections (the tape and mover one
 * behind the session's device, and the data service's), what the data
 * service is and can do, and the operations that set the session up, drive
 * and stop its services, and clean up at exit.
 *
 * Operations that can end the session return 0, or the exit status after
 * printing their message; the caller ends the session with that status.
 * Nothing here exits the process. */
#ifndef KD_PROGRAMS_KDTAR_NDMP_SESSION_H
#define KD_PROGRAMS_KDTAR_NDMP_SESSION_H

#include <stdint.h>

#include "core/devices/ndmp_interface_manager.h"
#include "core/objects/host_objects.h"
#include "core/objects/user_objects.h"
#include "core/security/encryption_manager.h"
#include "programs/kdtar/ndmp/kdtar_ndmp.h"

/* Data connection types besides the address types of the selection. */
#define QTARNDMP_CONN_LOCAL 1 /* the data service shares the mover's connection */

/* Backup type attribute flags. */
#define QTARNDMP_B_DIRECT 0x8

/* Sixteen counters of a statistics message, in their order. */
enum {
    QTARNDMP_ST_ENTRIES_SCANNED,
    QTARNDMP_ST_ENTRIES_EXCLUDED,
    QTARNDMP_ST_ENTRIES_SKIPPED,
    QTARNDMP_ST_FILES,
    QTARNDMP_ST_DIRECTORIES,
    QTARNDMP_ST_HARDLINKS,
    QTARNDMP_ST_SYMLINKS,
    QTARNDMP_ST_MOUNT_POINTS_SKIPPED,
    QTARNDMP_ST_FILESYS_ERRORS,
    QTARNDMP_ST_UNKNOWN_TYPE,
    QTARNDMP_ST_SPARSE_FILES,
    QTARNDMP_ST_KBYTES_SCANNED,
    QTARNDMP_ST_FILE_KBYTES,
    QTARNDMP_ST_ERRORS,
    QTARNDMP_ST_BYTES_WRITTEN,
    QTARNDMP_ST_BYTES_READ,
    QTARNDMP_ST_COUNT
};

/* The backup encryption key as the data service takes it. */
typedef struct qtarndmp_key {
    uint32_t values[6];
    char text1[20], text2[16], text3[40];
} qtarndmp_key;

/* One section of the EDCF tree being restored: its volume and number, and
 * the image's bytes up to its end. */
typedef struct qtarndmp_section {
    char volume_id[32];
    int number;
    uint64_t cumulative_bytes;
} qtarndmp_section;

/* Changes to the volume of a section (volume id, file number, section
 * number); 0 or the exit status. */
typedef int (*qtarndmp_volume_change_fn)(const char *volume_id, int file_number,
                                         int section_number);

typedef struct qtarndmp_session {
    /* Connections: data is mover when the data service runs on the media
     * server itself; either may be null. */
    qnp_connection *mover, *data;
    /* The probe's connection to the client, kept for the data service of
     * its own that the session will open (null: none kept), and the
     * qnp__connect mode it was made in. */
    qnp_connection *probed;
    int probed_mode;
    int conn_type; /* QTARNDMP_CONN_LOCAL, 2, or an NP_ADDR_* type */
    int debug;
    int restore;      /* the session reads: restore or list */
    int restart;      /* a restarted backup */
    int index;        /* an index is being made */
    int archive_open; /* the record buffer holds the image being written */
    int block_size;

    /* The data service. */
    qnp_server_id data_id;
    np_host_info *data_host_info;
    np_server_info *data_server_info;
    char butype[64];
    int butype_known;
    uint32_t butype_attrs;
    np_butype *butypes;
    int base_date;
    int history_wanted;
    int quil;

    /* Secrets for an own data service: the credential list (domain
     * passwords in clear) and the software encryption key. */
    tx_text_list *credentials;
    int software_encryption;
    qtarndmp_key key;
    /* The drive's key while the session writes with hardware encryption
     * (the backup key's 32 bytes): switched on with TAPE mode, off with
     * SCSI mode, wiped at reset. */
    unsigned char hw_key[32];

    /* The environment data container and the position file of a backup
     * (uuid texts; the files null until made). */
    char edcf_name[40], pos_name[40];
    FILE *edcf, *pos;
    int save_positions;
    int image_data; /* the image holds data: its trailer writes one filemark */

    /* File history and what stays after the session. */
    qtarndmp_fh *fh;
    char temp_dir[1024];      /* the NDMP temp directory */
    char restart_uuid[40];    /* of a restartable job; empty: none */
    int keep_files;           /* KDTARSAVENIT, or a checkpoint was taken */
    char bulk_names[3][1024]; /* DIR, bulkt, NODE file names; empty: unknown */

    /* Statistics from an own data service, and the job to report to. */
    uint64_t stats[QTARNDMP_ST_COUNT];
    int progress_due;
    char job_id[64];

    /* Set by the operations for the exit. */
    int exit_status;
    int tape_write_error;
    int terminating;

    /* Services: the states each had when it was stopped, the data
     * service's last state read, and the tape device behind the mover. */
    qnp_service_state final_mover, final_data;
    np_data_state data_state;
    int data_state_fetched;
    int device_handle; /* the device layer's handle, -1 when none */
    const qde_device *device;
    qde_device *kept_device; /* the driver's object of device, held until the session ends */
    const qde_attachment *attachment;
    uint32_t driver_debug;

    /* Restore windows: the tree's sections, the current (-1: none) and the
     * previous (-1: none), the volume change the section search uses. */
    const qtarndmp_section *sections;
    int section_count, current_section, previous_section;
    int file_number;
    int dar; /* a direct access recovery */
    /* The restore's names as sent to the data service and as the user gave
     * them, for the data service's reports on each. */
    const char *const *restore_sent;
    const char *const *restore_users;
    int restore_count;
    qtarndmp_volume_change_fn volume_change;
    /* The mover connection kdtar last switched to TAPE mode (null: none
     * this session), and the one it last put in SCSI mode with the device
     * state that switch left (null: none since): a switch to SCSI mode
     * the device is in already opens nothing again. */
    const qnp_connection *tape_mover, *scsi_mover;
    int32_t scsi_device_state;
} qtarndmp_session;

QTAR_BEGIN_DECLS

/* The process's NDMP session. */
QTAR_API qtarndmp_session *qtarndmp__session(void);
/* Frees what the session holds (connections are not disconnected) and
 * clears it. */
QTAR_API void qtarndmp__reset_session(void);
/* Keeps device (a drive object the caller fetched) until the session is
 * reset or the process exits, freeing one kept before. */
QTAR_API void qtarndmp__keep_device(qde_device *device);
/* Frees the kept drive object (at the process's exit, after its use). */
QTAR_API void qtarndmp__free_kept_device(void);

/* The directory of NDMP temporary files into buf (made when missing);
 * 0 or 9 after the message. */
QTAR_API int qtarndmp__temp_dir(char *buf, int size);

/* Set-up. client: the client host; type: the session's backup type or
 * null; policy_type: the NDMP policy's explicit type or null. */
QTAR_API int qtarndmp__probe_data_service(qho_host *client, const char *type,
                                          const char *policy_type);
/* The same for a session whose data service will have a connection of
 * its own (media_server null or another host than client): the probe's
 * connection is made as that one and kept for qtarndmp__setup. secrets:
 * the session may send the data service secrets (its user's credentials,
 * a key), so the kept connection keeps its SSL. */
QTAR_API int qtarndmp__probe_data_service_for(qho_host *client, const qho_host *media_server,
                                              int secrets, const char *type,
                                              const char *policy_type);
/* Closes a probe's connection that no set-up took. */
QTAR_API void qtarndmp__drop_probe(void);
/* The data connection: shares the mover's when media_server is the client
 * host, else a new one to client (secrets: mode that keeps SSL). mover
 * null: the connection behind the session's device handle. */
QTAR_API int qtarndmp__setup(qnp_connection *mover, qho_host *media_server, qho_host *client);
QTAR_API int qtarndmp__ssl_setup(void);
/* Copies the kept checkpoint file of file_switch into target (flushed and
 * synced); 0, 37 or 9. */
QTAR_API int qtarndmp__copy_checkpoint_file(int file_switch, FILE *target);
/* Fills the rest of the current block with one "###PAD" entry (typeflag
 * 'U', mode 0777) and writes the block; 0 or 9. */
QTAR_API int qtarndmp__pad_block(void);
/* Writes what the drive buffers to the medium; 0 or 43. */
QTAR_API int qtarndmp__flush_drive_buffer(void);
/* Before a backup: the block size, and for another maker's data service
 * the EDCF and (when positions are saved) the position file; 0, 1 or 9. */
QTAR_API int qtarndmp__prepare_backup(void);
/* Block size checks of an NDMP backup (the 1 KiB rule for any session). */
QTAR_API int qtarndmp__check_block_size(int block_size, int backup);
QTAR_API int qtarndmp__select_connection_type(qho_host *media_server, qho_host *client,
                                              int rds_disabled, int rdma_suppressed);
/* Whether secrets may go over the data connection: its SSL runs encrypted. */
QTAR_API int qtarndmp__data_connection_protected(void);

/* Callbacks. */
QTAR_API void qtarndmp__tape_write_error_cb(np_handle *h, int level, const char *entry);
QTAR_API void qtarndmp__mover_setconn_cb(qnp_connection *c, np_addr *addr);
QTAR_API void qtarndmp__kdn_stats_cb(qnp_connection *c, np_stat_record stats);
/* Reports the statistics' kilobytes and files to the job manager. */
QTAR_API void qtarndmp__progress_update(void);
/* A reported restore name: names[i] as sent, users[i] as the user gave it. */
QTAR_API void qtarndmp__log_file(const char *name, int error, const char *const *sent,
                                 const char *const *users, int count, int by_user_name);

/* State queries; 0 or 23. */
QTAR_API int qtarndmp__mover_state(np_mover_state *s);
QTAR_API int qtarndmp__tape_state(np_tape_state *s);
/* Tracked state of object (2 mover, 3 data service): expected becomes
 * wanted (reason 1) and 1 is returned, or 0 when it changed meanwhile;
 * another object gives -93 after its message. */
QTAR_API int qtarndmp__test_and_set_state(int object, int expected, int wanted);

/* Service operations. */
/* Reads the data service's environment (another maker's, into *env) and
 * state and stops it. A mover whose first state alone is exact is read
 * (and that state captured) first; a database job's backup ends its image
 * first: filemark, trailer and the image's catalog section to the data
 * service. 0 or the status after the message. */
QTAR_API int qtarndmp__stop_data(np_env **env);
QTAR_API int qtarndmp__stop_mover(np_mover_state *final_state);
QTAR_API int qtarndmp__abort(np_env **env, np_mover_state *final_state);
/* A request to the data service of c failed with err: status, unless the
 * filer closed or reset the session connection (err the reset, or the
 * connection closed), which says so and ends the operation as the session's
 * NDMP failure (98) whatever the request was. The caller aborts the mover
 * as for any failure (qtarndmp__abandon_start before the operation runs). */
QTAR_API int qtarndmp__data_failed(const qnp_connection *c, int err, int status);
/* The message of a session connection that closed under a running service
 * (the data service's when data is set, else the mover's); returns 98. */
QTAR_API int qtarndmp__connection_lost(const qnp_connection *c, int data);
/* A mover told to listen holds the drive: the tape server refuses to write
 * or close the drive until the mover is idle again. After a listen that
 * succeeded, qtarndmp__mover_listening records the mover as listening; an
 * operation's start that fails from then on (before its data service is
 * started) ends through qtarndmp__abandon_start, which frees *addr (the
 * mover's address; may be null), aborts the mover and any data service
 * that connected, waits for their halt and stops them, so that the image's
 * end and the drive's close find the drive free. Returns status, the
 * start's own failure. */
QTAR_API void qtarndmp__mover_listening(void);
QTAR_API int qtarndmp__abandon_start(np_addr **addr, int status);
QTAR_API int qtarndmp__continue_mover(void);
QTAR_API int qtarndmp__set_mover_window_for_recovery(int infinite);
/* state: QNP_DEV_SCSI, QNP_DEV_TAPE_READ or QNP_DEV_TAPE_WRITE; 0, 41 or 45. */
QTAR_API int qtarndmp__set_tape_mode(int state);
/* A filemark after the data of a backup (none in a restore or when the
 * server writes its own), then SCSI mode; 0, 41 or 45. */
QTAR_API int qtarndmp__write_filemark(void);
/* 1 found (volume changed), 0 none, or the negative exit status. */
QTAR_API int qtarndmp__find_section(uint64_t offset);
/* Waits up to seconds for a service (2 mover, 3 data) to halt; 1 halted. */
QTAR_API int qtarndmp__await_halt(int object, int seconds);

/* Exit, credentials and tape writes. */
QTAR_API void qtarndmp__cleanup(int status);
QTAR_API int qtarndmp__phantom_handle(qnp_connection **mover, qnp_connection **data);
/* The device layer closed the device whose connection was connection (null:
 * not an NDMP one): unless the close kept that connection for the next
 * open, it is gone, and the session forgets it as mover and data service.
 * The session's device handle stays: the device reopened after a volume
 * change has it again, and a lookup through a closed one only fails. */
QTAR_API void qtarndmp__device_closed(const qnp_connection *connection);
QTAR_API int qtarndmp__user_info(const qus_user *user, int *err);
/* Clears the credential texts and frees the list. */
QTAR_API void qtarndmp__free_credentials(void);
QTAR_API int qtarndmp__tape_write(const void *block, int length);
/* Option environment, key and credentials to an own data service. */
QTAR_API int qtarndmp__send_kdn_args(qnp_connection *data, np_env **options);
/* The key an own data service enciphers or deciphers the image's blocks
 * with: the key record and the encryption state (QSE_STATE_*) in the form
 * the data service takes them; software encryption is on from here. */
QTAR_API void qtarndmp__set_key(const qse_key *key, int state);
/* Clears the key and turns software encryption off. */
QTAR_API void qtarndmp__wipe_key(void);
/* Keeps key's material for a drive that enciphers: the drive gets it each
 * time the mover takes the tape over; the session wipes it when it ends. */
QTAR_API void qtarndmp__set_drive_key(const qse_key *key);
/* Clears the drive's key. */
QTAR_API void qtarndmp__wipe_drive_key(void);

QTAR_END_DECLS

#endif
