/* kdtool (cvt__): Devices and libraries: device locations, options and attach points,
 * creation, the library commands, reservations, probing and mounting. */
#ifndef KD_PROGRAMS_KDTOOL_DEVICES_KDTOOL_DEVICES_H
#define KD_PROGRAMS_KDTOOL_DEVICES_KDTOOL_DEVICES_H

#include "programs/kdtool/shell/kdtool_common.h"

KDTOOL_BEGIN_DECLS

/* ---- Device locations ---- */

/* Makes the location named name that device (or none) owns: the comment
 * "KDN-generated location for <kind> <name>" (or "KDN-generated
 * location"), tied to the device, with the generated flag; *out (may be
 * null) gets its uuid, nil under --dryrun, where nothing is made. 0 after
 * a message when it cannot be made. */
KDTOOL_API int cvt__make_device_location(const char *name, const struct qob_object *device,
                                         uu_uuid *out);
/* 1 when the device's location (its uuid) may go with the device: the
 * removal checks in device mode. */
KDTOOL_API int cvt__check_device_location(const uu_uuid *location);
/* Removes the location of that name: 1 removed, absent, or under
 * --dryrun; 0 after a message. */
KDTOOL_API int cvt__remove_location(const char *name);
/* Renames a device's location old to new and, when it is tied to a device
 * still there, renews its generated comment with the new name (a failed
 * comment update is reported but does not fail the rename). 0 after a
 * message when the rename failed. */
KDTOOL_API int cvt__rename_device_location(const char *old_name, const char *new_name);

/* ---- Device options, attach points and device lists ---- */

/* Option codes of the device option tables (the low bits of a row's code). */
enum {
    CVT_DEVOPT_NQ = 1, CVT_DEVOPT_LONG, CVT_DEVOPT_SHORT, CVT_DEVOPT_ATTACH, CVT_DEVOPT_ADDATTACH,
    CVT_DEVOPT_RMATTACH, CVT_DEVOPT_DTE, CVT_DEVOPT_ERATE, CVT_DEVOPT_LIBRARY, CVT_DEVOPT_TYPE,
    CVT_DEVOPT_BARCODESREQUIRED, CVT_DEVOPT_AUTOCLEAN, CVT_DEVOPT_CLEANEMPTIEST, CVT_DEVOPT_AUTOMOUNT,
    CVT_DEVOPT_UNLOADREQUIRED, CVT_DEVOPT_DEBUG, CVT_DEVOPT_AUDITMOVES, CVT_DEVOPT_ENCRYPTION,
    CVT_DEVOPT_BARCODEREADER, CVT_DEVOPT_CLEANINTERVAL, CVT_DEVOPT_USAGE, CVT_DEVOPT_BLOCKINGFACTOR,
    CVT_DEVOPT_MAXBLOCKINGFACTOR, CVT_DEVOPT_CURRENT, CVT_DEVOPT_USELIST, CVT_DEVOPT_WWN, CVT_DEVOPT_HOST,
    CVT_DEVOPT_SINCE, CVT_DEVOPT_SECOUNT, CVT_DEVOPT_IEECOUNT, CVT_DEVOPT_QUERYFREQ, CVT_DEVOPT_SERIAL,
    CVT_DEVOPT_VSN, CVT_DEVOPT_MODEL, CVT_DEVOPT_MINWRITABLE, CVT_DEVOPT_EJECTION, CVT_DEVOPT_CLASS,
    CVT_DEVOPT_ZANTU, CVT_DEVOPT_LSM, CVT_DEVOPT_PANEL, CVT_DEVOPT_DRIVE, CVT_DEVOPT_CAPID, CVT_DEVOPT_PORT,
    CVT_DEVOPT_ZANID, CVT_DEVOPT_USERID, CVT_DEVOPT_UPDATESERIAL, CVT_DEVOPT_MIGRATE, CVT_DEVOPT_INSERVICE,
    CVT_DEVOPT_NOTINSERVICE, CVT_DEVOPT_READ, CVT_DEVOPT_WRITE, CVT_DEVOPT_OVERWRITE,
    /* valueless flags */
    CVT_DEVOPT_IN, CVT_DEVOPT_ME, CVT_DEVOPT_MOUNTED, CVT_DEVOPT_ALL, CVT_DEVOPT_RESERVED,
    CVT_DEVOPT_NOHIERARCHY, CVT_DEVOPT_NOTYPE, CVT_DEVOPT_RESERVATIONS, CVT_DEVOPT_NOWARN,
    CVT_DEVOPT_UNLOAD, CVT_DEVOPT_NOREWIND, CVT_DEVOPT_UNMOUNT, CVT_DEVOPT_NOUPDATE, CVT_DEVOPT_QUIET,
    CVT_DEVOPT_VERBOSE, CVT_DEVOPT_MISSING, CVT_DEVOPT_DESCRIPTION, CVT_DEVOPT_NOCOMM,
    CVT_DEVOPT_NODISPLAY, CVT_DEVOPT_DUMPFILE, CVT_DEVOPT_CLEAR, CVT_DEVOPT_GEOMETRY, CVT_DEVOPT_BORROWED,
    CVT_DEVOPT_VIRTUAL
};

/* Device kinds of an option record (the device object's kind bits). */
#define CVT_DEV_TAPE 0x1000
#define CVT_DEV_LIBRARY 0x2000
#define CVT_DEV_CAP 0x4000
/* Bits of zantu_position. */
#define CVT_ZPOS_LSM 0x1
#define CVT_ZPOS_PANEL 0x2
#define CVT_ZPOS_DRIVE 0x4
/* Device object flags mkdev sets beside the kind (the device layer's own
 * bits; QDE_FLAG_* and RVD_FLAG_* name the rest). */
#define CVT_DEVF_AUTOMOUNT 0x10
#define CVT_DEVF_BARCODES_REQUIRED 0x40
#define CVT_DEVF_DEBUG 0x80
#define CVT_DEVF_AUTOCLEAN 0x100
#define CVT_DEVF_CLEAN_EMPTIEST 0x200
#define CVT_DEVF_AUDIT_MOVES 0x10000
#define CVT_DEVF_UNLOAD_REQUIRED 0x100000
#define CVT_DEVF_UNLOAD_EXPLICIT 0x400000
#define CVT_DEVF_VIRTUAL 0x800000
#define CVT_DEVF_HW_ENCRYPT 0x4000000
#define CVT_DEVF_VTL 0x8000000
/* The dte of a ZANTU drive or cap: this bit and the packed position. */
#define CVT_DTE_ZANTU 0x80000000u

/* The options of a device command, parsed (zeroed first; free with
 * cvt__free_device_options). Seen flags and yes/no states as named. */
typedef struct cvt_device_options {
    uint8_t noquery, long_count, short_count;
    uint8_t erate_seen, dte_seen, barcodereader_seen, cleaninterval_seen, blocking_seen,
        max_blocking_seen;
    uint8_t in, me, mounted, all, reserved, nohierarchy, notype, reservations, nowarn, unload,
        norewind, unmount, noupdate, quiet, verbose, missing, description, nocomm;
    uint8_t usage_seen, nodisplay, dumpfile, clear, since_seen, geometry, borrowed, virtual_dev;
    uint8_t secount_seen, ieecount_seen, queryfreq_seen, minwritable_seen, ejection_seen;
    uint8_t zantu_class, capid_seen, zantu_position, port_seen, zanid_seen, updateserial;
    uint8_t migrate_seen, encryption_seen;
    uint8_t encryption, vtl_class, barcodesrequired, autoclean, cleanemptiest, auditmoves;
    uint8_t service_state, automount, unloadrequired, debug;
    uint8_t barcode_reader; /* 0 default, 1 no, 2 yes */
    uint8_t ejection;       /* 1 automatic, 2 on demand, 4 manual */
    uint8_t library_is_virtual, library_is_zantu;
    uint32_t device_type; /* CVT_DEV_*, 0 not given */
    int32_t error_rate, dte, se_count, iee_count, query_frequency, since, mount_mode;
    int32_t clean_count, usage_count;
    uint32_t clean_unit, usage_unit;
    int32_t attach_option; /* CVT_DEVOPT_ATTACH, _ADDATTACH, _RMATTACH or 0 */
    int32_t blocking_factor, max_blocking_factor;
    char *library_name, *wwn, *uselist, *current, *aspec, *migrate_name, *model, *serial, *vsn;
    struct qob_object *hosts; /* chained through next, in the order given */
    uu_uuid library_uuid;
    struct tx_text_list *names;
    int32_t min_writable_volumes, lsm, panel, drive, capid, zantu_port, zanid;
    char *zantu_userid;
} cvt_device_options;

/* One attach point: host, raw device name and hardware address. */
typedef struct cvt_attachment {
    struct cvt_attachment *next;
    char host[128];
    uu_uuid host_uuid;
    char raw[128];
    char scsi_device[128];
    char st_device[128];
    int32_t st_controller, st_target, st_lun; /* -1 when absent */
} cvt_attachment;

/* Flags of cvt__resolve_devices. */
#define CVT_RESOLVE_REPORT 0x1
#define CVT_RESOLVE_NO_HIERARCHY 0x2

KDTOOL_API extern const struct go__option cvt__mkdev_options[];
/* Parses a device command's words (word 0 the command) against table into
 * *out and runs the cross-checks: 1, or 0 after the messages with *out
 * released. */
KDTOOL_API int cvt__parse_device_options(int argc, char **argv, const struct go__option *table,
                                         cvt_device_options *out);
KDTOOL_API void cvt__free_device_options(cvt_device_options *options);
/* A decimal from min to max into *value with *seen set: 1; an empty text
 * stores 0: 2; 0 after the message (a second occurrence, no number, out of
 * range) with nothing changed. */
KDTOOL_API int cvt__parse_int_option(const char *name, uint8_t *seen, int32_t *value, int min,
                                     int max, const char *text);
/* The error rate of the devices class; 8 when it cannot be read. */
KDTOOL_API int cvt__default_error_rate(void);
/* One attach point "host:raw[+key=value...]" into *out (text is changed):
 * 1, or 0 (no message) when malformed. A host, raw name or name value of
 * more than 127 characters is malformed. */
KDTOOL_API int cvt__parse_aspec(char *text, cvt_attachment *out);
/* Attach points separated by commas or blanks appended to *list. */
KDTOOL_API int cvt__parse_aspec_list(const char *text, cvt_attachment **list);
KDTOOL_API void cvt__free_aspec_list(cvt_attachment **list);
/* The devices of names (null or empty: all) into *list (chained through
 * next; free with qob__free_list), libraries with their members unless
 * CVT_RESOLVE_NO_HIERARCHY; positions (may be null) gets each listed
 * name's attachment position (-1 none). 1 when every name resolved, else
 * 0 with *err the first error (the list still handed out). */
KDTOOL_API int cvt__resolve_devices(int flags, const struct tx_text_list *names,
                                    struct qob_object **list, struct tx_text_list **positions,
                                    int *err);
/* Inserts device into *list (freed when its uuid is listed already). */
KDTOOL_API void cvt__insert_device_sorted(struct qob_object **list, struct qob_object *device,
                                          int hierarchical);

/* ---- Device creation ---- */

/* 1 when no other device (not device, null for none) has the attach
 * point (same host and raw name; with zan_id >= 0 only devices of that zan
 * id clash); 0 after the messages. */
KDTOOL_API int cvt__check_attach_unique(const cvt_attachment *attachment, const char *wwn,
                                        int zan_id, const uu_uuid *device);
/* 1 when no other drive (cap with cap set) of library has number. */
KDTOOL_API int cvt__check_dte_unique(int number, const uu_uuid *library, const uu_uuid *device,
                                     int cap);
/* Drop (with a warning) or refuse the options that do not apply. */
KDTOOL_API int cvt__check_virtual_options(int is_virtual, int is_library, cvt_device_options *o);
KDTOOL_API int cvt__check_zantu_options(int zantu, uint32_t kind, cvt_device_options *o);
/* 1 only for the host type code of Linux (15). */
KDTOOL_API int cvt__zantu_os_ok(int ostype);
/* The first 8 characters of a new uuid's text, zero-filled to size. */
KDTOOL_API void cvt__make_vsn(char *buf, int size);
/* Library-manager attributes of a drive in a library (current, use list,
 * usage), through kdrobotd or, when it cannot be reached, the drive's
 * database file. 0 after the message. */
KDTOOL_API int cvt__set_drive_lm_attrs(const cvt_device_options *o, const struct qob_object *device,
                                       int new_in_library);
KDTOOL_API int cvt__mkdev(int argc, char **argv);

/* ---- Library commands ---- */

/* Target mask bits of cvt__run_library_op. */
#define CVT_LIB_DRIVE 0x1
#define CVT_LIB_LIBRARY 0x2
#define CVT_LIB_STANDALONE 0x4
#define CVT_LIB_DRIVE_FIRST 0x8
/* The kdtar option text's room, terminator included. */
#define CVT_KDTAR_OPTIONS_SIZE 64

/* Runs library operation (RLM_CMD_*) with the command's words, the
 * target taken from --library/-L, --drive/-D and the library and drive
 * variables; 1 when a fetch, open or close failed, else 0. */
KDTOOL_API int cvt__run_library_op(int operation, int argc, char **argv, int mask);
/* The cookie of a borrowed drive, 0 when it is not borrowed. */
KDTOOL_API uint32_t cvt__borrow_cookie(const char *drive);
/* The setter of "library" and "drive". */
KDTOOL_API int cvt__set_library_drive_var(int operation, int variable, char *value);
KDTOOL_API int cvt__movevol(int argc, char **argv);
KDTOOL_API int cvt__loadvol(int argc, char **argv);
KDTOOL_API int cvt__unloadvol(int argc, char **argv);
KDTOOL_API int cvt__inventory(int argc, char **argv);
KDTOOL_API int cvt__identifyvol(int argc, char **argv);
KDTOOL_API int cvt__insertvol(int argc, char **argv);
KDTOOL_API int cvt__extractvol(int argc, char **argv);
KDTOOL_API int cvt__labelvol(int argc, char **argv);
KDTOOL_API int cvt__reusevol(int argc, char **argv);
KDTOOL_API int cvt__setvol(int argc, char **argv);
KDTOOL_API int cvt__unlabelvol(int argc, char **argv);
KDTOOL_API int cvt__opendoor(int argc, char **argv);
KDTOOL_API int cvt__closedoor(int argc, char **argv);
KDTOOL_API int cvt__clean(int argc, char **argv);
KDTOOL_API int cvt__importvol(int argc, char **argv);
KDTOOL_API int cvt__exportvol(int argc, char **argv);
/* borrowdev, returndev: 1 when every drive was handled, 0 after an error. */
KDTOOL_API int cvt__borrowdev(int argc, char **argv);
KDTOOL_API int cvt__returndev(int argc, char **argv);

/* ---- Device reservations and mounting ---- */

/* Flags of cvt__reserve_device and cvt__reserve_library_drive. */
#define CVT_RES_REPORT 0x1          /* print the messages (else silent) */
#define CVT_RES_IN_SERVICE 0x2      /* refuse a device that is not in service */
#define CVT_RES_WARN_SERVICE 0x4    /* warn about a device that is not in service */
#define CVT_RES_REFUSE_HELD 0x8     /* refuse a device this process holds already */
#define CVT_RES_PREFER_HELD 0x10    /* a library's drive this process holds comes first */

/* Reserves the device name (device: its object, or null to fetch it) for
 * this process with the administrative server's service daemon.
 *   already  out (may be null): 1 when the process held it before
 *   cookie   out (may be null): the reservation's cookie
 * Returns 1 when the process holds the device afterwards.
 * Errors: QNP_ERR_DEVICE_OUT_OF_SERVICE (CVT_RES_IN_SERVICE),
 * QSD_ERR_ALREADY_RESERVED (CVT_RES_REFUSE_HELD), QSD_ERR_IN_USE, those of
 * qob__fetch_by_name and qsd__reserve. */
KDTOOL_API int cvt__reserve_device(int flags, const char *name, const struct qob_object *device,
                                   int *already, uint32_t *cookie, int *err);
/* Releases this process's reservation of the device (flags:
 * CVT_RES_REPORT). Errors: QSD_ERR_NOT_RESERVED, those of qsd__release and
 * qob__fetch_by_name. */
KDTOOL_API int cvt__unreserve_device(int flags, const char *name, const struct qob_object *device,
                                     int *err);
/* Reserves one tape drive of library (CVT_RES_* flags); its name into
 * drive (QOB_TEXT_NAME_SIZE bytes). Errors: QDE_ERR_NOT_A_LIBRARY,
 * QDE_ERR_NO_DRIVE, QNP_ERR_DEVICE_OUT_OF_SERVICE, those of qob__enum. */
KDTOOL_API int cvt__reserve_library_drive(int flags, const char *library, char *drive,
                                          int *already, int *err);
/* The hardware state cvt__probe_device reads (zeroed, last_field -1,
 * before a probe). */
typedef struct cvt_hw_state {
    int32_t max_block_size;
    int64_t remaining; /* blocks left; negative beyond the end of medium */
    uint8_t unrecognized, state_known, online, at_bot, write_protect1, write_protect2;
    uint8_t hardware_info, compression_available, compression_on, last_read_uncompressed;
    uint8_t capacity_known;
    int32_t connection_type; /* WST_CONN_* */
    int32_t capacity;        /* megabytes, 0 unlimited */
    int32_t last_field;      /* -1 when not read */
    uint8_t encryption_available, capability2, capability3;
} cvt_hw_state;

/* Flags of cvt__probe_device. */
#define CVT_PROBE_OPEN 0x1       /* open the device (reserving it) */
#define CVT_PROBE_STATE 0x2      /* read the hardware state */
#define CVT_PROBE_DEBUG 0x4      /* the device layer's debug level up for the open */
#define CVT_PROBE_NO_CACHED 0x8  /* skip the stored description; open without the sn check */

/* Reads the device's stored description (info, a cvcf_device_info; cached
 * set) and, with CVT_PROBE_OPEN, opens the device through host and
 * attachment (null: any), stores a fresh description (cached cleared) and
 * with CVT_PROBE_STATE fills state. Returns 1 when a description is at
 * hand. Errors: those of the reservation, qnp__open and wst__info. */
KDTOOL_API int cvt__probe_device(int flags, const struct qob_object *device,
                                 struct cvcf_device_info *info, int *cached, cvt_hw_state *state,
                                 struct qob_object *host, void *attachment, int *err);
/* The text of a drive identity into buf (70 bytes): "(from <source>)
 * <vendor> <product> <serial>", "(from <source>) sn <serial>" without a
 * vendor, "no ID" without a serial. */
KDTOOL_API char *cvt__device_id_text(const struct cvcf_device_info *id, const char *source,
                                     char *buf);
/* Every NUL within length bytes of buffer made a blank. */
KDTOOL_API void cvt__blank_pad(char *buffer, int length);
/* Room of a usage text and of a mount line. */
#define CVT_USAGE_TEXT_SIZE 64
#define CVT_MOUNT_LINE_SIZE 80
/* Drive usage as at most two parts ("1 day, 1 hour"), "none" for 0, into
 * text (CVT_USAGE_TEXT_SIZE). Returns text. */
KDTOOL_API char *cvt__usage_text(int seconds, char *text);
/* The mount record of device: with line (CVT_MOUNT_LINE_SIZE) its one-line
 * columns, else the long block printed. */
KDTOOL_API void cvt__print_mount_state(const struct qob_object *device,
                                       const struct qdv_mount_info *mount, char *line);
/* The library-manager attributes of a drive in a library, long form. */
KDTOOL_API void cvt__print_drive_attrs(const struct qob_object *device);
KDTOOL_API int cvt__lsdev(int argc, char **argv);
/* "Info: media server <h> has no device attachments." when no device is
 * attached to host any more. */
KDTOOL_API void cvt__note_host_without_devices(const uu_uuid *host);
KDTOOL_API int cvt__rmdev(int argc, char **argv);
KDTOOL_API int cvt__rendev(int argc, char **argv);
/* Whether the ZANTU library daemon of library runs on its media server
 * (its service daemon reports a port for component 88 with the daemon's
 * command line). Errors: 0x20009928 (the host is not reached with the
 * system's own daemons), those of the host fetch and the port inquiry. */
KDTOOL_API int cvt__zantu_daemon_running(const struct qob_object *library, int *running,
                                         int *err);
/* 1 when the ZANTU connection attributes the options change may change
 * now (the library daemon is not running); 0 after the messages. */
KDTOOL_API int cvt__check_zantu_change(const struct qob_object *device,
                                       const cvt_device_options *options, int *err);
KDTOOL_API int cvt__chdev(int argc, char **argv);
KDTOOL_API int cvt__pingdev(int argc, char **argv);
KDTOOL_API int cvt__dumpdev(int argc, char **argv);
KDTOOL_API int cvt__discoverdev(int argc, char **argv);
/* Checks the version line of the library manager's robot table (component
 * 28, version 10) or drive table (27, version 8); 0 after the message. */
KDTOOL_API int cvt__check_table_version(int component);
KDTOOL_API int cvt__vfylibs(int argc, char **argv);
/* lsdev --geometry of a library reached through the device layer (raw_name
 * its attach point on this host): counts and addresses, the move matrix
 * and the drive in each dte. */
KDTOOL_API void cvt__print_geometry(int probe_flags, const uu_uuid *library, const char *raw_name);
/* lsdev --geometry of a ZANTU library, from its library daemon: counts,
 * the move matrix, the operations and the barcode reader's state. */
KDTOOL_API void cvt__print_zantu_geometry(const struct qde_device *library);
KDTOOL_API void cvt__print_dte_addresses(int handle, const uu_uuid *library, int dtes);
/* "<what>: <error text>" for code (nothing for 0), then the last entry the
 * changer of handle (-1: none) logged, under "Last error logged:". */
KDTOOL_API void cvt__print_changer_error(int handle, const char *what, int code);
/* "        0 <name>", "        1 <name>: <first>" or "      <n> <name>: <first> - <last>". */
KDTOOL_API void cvt__print_element_count(const char *name, int count, int first);
/* "    Moves:" with the four rows of the move matrix (from, to in type
 * order), then the "    Ok_ops:" line of the six operation switches. */
KDTOOL_API void cvt__print_moves_and_ops(const uint8_t moves[16], const uint8_t ok[6]);
/* "    State of barcode reader: <word>", the words being "[unknown]",
 * "absent", "present", "disabled", "enabled" for 0 up; a state at or above
 * states (what the caller's source can report) is "[invalid]". */
KDTOOL_API void cvt__print_barcode_reader(int state, int states);
/* rmdev --migrate: every reference to removed's location (schedules,
 * rotation rules, catalog volume records) moved onto successor's; 0 after
 * the messages when something could not be moved. */
KDTOOL_API int cvt__migrate_location(const struct qob_object *removed,
                                     const struct qob_object *successor, int *err);
/* The schedule's locations and vaulting restrictions naming from name to;
 * 0 after the message (a cap restriction outside to's library refuses). */
KDTOOL_API int cvt__migrate_schedule_location(const uu_uuid *schedule, const uu_uuid *from,
                                              const uu_uuid *to, int *err);
KDTOOL_API int cvt__resdev(int argc, char **argv);
KDTOOL_API int cvt__unresdev(int argc, char **argv);
KDTOOL_API int cvt__mountdev(int argc, char **argv);
KDTOOL_API int cvt__unmountdev(int argc, char **argv);

KDTOOL_END_DECLS

#endif
