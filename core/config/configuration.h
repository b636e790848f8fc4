/* Configuration manager (cvcf__): the policy classes and their class files,
 * the installation lookup and the local directories, the name builder of
 * the administrative directory, the cached configuration files of any host
 * (with the serving side of their requests), tagged lines, the host
 * identity, description and certificate files, file operations on any
 * host, and the physical devices with their database. State is per thread; call
 * cvcf__init first (it initialises the connection manager and the
 * utilities).
 *
 * Policy classes. Each class has a fixed table of rows (parameter id, type,
 * default text, tag) and a data record of the class's structure (declared
 * below): two header words (the explicit bits, a reserved word) and one
 * field per row in row order. Bit 31 - r of the explicit word is set when
 * row r got its value from the class file or from cvcf__set_explicit; every
 * other field holds the row's default. Texts and lists in a record belong
 * to it.
 *
 * Class files are text, one "%-28s %s" line (the tag with a colon, the
 * value) per explicit parameter; see core/config/README.md. */
#ifndef KD_CORE_CONFIGURATION_H
#define KD_CORE_CONFIGURATION_H

#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "core/common/export.h"
#include "core/util/utilities.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"

/* Version returned by cvcf__init. */
#define CVCF_VERSION 10000

/* The module's error codes (module 0x89, "cvcf"), in the table's order.
 * CVCF_ERR_UNREADABLE_TYPE has no text in the table. */
#define CVCF_ERRORS(X) \
    X(CVCF_ERR_UNSUPPORTED_KIND, 0x20008901, "unsupported filetype") \
    X(CVCF_ERR_BAD_HANDLE, 0x20008902, "invalid handle") \
    X(CVCF_ERR_EOF, 0x20008903, "end of file") \
    X(CVCF_ERR_TRUNCATED, 0x20008904, "return value was truncated") \
    X(CVCF_ERR_VALUE_MISSING, 0x20008905, "parameter value missing") \
    X(CVCF_ERR_VALUE_INVALID, 0x20008906, "parameter value invalid") \
    X(CVCF_ERR_PARAM_NOT_FOUND, 0x20008907, "parameter not found") \
    X(CVCF_ERR_BAD_COOKIE, 0x20008908, "bad cookie passed to read func") \
    X(CVCF_ERR_NO_ADMIN_SERVER, 0x20008909, "no admin server found in config file") \
    X(CVCF_ERR_NOT_ADMIN_SERVER, 0x2000890B, "not an administrative server") \
    X(CVCF_ERR_UNKNOWN_OS, 0x2000890D, "unknown operating system type") \
    X(CVCF_ERR_NO_COMPONENT, 0x2000890E, "Keldrin component not found") \
    X(CVCF_ERR_NO_VERSION_STAMP, 0x2000890F, "no version stamp in component") \
    X(CVCF_ERR_BAD_DEVICE_NAME, 0x20008910, "incorrect or nonstandard device name") \
    X(CVCF_ERR_BAD_KEY, 0x20008911, "bad key") \
    X(CVCF_ERR_BAD_CURSOR, 0x20008913, "bad file cursor") \
    X(CVCF_ERR_BAD_RULE_SET, 0x20008914, "bad client rule set") \
    X(CVCF_ERR_LINE_TOO_LONG, 0x20008915, "line too long") \
    X(CVCF_ERR_DIR_NOT_ALLOWED, 0x20008916, "directory not allowed here") \
    X(CVCF_ERR_NO_MEMORY, 0x20008917, "no memory available") \
    X(CVCF_ERR_HOST_NOT_IN_LIST, 0x20008918, "host not found in list") \
    X(CVCF_ERR_BAD_FILE_OP, 0x20008919, "bad filesystem operation code") \
    X(CVCF_ERR_BAD_SUBSTITUTION, 0x2000891A, "bad substitution request") \
    X(CVCF_ERR_NO_DATA, 0x2000891B, "no data supplied where required") \
    X(CVCF_ERR_DUPLICATE_TAGS, 0x2000891C, "duplicate line tags found") \
    X(CVCF_ERR_NO_LEGACY_CONFIG, 0x2000891D, "CV config file not found") \
    X(CVCF_ERR_DIR_NOT_EMPTY, 0x2000891E, "directory not empty") \
    X(CVCF_ERR_NOT_A_FILE, 0x20008920, "object is not a file") \
    X(CVCF_ERR_NOT_A_DIRECTORY, 0x2000891F, "object is not a directory") \
    X(CVCF_ERR_BAD_PARAM, 0x20008921, "bad parameter") \
    X(CVCF_ERR_BAD_PARAM_TYPE, 0x20008922, "bad parameter type") \
    X(CVCF_ERR_NO_USER_NAME, 0x20008923, "can't get user name from system") \
    X(CVCF_ERR_NOT_MEDIA_SERVER, 0x20008924, "host is not a media server") \
    X(CVCF_ERR_NOT_CLIENT, 0x20008925, "host is not a client") \
    X(CVCF_ERR_BAD_ATTRIBUTE, 0x20008926, "unrecognized attribute name") \
    X(CVCF_ERR_NO_LIBRARY, 0x20008927, "no library configured for drive") \
    X(CVCF_ERR_LIBRARY_INACCESSIBLE, 0x20008928, "configured library not accessible") \
    X(CVCF_ERR_NO_DTE, 0x20008929, "no dte number configured for drive") \
    X(CVCF_ERR_DATABASES_INCONSISTENT, 0x2000892A, "drive/library databases inconsistent") \
    X(CVCF_ERR_NO_KD_DIR, 0x2000892B, "can't find Keldrin directory") \
    X(CVCF_ERR_INVALID_KD_DIR, 0x2000892C, "invalid Keldrin directory") \
    X(CVCF_ERR_UNKNOWN_SCSI_BUS, 0x2000892D, "unknown scsi bus name on remote machine") \
    X(CVCF_ERR_NO_RMDEV, 0x2000892E, "can't find a usable rmdev command") \
    X(CVCF_ERR_NOT_FOR_NDMP, 0x2000892F, "operation doesn't apply to NDMP device") \
    X(CVCF_ERR_NOT_FOR_NT, 0x20008930, "operation doesn't apply to NT device") \
    X(CVCF_ERR_DUPLICATE_SELECTOR, 0x20008931, "duplicate forced-authorization selector") \
    X(CVCF_ERR_BAD_OBJ_REL_PATH, 0x20008932, "bad object-relative path") \
    X(CVCF_ERR_NO_U2N_CALLBACK, 0x20008933, "no UUID -> name callback defined") \
    X(CVCF_ERR_FILE_NOT_OPEN, 0x20008934, "file not open") \
    X(CVCF_ERR_CLASS_LOADED, 0x20008935, "parameters for class already loaded") \
    X(CVCF_ERR_CLASS_NOT_REGISTERED, 0x20008936, "parameter class not registered") \
    X(CVCF_ERR_TEXT_TOO_LONG, 0x20008937, "parameter text too long for buffer") \
    X(CVCF_ERR_BAD_CLASS, 0x2000893A, "bad class") \
    X(CVCF_ERR_CLASS_NOT_CACHED, 0x20008939, "class parameter data not cached") \
    X(CVCF_ERR_CLASS_SIZE, 0x2000893B, "class structure size not as expected") \
    X(CVCF_ERR_NO_CONFIG_FILE, 0x2000893C, "Keldrin config file not found") \
    X(CVCF_ERR_NOT_CV_DEVICE, 0x2000893D, "device file is not linked to a CV device") \
    X(CVCF_ERR_NO_DEVICE_DB, 0x2000893E, "device database file not found") \
    X(CVCF_ERR_PATH_TOO_LONG, 0x2000893F, "pathname too long") \
    X(CVCF_ERR_SYNTAX, 0x20008980, "invalid syntax") \
    X(CVCF_ERR_HOSTS_NOT_IN_LIST, 0x20008981, "named client host(s) not in hosts list")
enum { CVCF_ERRORS(ER_CODE_CONSTANT) };
/* A class row of a type that cannot be read from a class file. */
#define CVCF_ERR_UNREADABLE_TYPE 0x20008938

/* ---- Policy classes ---- */

/* Parameter type codes. */
#define CVCF_PT_INT 1          /* int32_t */
#define CVCF_PT_DURATION 2     /* cvu_duration */
#define CVCF_PT_TOD 3          /* int32_t seconds after midnight */
#define CVCF_PT_BOOL 4         /* int32_t 0 or 1 */
#define CVCF_PT_TEXT 5         /* char *, owned, or null */
#define CVCF_PT_TEXT2 6        /* as CVCF_PT_TEXT (device attributes only) */
#define CVCF_PT_TOKEN_LIST 7   /* caller-buffer decoders only; never in a class */
#define CVCF_PT_NV_LIST 8      /* tx_text_list *: name, value, name, value, ... */
#define CVCF_PT_TEXT_LIST 9    /* tx_text_list *, one entry per line */
#define CVCF_PT_LOCAL_PATH 10  /* char *, backslashes turned into "/" */
#define CVCF_PT_PATH 11        /* as CVCF_PT_TEXT */

/* The C type of a field of each type, for the class records. */
#define CVCF_FIELD_INT int32_t
#define CVCF_FIELD_DURATION cvu_duration
#define CVCF_FIELD_TOD int32_t
#define CVCF_FIELD_BOOL int32_t
#define CVCF_FIELD_TEXT char *
#define CVCF_FIELD_NV_LIST tx_text_list *
#define CVCF_FIELD_TEXT_LIST tx_text_list *
#define CVCF_FIELD_LOCAL_PATH char *
#define CVCF_FIELD_PATH char *

/* Class identifiers. */
#define CVCF_CLASS_SCHEDULER 1
#define CVCF_CLASS_DEVICES 2
#define CVCF_CLASS_NDMP 3
#define CVCF_CLASS_MEDIA 4
#define CVCF_CLASS_INDEX 5
#define CVCF_CLASS_DAEMONS 6
#define CVCF_CLASS_OPERATIONS 7
#define CVCF_CLASS_LOGS 8
#define CVCF_CLASS_NAMING 9
#define CVCF_CLASS_TESTING 10
#define CVCF_CLASS_LOCAL 11
#define CVCF_CLASS_HOST_TAGS 12 /* no name and no file: tags of the host identity file */
#define CVCF_CLASS_SECURITY 13
#define CVCF_CLASS_VAULTING 14
#define CVCF_CLASS_BACKUPENCRYPTION 15
#define CVCF_CLASS_DUPLICATION 16

/* The row lists of the classes, in row order:
 * X(parameter id name, id, type, tag, default text or NULL, record field).
 * Rows with id 32767 are fillers that give the record's last slot a row. */
#define CVCF_FILLER_ID 32767

#define CVCF_SCHEDULER_ROWS(X) \
    X(CVCF_P_SCHEDULE_POLL_FREQUENCY, 100, DURATION, "schedule poll frequency", "30 minutes", schedule_poll_frequency) \
    X(CVCF_P_APPLY_BACKUPS_FREQUENCY, 101, DURATION, "apply backups frequency", "5 minutes", apply_backups_frequency) \
    X(CVCF_P_MAX_DATA_RETRIES, 102, INT, "max data retries", "6", max_data_retries) \
    X(CVCF_P_RETAIN_BACKUP_METRICS, 103, BOOL, "retain backup metrics", "0", retain_backup_metrics) \
    X(CVCF_P_BACKUP_WINDOW, 104, TEXT_LIST, "backup window", "00:00-24:00 daily", backup_window) \
    X(CVCF_P_DUPLICATION_WINDOW, 106, TEXT_LIST, "duplication window", "10:00-20:00 daily", duplication_window) \
    X(CVCF_P_SCHEDULED_BACKUP_START_TIME, 105, TOD, "scheduled backup start time", "00:00", scheduled_backup_start_time) \
    X(CVCF_P_SCHEDULER_FILLER, CVCF_FILLER_ID, INT, "", "0", filler)

#define CVCF_DEVICES_ROWS(X) \
    X(CVCF_P_DISCOVERED_DEVICE_STATE, 200, BOOL, "discovered device state", "0", discovered_device_state) \
    X(CVCF_P_ERROR_RATE, 201, INT, "error rate", "8", error_rate) \
    X(CVCF_P_MAXIMUM_DRIVE_IDLE_TIME, 202, DURATION, "maximum drive idle time", "5 minutes", maximum_drive_idle_time) \
    X(CVCF_P_MAXIMUM_WAIT_ZAN_EJECT_TIME, 203, DURATION, "maximum wait zan eject time", "5 minutes", maximum_wait_zan_eject_time) \
    X(CVCF_P_CHECK_SERIAL_NUMBERS, 204, BOOL, "check serial numbers", "1", check_serial_numbers) \
    X(CVCF_P_DEVICES_FILLER, CVCF_FILLER_ID, INT, "", "0", filler)

#define CVCF_NDMP_ROWS(X) \
    X(CVCF_P_NDMP_PORT, 300, INT, "ndmp port", "10000", ndmp_port) \
    X(CVCF_P_NDMP_PROTOCOL_VERSION, 301, INT, "ndmp protocol version", "0", ndmp_protocol_version) \
    X(CVCF_P_NDMP_USER, 302, TEXT, "ndmp user", "root", ndmp_user) \
    X(CVCF_P_NDMP_PASSWORD, 303, TEXT, "ndmp password", NULL, ndmp_password) \
    X(CVCF_P_NDMP_AUTHORIZATION_TYPE, 304, TEXT, "ndmp authorization type", "negotiated", ndmp_authorization_type) \
    X(CVCF_P_NDMP_BACKUP_ENV_VAR, 305, NV_LIST, "ndmp backup env var", NULL, ndmp_backup_env_var) \
    X(CVCF_P_NDMP_RECOVERY_ENV_VAR, 306, NV_LIST, "ndmp recovery env var", NULL, ndmp_recovery_env_var) \
    X(CVCF_P_NDMP_BACKUP_TYPE, 307, TEXT, "ndmp backup type", NULL, ndmp_backup_type) \
    X(CVCF_P_NDMP_DMA_HOSTS, 308, TEXT, "ndmp dma hosts", NULL, ndmp_dma_hosts)

#define CVCF_MEDIA_ROWS(X) \
    X(CVCF_P_BARCODES_REQUIRED, 400, BOOL, "barcodes required", "0", barcodes_required) \
    X(CVCF_P_BLOCKING_FACTOR, 401, INT, "blocking factor", "128", blocking_factor) \
    X(CVCF_P_MAX_BLOCKING_FACTOR, 402, INT, "max blocking factor", "128", max_blocking_factor) \
    X(CVCF_P_OVERWRITE_FOREIGN_TAPE, 403, BOOL, "overwrite foreign tape", "1", overwrite_foreign_tape) \
    X(CVCF_P_OVERWRITE_BLANK_TAPE, 404, BOOL, "overwrite blank tape", "1", overwrite_blank_tape) \
    X(CVCF_P_OVERWRITE_UNREADABLE_TAPE, 405, BOOL, "overwrite unreadable tape", "0", overwrite_unreadable_tape) \
    X(CVCF_P_VOLUME_RETAIN_TIME, 406, DURATION, "volume retain time", NULL, volume_retain_time) \
    X(CVCF_P_WRITE_WINDOW_TIME, 407, DURATION, "write window time", NULL, write_window_time)

#define CVCF_INDEX_ROWS(X) \
    X(CVCF_P_GENERATE_INDEX_IF_BDF, 500, BOOL, "generate index if bdf", "1", generate_index_if_bdf) \
    X(CVCF_P_SAVE_ASCII_INDEX_FILES, 501, BOOL, "save ascii index files", "0", save_ascii_index_files) \
    X(CVCF_P_ASCII_INDEX_REPOSITORY, 502, PATH, "ascii index repository", NULL, ascii_index_repository) \
    X(CVCF_P_INDEX_CLEANUP_FREQUENCY, 503, DURATION, "index cleanup frequency", "21 days", index_cleanup_frequency) \
    X(CVCF_P_EARLIEST_INDEX_CLEANUP_TIME, 504, TOD, "earliest index cleanup time", "23:00", earliest_index_cleanup_time) \
    X(CVCF_P_LATEST_INDEX_CLEANUP_TIME, 505, TOD, "latest index cleanup time", "07:00", latest_index_cleanup_time) \
    X(CVCF_P_GENERATE_NDMP_INDEX_DATA, 506, BOOL, "generate ndmp index data", "1", generate_ndmp_index_data) \
    X(CVCF_P_MAX_INDEX_BUFFER, 507, INT, "max index buffer", "6144", max_index_buffer) \
    X(CVCF_P_EXPIRE_INDEX_DATA, 508, TEXT_LIST, "expire index data", NULL, expire_index_data)

#define CVCF_DAEMONS_ROWS(X) \
    X(CVCF_P_MAX_INDEX_UPDATERS, 600, INT, "max index updaters", "2", max_index_updaters) \
    X(CVCF_P_KDIXD_UPDATER_NICE_VALUE, 601, INT, "kdixd updater nice value", "0", kdixd_updater_nice_value) \
    X(CVCF_P_KDIXD_RECHECK_LEVEL, 602, TEXT, "kdixd recheck level", "structure", kdixd_recheck_level) \
    X(CVCF_P_KDHTTPD_SSL_PASSWORD, 605, TEXT, "kdhttpd ssl password", NULL, kdhttpd_ssl_password) \
    X(CVCF_P_WINDOWS_CONTROL_CERTIFICATE_SERVICE, 603, BOOL, "windows control certificate service", "0", windows_control_certificate_service) \
    X(CVCF_P_KDHTTPD_AUTOSTART, 604, BOOL, "kdhttpd autostart", "0", kdhttpd_autostart) \
    X(CVCF_P_AUDIT_LOGINS, 606, BOOL, "audit logins", "0", audit_logins) \
    X(CVCF_P_DAEMONS_FILLER, CVCF_FILLER_ID, INT, "", "0", filler)

#define CVCF_OPERATIONS_ROWS(X) \
    X(CVCF_P_SCHEDULER_BACKUP_OPTIONS, 700, TEXT, "scheduler backup options", NULL, scheduler_backup_options) \
    X(CVCF_P_SCHEDULER_RECOVERY_OPTIONS, 707, TEXT, "scheduler recovery options", NULL, scheduler_recovery_options) \
    X(CVCF_P_WINDOWS_SKIP_CDFS, 701, BOOL, "windows skip cdfs", "1", windows_skip_cdfs) \
    X(CVCF_P_WINDOWS_SKIP_LOCKED_FILES, 702, BOOL, "windows skip locked files", "0", windows_skip_locked_files) \
    X(CVCF_P_ARCHIVE_RECHECK_LEVEL, 703, TEXT, "archive recheck level", NULL, archive_recheck_level) \
    X(CVCF_P_POSITION_QUERY_FREQUENCY, 704, INT, "position query frequency", "1024", position_query_frequency) \
    X(CVCF_P_LABEL_TAPE_IF_BDF, 705, BOOL, "label tape if bdf", "1", label_tape_if_bdf) \
    X(CVCF_P_UPDATE_BACKUP_DATES_IF_BDF, 706, BOOL, "update backup-dates if bdf", "1", update_backup_dates_if_bdf) \
    X(CVCF_P_RESTARTABLE_BACKUPS, 708, BOOL, "restartable backups", "1", restartable_backups) \
    X(CVCF_P_MAIL_SERVER, 709, TEXT, "mail server", "localhost", mail_server) \
    X(CVCF_P_FULL_CHECKPOINT_FREQUENCY, 711, TEXT, "full checkpoint frequency", "8 GB", full_checkpoint_frequency) \
    X(CVCF_P_INCR_CHECKPOINT_FREQUENCY, 712, TEXT, "incr checkpoint frequency", "2 GB", incr_checkpoint_frequency) \
    X(CVCF_P_MAIL_PORT, 710, INT, "mail port", "25", mail_port) \
    X(CVCF_P_MAX_CHECKPOINT_RESTARTS, 713, INT, "max checkpoint restarts", "5", max_checkpoint_restarts) \
    X(CVCF_P_QUIL_RESTORE_START_DELAY, 714, DURATION, "quil restore start delay", "10 seconds", quil_restore_start_delay) \
    X(CVCF_P_QUIL_RESOURCE_WAIT_TIME, 715, DURATION, "quil resource wait time", "forever", quil_resource_wait_time) \
    X(CVCF_P_DATA_BUFFER_SIZE, 716, INT, "data buffer size", "6", data_buffer_size) \
    X(CVCF_P_TCPIP_BUFFER_SIZE, 717, INT, "TCP/IP buffer size", NULL, tcpip_buffer_size) \
    X(CVCF_P_PROGRESS_UPDATE_FREQUENCY, 718, DURATION, "progress update frequency", "1 minute", progress_update_frequency) \
    X(CVCF_P_MAIL_ORIGINATOR, 719, TEXT, "mail originator", NULL, mail_originator) \
    X(CVCF_P_DISABLERDS, 720, BOOL, "disablerds", "0", disablerds) \
    X(CVCF_P_OPERATIONS_FILLER, CVCF_FILLER_ID, INT, "", "0", filler)

#define CVCF_LOGS_ROWS(X) \
    X(CVCF_P_LOG_RETAIN_TIME, 800, DURATION, "log retain time", "7 days", log_retain_time) \
    X(CVCF_P_JOB_RETAIN_TIME, 801, DURATION, "job retain time", "30 days", job_retain_time) \
    X(CVCF_P_TRANSCRIPT_RETAIN_TIME, 802, DURATION, "transcript retain time", "7 days", transcript_retain_time) \
    X(CVCF_P_UNIX_CLIENT_LOG_FILE, 803, PATH, "unix client log file", NULL, unix_client_log_file) \
    X(CVCF_P_WINDOWS_CLIENT_LOG_FILE, 804, PATH, "windows client log file", NULL, windows_client_log_file) \
    X(CVCF_P_ADMIN_LOG_FILE, 805, PATH, "admin log file", NULL, admin_log_file) \
    X(CVCF_P_CLIENT_LOG_EVENTS, 806, TEXT, "client log events", NULL, client_log_events) \
    X(CVCF_P_ADMIN_LOG_EVENTS, 807, TEXT, "admin log events", NULL, admin_log_events)

#define CVCF_NAMING_ROWS(X) \
    X(CVCF_P_WINS_SERVER, 1000, TEXT, "wins server", NULL, wins_server)

#define CVCF_TESTING_ROWS(X) \
    X(CVCF_P_KDNDMPD_DEBUG_LEVEL, 1105, TEXT, "kdndmpd debug level", "info", kdndmpd_debug_level) \
    X(CVCF_P_KDPROXYD_DEBUG_LEVEL, 1106, TEXT, "kdproxyd debug level", "info", kdproxyd_debug_level) \
    X(CVCF_P_KEEP_STAT_AND_BDF_FILES, 1100, BOOL, "keep stat and bdf files", "0", keep_stat_and_bdf_files) \
    X(CVCF_P_CEI_MINIMUM_SECTION, 1101, INT, "cei minimum section", "1", cei_minimum_section) \
    X(CVCF_P_CEI_MINIMUM_TREE, 1102, INT, "cei minimum tree", "1", cei_minimum_tree) \
    X(CVCF_P_CEI_MINIMUM_CHECKPOINT, 1103, INT, "cei minimum checkpoint", "1", cei_minimum_checkpoint) \
    X(CVCF_P_CEI_EEOT_FREQUENCY, 1104, INT, "cei eeot frequency", "0", cei_eeot_frequency) \
    X(CVCF_P_STATIC_POSITION_FILE, 1107, BOOL, "static position file", "0", static_position_file) \
    X(CVCF_P_TREAT_VDEV_AS_RDEV, 1109, BOOL, "treat vdev as rdev", "0", treat_vdev_as_rdev) \
    X(CVCF_P_USE_DMA_HOSTS, 1110, BOOL, "use dma hosts", "0", use_dma_hosts) \
    X(CVCF_P_USE_LOAD_BALANCING, 1113, BOOL, "use load balancing", "0", use_load_balancing) \
    X(CVCF_P_MOUNT_FLAGS, 1114, INT, "mount flags", "0", mount_flags) \
    X(CVCF_P_MOUNT_RESERVATION_TIMEOUT, 1115, INT, "mount reservation timeout", "60", mount_reservation_timeout) \
    X(CVCF_P_SUPRESS_RDMA, 1108, BOOL, "supress rdma", "0", supress_rdma) \
    X(CVCF_P_SKIP_DUP_CAPACITY_CHECK, 1116, BOOL, "skip dup capacity check", "0", skip_dup_capacity_check) \
    X(CVCF_P_DISABLE_ASYNC_IO, 1117, BOOL, "disable async IO", "0", disable_async_io) \
    X(CVCF_P_MAX_ATTEMPTS_TO_FREE_STUCK_TAPE, 1118, INT, "max attempts to free stuck tape", "2", max_attempts_to_free_stuck_tape) \
    X(CVCF_P_RETURN_TO_SERVICE_CHECK, 1119, BOOL, "return to service check", "0", return_to_service_check)

/* The keys of the configuration text file; the directory defaults are the
 * directories of an installation under /opt/keldrin. */
#define CVCF_LOCAL_ROWS(X) \
    X(CVCF_P_ADMIN_DIR, 3000, LOCAL_PATH, "admin dir", "/opt/keldrin/admin", admin_dir) \
    X(CVCF_P_KD_DIR, 3001, LOCAL_PATH, "kd dir", "/opt/keldrin", kd_dir) \
    X(CVCF_P_LOCAL_DB_DIR, 3002, LOCAL_PATH, "local db dir", "/opt/keldrin/db", local_db_dir) \
    X(CVCF_P_TEMP_DIR, 3003, LOCAL_PATH, "temp dir", "/opt/keldrin/temp", temp_dir) \
    X(CVCF_P_NDMP_TEMP_DIR, 3004, LOCAL_PATH, "ndmp temp dir", NULL, ndmp_temp_dir) \
    X(CVCF_P_LOCAL_WINS_SERVER, 3005, TEXT, "wins server", NULL, wins_server) \
    X(CVCF_P_INDEX_BUFFER_DIR, 3006, LOCAL_PATH, "index buffer dir", NULL, index_buffer_dir) \
    X(CVCF_P_OPERATOR_GROUP, 3103, TEXT, "operator group", NULL, operator_group)

#define CVCF_HOST_TAGS_ROWS(X) \
    X(CVCF_P_MY_HOST_UUID, 5000, TEXT, "my host uuid", NULL, my_host_uuid) \
    X(CVCF_P_ADMIN_HOST_UUID, 5001, TEXT, "admin host uuid", NULL, admin_host_uuid) \
    X(CVCF_P_ADMIN_HOST_IP, 5002, TEXT, "admin host ip", NULL, admin_host_ip) \
    X(CVCF_P_CERT_KEY_SIZE, 5003, INT, "cert key size", "0", cert_key_size) \
    X(CVCF_P_DISTINGUISHED_NAME, 5004, TEXT, "distinguished name", NULL, distinguished_name) \
    X(CVCF_P_LAST_SUMMARY_TIME, 5100, TEXT, "last summary time", NULL, last_summary_time) \
    X(CVCF_P_PREFERRED_NETWORK_INTERFACE, 5101, TEXT, "preferred network interface", NULL, preferred_network_interface) \
    X(CVCF_P_MAIL_BACKUP_SUMMARY_TO, 5102, TEXT, "mail backup summary to", NULL, mail_backup_summary_to) \
    X(CVCF_P_PRODUCE_BACKUP_SUMMARY, 5103, TEXT, "produce backup summary", NULL, produce_backup_summary) \
    X(CVCF_P_BACKUP_SUMMARY_SPANS, 5104, TEXT, "backup summary spans", NULL, backup_summary_spans) \
    X(CVCF_P_OOS_REASON, 5105, TEXT, "oos reason", NULL, oos_reason) \
    X(CVCF_P_LIMIT_SUMMARY_TO_HOSTS, 5106, TEXT, "limit summary to hosts", NULL, limit_summary_to_hosts)

#define CVCF_SECURITY_ROWS(X) \
    X(CVCF_P_LOGIN_DURATION, 1200, DURATION, "login duration", "15 minutes", login_duration) \
    X(CVCF_P_WEB_CLIENT_INACTIVITY_TIMEOUT, 1206, DURATION, "web client inactivity timeout", "15 minutes", web_client_inactivity_timeout) \
    X(CVCF_P_SECURECOMMS, 1201, BOOL, "securecomms", "1", securecomms) \
    X(CVCF_P_AUTOCERTISSUE, 1202, BOOL, "autocertissue", "1", autocertissue) \
    X(CVCF_P_ENCRYPTDATAINTRANSIT, 1203, BOOL, "encryptdataintransit", "0", encryptdataintransit) \
    X(CVCF_P_CERTKEYSIZE, 1204, INT, "certkeysize", "1024", certkeysize) \
    X(CVCF_P_TRUSTED_HOSTS, 1205, BOOL, "trusted hosts", "1", trusted_hosts) \
    X(CVCF_P_MIN_USER_PASSWORD_LENGTH, 1207, INT, "min user password length", "0", min_user_password_length)

#define CVCF_VAULTING_ROWS(X) \
    X(CVCF_P_OFFSITE_STORAGE_VENDOR_CUST_ID, 1400, TEXT, "offsite storage vendor cust id", NULL, offsite_storage_vendor_cust_id) \
    X(CVCF_P_REPORT_RETAIN_TIME, 1401, DURATION, "report retain time", "7 days", report_retain_time) \
    X(CVCF_P_INVENTORY_RETRY_DELAY, 1405, DURATION, "delay between retries for inventory updates", "2 minutes", inventory_retry_delay) \
    X(CVCF_P_INVENTORY_RETRY_TIME, 1406, DURATION, "maximum time for inventory retries", "15 minutes", inventory_retry_time) \
    X(CVCF_P_RELEASE_VOLUME_AFTER_RESTORE, 1402, BOOL, "release volume after restore", "0", release_volume_after_restore) \
    X(CVCF_P_MIN_NUMBER_OF_WRITABLE_VOLS, 1403, INT, "min number of writable vols", "0", min_number_of_writable_vols) \
    X(CVCF_P_AUTO_RUN_MEDIA_MOVEMENT_JOBS, 1404, BOOL, "auto run media movement jobs", "0", auto_run_media_movement_jobs) \
    X(CVCF_P_VAULTING_FILLER, CVCF_FILLER_ID, INT, "", "0", filler)

#define CVCF_BACKUPENCRYPTION_ROWS(X) \
    X(CVCF_P_ALGORITHM, 1300, TEXT, "algorithm", "aes192", algorithm) \
    X(CVCF_P_ENCRYPTION, 1301, TEXT, "encryption", "allowed", encryption) \
    X(CVCF_P_KEYTYPE, 1303, TEXT, "keytype", "transparent", keytype) \
    X(CVCF_P_REKEYFREQUENCY, 1302, TEXT, "rekeyfrequency", "1 month", rekeyfrequency) \
    X(CVCF_P_ENABLEHARDWAREENCRYPTION, 1304, BOOL, "enablehardwareencryption", "1", enablehardwareencryption) \
    X(CVCF_P_REQUIREENCRYPTABLEMEDIA, 1305, BOOL, "requireencryptablemedia", "0", requireencryptablemedia)

#define CVCF_DUPLICATION_ROWS(X) \
    X(CVCF_P_SCHEDULER_DUPLICATION_OPTIONS, 1502, TEXT, "scheduler duplication options", NULL, scheduler_duplication_options) \
    X(CVCF_P_DUPLICATEOVERNETWORK, 1500, BOOL, "duplicateovernetwork", "0", duplicateovernetwork) \
    X(CVCF_P_DUPLICATION_JOB_PRIORITY, 1501, INT, "duplication job priority", "200", duplication_job_priority)

/* Every class: X(class id, rows list, record type). */
#define CVCF_CLASSES(X) \
    X(CVCF_CLASS_SCHEDULER, CVCF_SCHEDULER_ROWS, cvcf_scheduler_record) \
    X(CVCF_CLASS_DEVICES, CVCF_DEVICES_ROWS, cvcf_devices_record) \
    X(CVCF_CLASS_NDMP, CVCF_NDMP_ROWS, cvcf_ndmp_record) \
    X(CVCF_CLASS_MEDIA, CVCF_MEDIA_ROWS, cvcf_media_record) \
    X(CVCF_CLASS_INDEX, CVCF_INDEX_ROWS, cvcf_index_record) \
    X(CVCF_CLASS_DAEMONS, CVCF_DAEMONS_ROWS, cvcf_daemons_record) \
    X(CVCF_CLASS_OPERATIONS, CVCF_OPERATIONS_ROWS, cvcf_operations_record) \
    X(CVCF_CLASS_LOGS, CVCF_LOGS_ROWS, cvcf_logs_record) \
    X(CVCF_CLASS_NAMING, CVCF_NAMING_ROWS, cvcf_naming_record) \
    X(CVCF_CLASS_TESTING, CVCF_TESTING_ROWS, cvcf_testing_record) \
    X(CVCF_CLASS_LOCAL, CVCF_LOCAL_ROWS, cvcf_local_record) \
    X(CVCF_CLASS_HOST_TAGS, CVCF_HOST_TAGS_ROWS, cvcf_host_tags_record) \
    X(CVCF_CLASS_SECURITY, CVCF_SECURITY_ROWS, cvcf_security_record) \
    X(CVCF_CLASS_VAULTING, CVCF_VAULTING_ROWS, cvcf_vaulting_record) \
    X(CVCF_CLASS_BACKUPENCRYPTION, CVCF_BACKUPENCRYPTION_ROWS, cvcf_backupencryption_record) \
    X(CVCF_CLASS_DUPLICATION, CVCF_DUPLICATION_ROWS, cvcf_duplication_record)

/* Parameter identifiers, named: CVCF_P_MAX_DATA_RETRIES is 102. */
#define CVCF_PARAM_ID(name, id, type, tag, dflt, field) name = (id),
#define CVCF_CLASS_PARAM_IDS(cls, rows, record) rows(CVCF_PARAM_ID)
enum { CVCF_CLASSES(CVCF_CLASS_PARAM_IDS) };
#undef CVCF_CLASS_PARAM_IDS

/* The two words that start every class record. */
typedef struct cvcf_record_header {
    uint32_t explicit_bits; /* bit 31 - r: row r is explicit */
    uint32_t reserved;      /* zero */
} cvcf_record_header;

/* The class records: the header, then one field per row in row order
 * (cvcf_scheduler_record.max_data_retries and so on). */
#define CVCF_RECORD_FIELD(name, id, type, tag, dflt, field) CVCF_FIELD_##type field;
#define CVCF_CLASS_RECORD(cls, rows, record) \
    typedef struct record { \
        cvcf_record_header header; \
        rows(CVCF_RECORD_FIELD) \
    } record;
CVCF_CLASSES(CVCF_CLASS_RECORD)
#undef CVCF_CLASS_RECORD

/* A row of a class table; a row with id 0 ends a table. */
typedef struct cvcf_param_row {
    uint32_t id;
    uint32_t type;     /* CVCF_PT_* */
    const char *dflt;  /* default text, or null */
    const char *tag;   /* description and class file key */
} cvcf_param_row;

/* A registered class (tag "CVcvcf/parameter class"). */
typedef struct cvcf_class {
    struct cvcf_class *next;
    int id;
    const char *name;          /* null for class 12 */
    const cvcf_param_row *rows;
    void *data;                /* the record, or null until loaded */
    int size;                  /* the declared record size, or -1 (not compared) */
} cvcf_class;

/* Flags of cvcf__get_class. */
#define CVCF_GET_RELOAD_DROP 1 /* reload; a failed reload drops the data */
#define CVCF_GET_RELOAD_KEEP 2 /* reload; a failed reload keeps the old data */
#define CVCF_GET_DEFAULTS 4    /* the thread's copy that holds only defaults */

/* Modes of cvcf__free_class_data. */
#define CVCF_FREE_ALL 0    /* texts and lists, and the record */
#define CVCF_FREE_VALUES 1 /* only the texts and lists */
#define CVCF_FREE_RECORD 2 /* only the record */

/* Longest class file line written; a line read of this many characters and
 * one more fails with CVCF_ERR_LINE_TOO_LONG. */
#define CVCF_LINE_MAX 2047
/* Width of the tag-with-colon column of a class file line. */
#define CVCF_TAG_WIDTH 28
/* Longest joined text value. */
#define CVCF_TEXT_MAX 2047
/* Size of the buffer cvcf__class_name writes. */
#define CVCF_CLASS_NAME_MAX 32

/* ---- Name kinds of the administrative directory ----
 * A: administrative directory, D: local database directory, T: temporary
 * directory, K: installation directory; N is the name argument, U and L the
 * uuid and leaf of an object-relative name, J a job id with its first "/"
 * turned into "@". */
#define CVCF_NK_CONFIG_FILE 1           /* the configuration text file */
#define CVCF_NK_LASTMOUNT 2             /* log/device/<dev>/lastmount[.L] */
#define CVCF_NK_DEVICE_DB 3             /* state/device/<dev>/db */
#define CVCF_NK_DATASET 4               /* config/dataset/N */
#define CVCF_NK_SCHEDULE 5              /* config/schedule/N */
#define CVCF_NK_SCHEDULE_CTL 6          /* state/scheduler/schedule.ctl */
#define CVCF_NK_SCHEDULER_DATASET 7     /* state/scheduler/dataset/N */
#define CVCF_NK_ADMIN_FILE 8            /* A/N */
#define CVCF_NK_PATH 9                  /* N itself */
#define CVCF_NK_SCHEDULER_LOG 10        /* log/scheduler/log */
#define CVCF_NK_FAMILY 11               /* config/family/N */
#define CVCF_NK_HOST_LOG 12             /* log/host/<host>[/L] */
#define CVCF_NK_MOUNTDATA 13            /* state/device/<dev>/mountdata */
#define CVCF_NK_RESTRICT_CTL 14         /* state/scheduler/restrict.ctl */
#define CVCF_NK_HOST_HISTORY_DIR 15     /* history/host[/<host>] */
#define CVCF_NK_TRANSCRIPT 16           /* D/xcr/J */
#define CVCF_NK_JOB_FILE 17             /* T/J.kdjob */
#define CVCF_NK_JOB_STATUS 18           /* T/J.kdstat */
#define CVCF_NK_SUMMARY 19              /* config/summary/N */
#define CVCF_NK_EDCF 20                 /* history/edcf/N */
#define CVCF_NK_POSITION 21             /* history/position/N */
#define CVCF_NK_STATE_TEMP 22           /* state/temp/N */
#define CVCF_NK_PRIVILEGE 23            /* config/privilege/N */
#define CVCF_NK_USER 24                 /* config/user/N */
#define CVCF_NK_HOST 25                 /* config/host/N */
#define CVCF_NK_DEVICE 26               /* config/device/N */
#define CVCF_NK_SUMMARY_LOG 27          /* log/scheduler/summary/N */
#define CVCF_NK_HOST_ID_FILE 28         /* D/.hostid */
#define CVCF_NK_POLICY_CLASS 29         /* config/default/N: class files */
#define CVCF_NK_CONFIG 30               /* A/config/N */
#define CVCF_NK_LOG 31                  /* A/log/N */
#define CVCF_NK_STATE 32                /* A/state/N */
#define CVCF_NK_HISTORY 33              /* A/history/N */
#define CVCF_NK_DEVICE_STATE 34         /* state/device[/<dev>[/L]] */
#define CVCF_NK_SCHEDULER_STATE 35      /* state/scheduler/N */
#define CVCF_NK_DEVICE_LOG 36           /* log/device[/<dev>[/L]] */
#define CVCF_NK_SCHEDULER_LOG_DIR 37    /* log/scheduler/N */
#define CVCF_NK_LASTPOS 38              /* log/device/<dev>/lastpos[.L] */
#define CVCF_NK_AUTOMOUNT 39            /* state/device/<dev>/automount */
#define CVCF_NK_LAST_INDEX_CLEANUP 40   /* state/host/<host>/last-index-cleanup */
#define CVCF_NK_HOST_HISTORY 41         /* history/host[/<host>[/L]] */
#define CVCF_NK_HOST_STATE 42           /* state/host[/<host>[/L]] */
#define CVCF_NK_BACKUP_DATES 43         /* state/host/<host>/backup-dates */
#define CVCF_NK_GENERAL_STATE 44        /* state/general/N */
#define CVCF_NK_FAMILY_STATE 45         /* state/family/N */
#define CVCF_NK_VOL_SEQUENCE 46         /* state/general or state/family/N, vol-sequence */
#define CVCF_NK_HARDWARE_ERRORS 47      /* log/device/<dev>/hardware-errors */
#define CVCF_NK_DELETIONS 48            /* history/host/<host>/.deletions[.L] */
#define CVCF_NK_HOST_DESCRIPTION 49     /* state/host/<host>/description */
#define CVCF_NK_DEVICE_DESCRIPTION 50   /* state/device/<dev>/description */
#define CVCF_NK_DEVICE_LOG_BY_NAME 51   /* log/device/<first word of N>/<rest> */
#define CVCF_NK_LEGACY_CONFIG_FILE 52   /* the legacy configuration text file */
#define CVCF_NK_ARCHIVES 53             /* state/general/U/archives */
#define CVCF_NK_VOLUMES 54              /* state/general/U/volumes */
#define CVCF_NK_WORKLIST 55             /* state/scheduler/U/worklist */
#define CVCF_NK_CLASS 56                /* config/class/N */
#define CVCF_NK_WEB_DIR 57              /* K/apache */
#define CVCF_NK_JOB 58                  /* state/scheduler/job/N */
#define CVCF_NK_BDF 59                  /* T/J.kdbdf */
#define CVCF_NK_RDF 60                  /* T/J.kdrdf */
#define CVCF_NK_INDEX_LOG_DIR 62        /* log/index/N */
#define CVCF_NK_INDEX_LOG 63            /* log/index/log */
#define CVCF_NK_RESTART 64              /* state/restart[/U[/L]] */
#define CVCF_NK_VDB 65                  /* state/device/<dev>/vdb */
#define CVCF_NK_QMT_PIECE 66            /* state/general/U/qmtpiece */
#define CVCF_NK_STORAGE_SELECTOR 67     /* config/ssel/N */
#define CVCF_NK_USER_STATE 68           /* state/user/N */
#define CVCF_NK_WALLET_DIR 69           /* D/wallet/N */
#define CVCF_NK_HOST_CERT_REQ 70        /* state/host/<host>/certreq.txt */
#define CVCF_NK_HOST_CERT 71            /* state/host/<host>/certificate.txt */
#define CVCF_NK_HOST_CERT_CHAIN 72      /* state/host/<host>/cert-chain.txt */
#define CVCF_NK_WALLET_CERT_REQ 73      /* D/wallet/certreq.txt */
#define CVCF_NK_WALLET_CERT 74          /* D/wallet/certificate.txt */
#define CVCF_NK_WALLET_CA_CERT 75       /* D/wallet/certificate_ca.txt */
#define CVCF_NK_WALLET_CERT_CHAIN 76    /* D/wallet/cert-chain.txt */
#define CVCF_NK_SECURITY 77             /* A/security/N */
#define CVCF_NK_ADMIN_CRL 78            /* A/security/crl.txt */
#define CVCF_NK_WALLET_CRL 79           /* D/wallet/crl.txt */
#define CVCF_NK_ENCRYPTION_WALLET 80    /* A/encryption/wallet/N */
#define CVCF_NK_LOCATION 81             /* config/location/N */
#define CVCF_NK_ROTATION 82             /* config/rotation/N */
#define CVCF_NK_REPORT_DIR 83           /* D/report */
#define CVCF_NK_JOB_REPORT_DIR 84       /* D/report/J */
#define CVCF_NK_PICK_REPORT 85          /* D/report/J/J-pick.xml */
#define CVCF_NK_DIST_REPORT 87          /* D/report/J/J-dist.xml */
#define CVCF_NK_PICK_IMAGE 89           /* D/report/<J to its "-">/J_P.IM */
#define CVCF_NK_DIST_IMAGE 91           /* D/report/<J to its "-">/J_D.IM */
#define CVCF_NK_ENCRYPTION 93           /* A/encryption/N */
#define CVCF_NK_KEYS 94                 /* A/encryption/keys/N */
#define CVCF_NK_DRIVES_TO_UNLOAD 95     /* state/device/drives-to-unload */
#define CVCF_NK_DUPLICATION 96          /* config/duplication/N */
#define CVCF_NK_LIB_DIR 97              /* K/lib */
#define CVCF_NK_GEOM 98                 /* state/device/<dev>/geom */
#define CVCF_NK_LAST 98

/* cvcf__build_name's create flag. */
#define CVCF_NO_CREATE 0
#define CVCF_CREATE 1 /* make the directories of the path */

/* Size of the buffer a uuid-to-name callback writes. */
#define CVCF_OBJECT_NAME_MAX 256
/* Length of an object-relative name's uuid part and where its leaf starts. */
#define CVCF_OBJ_REL_LEAF_AT 37

/* Puts an object's name (host or device) into name (CVCF_OBJECT_NAME_MAX
 * bytes); 1, or 0 with *err. */
typedef int (*cvcf_u2n_cb)(const uu_uuid *uuid, char *name, int *err);

/* ---- Installation ---- */

/* Install types of cvcf__get_install_type. */
#define CVCF_INSTALL_SERVER 1
#define CVCF_INSTALL_CLIENT 2

/* Path buffer sizes: a searched or remembered path, a written file. */
#define CVCF_PATH_MAX 1024
#define CVCF_UPDATE_PATH_MAX 260

/* ---- Cached files ---- */

/* A host connection descriptor of the connection manager. */
typedef struct cvd_cdesc cvd_cdesc;
/* A connection of the connection manager. */
typedef struct cvd_connection cvd_connection;

/* A cached configuration file (tag "CVcvcf/cache_entry"). Read and edit
 * it only through the cvcf__ calls; the fields are for reading. */
typedef struct cvcf_cached_file {
    struct cvcf_cached_file *next;
    int32_t refs;
    int64_t linger_deadline; /* seconds; 0 for none */
    int32_t capacity;
    int32_t length;
    int32_t cursor;
    unsigned char local;     /* the file lives on this host */
    unsigned char directory; /* the text is a directory listing */
    int kind;
    cvd_cdesc *host;         /* none for local and in-memory files */
    char *name;              /* none when absent or empty */
    char *data;
    uint32_t stamp;
    int mode;                /* the file mode of a write-back; 0: 0644 */
} cvcf_cached_file;

/* The largest position: cvcf__seek to it moves to the end. */
#define CVCF_SEEK_END 0x7fffffff
/* Lines inserted are shorter than this. */
#define CVCF_INSERT_LINE_MAX 32767

CV_BEGIN_DECLS

/* Counted init and term of the thread's configuration manager. The first
 * init initialises the platform modules it uses, cvd and cvu, registers the
 * error table and the classes (1-11, 13-16, then 12); a class whose table
 * does not describe its record is left out and CVCF_ERR_CLASS_SIZE is kept
 * as the registration error. The last term frees every cached file, class
 * record and default copy. Returns CVCF_VERSION. */
CV_API int cvcf__init(void);
CV_API void cvcf__term(void);

/* The data record of class in *record, loaded from the class file the first
 * time (a missing file: every row its default). flags: 0, or one of
 * CVCF_GET_*. A reload keeps the record's address. Errors: the registration
 * error, CVCF_ERR_CLASS_NOT_REGISTERED, the class file's fetch and read
 * errors (CVCF_ERR_LINE_TOO_LONG for a line of 2048 characters or more).
 * With CVCF_GET_RELOAD_KEEP a failed reload still points *record at the old
 * values. */
CV_API int cvcf__get_class(int class_id, int flags, void **record, int *err);
/* Drop the loaded record of every class, or of one; the next
 * cvcf__get_class reads the class file again. Default copies stay. */
CV_API void cvcf__free_all_class_data(void);
CV_API void cvcf__free_some_class_data(int class_id);
/* Copies the class's name into buf (CVCF_CLASS_NAME_MAX) and returns it;
 * "[unnamed class %d]" for class 12 and unknown ids. */
CV_API char *cvcf__class_name(int class_id, char *buf);
/* Finds the one class whose name starts with prefix (case ignored): 1 and
 * *class_id and *name (the registered name), each when given; 0 for a null
 * or empty prefix, no match or more than one. */
CV_API int cvcf__find_class_by_name(const char *prefix, int *class_id, const char **name);
/* *flag 1 when the parameter is explicit (its class loaded when needed).
 * Errors: CVCF_ERR_BAD_PARAM for an unknown parameter, load errors. */
CV_API int cvcf__is_explicit(int param, unsigned char *flag, int *err);
/* on != 0: sets the explicit bit and releases the field's text or list for
 * the caller to fill; on == 0: clears it and puts the default back.
 * Errors: CVCF_ERR_BAD_PARAM, load errors. */
CV_API int cvcf__set_explicit(int param, int on, int *err);
/* The row type, a pointer to the field and the explicit flag of param;
 * flags CVCF_GET_DEFAULTS uses the default copy. Errors: CVCF_ERR_BAD_PARAM,
 * CVCF_ERR_CLASS_NOT_REGISTERED, load errors. */
CV_API int cvcf__get_param_info(int param, int flags, int *type, void **field,
                                unsigned char *flag, int *err);
/* Writes the explicit parameters of class to its class file (atomically,
 * mode 0600 for the classes that hold a password, else 0644); lines that
 * are not explicit parameters are dropped. A written file is announced to
 * the administrative server's service daemon (cvd__update_changed_class).
 * Errors: CVCF_ERR_BAD_CLASS, CVCF_ERR_CLASS_NOT_CACHED, fetch and write
 * errors, then those of the announcement (the file stays written). */
CV_API int cvcf__update_class(int class_id, int *err);
/* Reads the class file into a new record of node; the first load of class
 * "local" in a thread registers its "temp dir" with cvu__register_temp_dir.
 * Errors:
 * CVCF_ERR_CLASS_LOADED, CVCF_ERR_NO_MEMORY, CVCF_ERR_UNREADABLE_TYPE,
 * CVCF_ERR_LINE_TOO_LONG, fetch errors. */
CV_API int cvcf__load_class_int(cvcf_class *node, int *err);
/* Releases a record's values and/or the record by mode (CVCF_FREE_*). */
CV_API void cvcf__free_class_data(cvcf_class *node, int mode);
/* The byte offset of param's field in a record of rows; param 0 gives the
 * record's size; -1 for an id that no row has. */
CV_API int cvcf__param_offset(const cvcf_param_row *rows, int param);
/* The width of a field of type: 4 bytes for integers, times and booleans,
 * two 32-bit words for a duration, a pointer's width for texts and lists. */
CV_API int cvcf__pt_size(int type);

/* Value decoders: each reads from state (positioned after the tag) or, when
 * state is null, from text with a fresh state; 1 when a value was stored. */
CV_API int cvcf__decode_int(tx_token_state *state, const char *text, int32_t *field);
CV_API int cvcf__decode_bool(tx_token_state *state, const char *text, int32_t *field);
CV_API int cvcf__decode_tod(tx_token_state *state, const char *text, int32_t *field);
CV_API int cvcf__decode_duration(tx_token_state *state, const char *text, cvu_duration *field);
/* The remaining tokens joined by single blanks (at most CVCF_TEXT_MAX
 * characters; a token that does not fit ends the joining with
 * CVCF_ERR_TRUNCATED). Without buf a new string ("CVcvcf/parameter text")
 * goes to *field (CVCF_ERR_NO_MEMORY); with buf it is copied there, cut to
 * buf_len - 1 with CVCF_ERR_TRUNCATED (buf_len < 1: CVCF_ERR_TEXT_TOO_LONG). */
CV_API int cvcf__decode_text(tx_token_state *state, const char *text, char *buf, int buf_len,
                             char **field, int *err);
/* Appends the next token (a name) and the one after it (the value, empty
 * at the end of the line) to *list; 0 without a name token. */
CV_API int cvcf__decode_nv(tx_token_state *state, const char *text, tx_text_list **list,
                           int *err);
/* Moves *cursor past leading blanks and tabs and cuts trailing ones. */
CV_API void cvcf__trim_whitespace(char **cursor);

/* Size of the work buffer of cvcf__return_value and the longest text it
 * joins. */
#define CVCF_WORK_MAX 512
/* Stands in an attribute table for "no default" (cvcf__return_default
 * answers it with CVCF_ERR_PARAM_NOT_FOUND). */
#define CVCF_NO_DEFAULT ((const char *)(uintptr_t)0xb0d1dd1eu)

/* Decodes one value of type from state into dst (dst_len bytes): integers,
 * times and booleans take 4 bytes, durations 8 (a cvu_duration), texts the
 * remaining tokens joined by blanks (at most CVCF_WORK_MAX - 1 characters,
 * also left in work, which holds CVCF_WORK_MAX bytes), a token list a
 * null-ended array of pointers followed by the tokens. A dst smaller than
 * needed, a text cut or a token list ended early sets CVCF_ERR_TRUNCATED
 * and still returns 1. Errors: CVCF_ERR_VALUE_MISSING,
 * CVCF_ERR_VALUE_INVALID, CVCF_ERR_BAD_PARAM_TYPE; a duration that does not
 * decode stores 0, 0 and returns 0. */
CV_API int cvcf__return_value(int type, tx_token_state *state, char *work, void *dst, int dst_len,
                              int *err);
/* Decodes a default text the same way (integers and booleans: the "%d"
 * value of the text, else 0). Errors: CVCF_ERR_PARAM_NOT_FOUND for an absent
 * text or CVCF_NO_DEFAULT, CVCF_ERR_VALUE_INVALID, CVCF_ERR_TRUNCATED,
 * CVCF_ERR_BAD_PARAM_TYPE. */
CV_API int cvcf__return_default(int type, const char *text, void *dst, int dst_len, int *err);

/* ---- Installation lookup and local directories ----
 * The registry stand-in is a file of "name=value" lines: the file named by
 * KDREGISTRY, else /etc/keldrin/registry; "RootDir" and "InstallType" are
 * values of the installation key, "10.1\Name" values of its subkey. */

/* The configuration text file: KDCONFIG when set (no further search), else
 * RootDir/db/kdconfig.txt, /etc/keldrin/kdconfig.txt, /etc/kdconfig.txt,
 * then the installation above the program's bin directory. Remembered for
 * the thread. Errors: CVCF_ERR_NO_CONFIG_FILE, CVCF_ERR_PATH_TOO_LONG. */
CV_API int cvcf__find_cvconfig_file(char *buf, int buf_len, int *err);
/* The same search for the legacy "cvconfig.txt" (no registry key on this
 * platform), not remembered. Errors: CVCF_ERR_NO_LEGACY_CONFIG. */
CV_API int cvcf__find_cvconfig_v2_file(char *buf, int buf_len, int *err);
/* A copy (tag "CVcvcf/ntr key value", freed by the caller with mm__free) of
 * a value of the installation key or its subkey "10.1", or null. */
CV_API char *cvcf__ntreg_cv(const char *value_name);
CV_API char *cvcf__ntreg_cvver(const char *value_name);
/* "RootDir" as such a copy, or null; the legacy key has none here. */
CV_API char *cvcf__nt_rootdir(void);
CV_API char *cvcf__nt_rootdir_v2(void);
/* "InstallType" (case ignored): "server" CVCF_INSTALL_SERVER, "client"
 * CVCF_INSTALL_CLIENT. Errors: CVCF_ERR_VALUE_INVALID, CVCF_ERR_PARAM_NOT_FOUND. */
CV_API int cvcf__get_install_type(int *type, int *err);
/* 1 when path holds "bin", "etc" and entries starting ".bin." and ".etc.".
 * Errors: CVCF_ERR_INVALID_KD_DIR, the enumeration's error. */
CV_API int cvcf__valid_cv_dir(const char *path, int *err);
/* The administrative directory (only on the administrative server, else
 * CVCF_ERR_NOT_ADMIN_SERVER); its parent is never created by directory
 * verification (CVCF_ERR_NO_KD_DIR when missing). buf may be null. */
CV_API int cvcf__local_admin_dir(char *buf, int buf_len, int *err);
/* "local db dir", "temp dir" and "kd dir" of class 11; buf may be null.
 * Errors: CVCF_ERR_PATH_TOO_LONG, the class's load error. */
CV_API int cvcf__local_db_dir(char *buf, int buf_len, int *err);
CV_API int cvcf__local_tmp_dir(char *buf, int buf_len, int *err);
CV_API int cvcf__local_cv_dir(char *buf, int buf_len, int *err);
/* "ndmp temp dir", or the temporary directory; made (one level) when
 * missing. Errors: as above, system errors. */
CV_API int cvcf__ndmp_temp_dir(char *buf, int buf_len, int *err);
/* The path of a component's program below the installation directory
 * (K/bin/kdtar, K/device/kd_drives, ...); 0 without an error code for a
 * component that has none. Errors: CVCF_ERR_PATH_TOO_LONG. */
CV_API int cvcf__local_component_name(int component, char *buf, int buf_len, int *err);
/* 1 when the component's path exists on this host. */
CV_API int cvcf__local_component_exists(int component);
/* Builds the path of (kind, name) with its directories made, checks the
 * kind's rule (directory kinds: CVCF_ERR_NOT_A_DIRECTORY; file kinds:
 * CVCF_ERR_DIR_NOT_ALLOWED) and opens a file read-only: *handle (-1 for a
 * directory) and *status. Kind 1 searches the configuration file. */
CV_API int cvcf__find_local_file(int kind, const char *name, char *buf, int buf_len,
                                 struct stat *status, int *handle, int *err);

/* Size of the buffer cvcf__op_group writes. */
#define CVCF_GROUP_NAME_MAX 32

/* The configured "operator group" (empty when unset) into buf
 * (CVCF_GROUP_NAME_MAX), and in *is_operator whether the process belongs to
 * it, to the administrators (root) or to the backup operators; an operator's
 * connections then name the user "root". Checked once per thread while a
 * group is configured. Errors: the local class's load error. */
CV_API int cvcf__op_group(char *buf, int *is_operator, int *err);

/* ---- Name builder ---- */

/* Writes the path of (kind, name) into buf; with CVCF_CREATE the path's
 * directories are made with the kind's modes. Leaves taken from name (object
 * names, job ids, the leaf of an object-relative name) must not hold a "/",
 * a backslash, a drive colon or be "." or "..": CVCF_ERR_BAD_PARAM. Errors:
 * CVCF_ERR_UNSUPPORTED_KIND, CVCF_ERR_NOT_ADMIN_SERVER (kinds below A),
 * CVCF_ERR_NO_U2N_CALLBACK, CVCF_ERR_BAD_OBJ_REL_PATH, the uuid's, the
 * callback's and the file module's errors (0x20000a0a when a join does not
 * fit), CVCF_ERR_PATH_TOO_LONG. */
CV_API int cvcf__build_name(int kind, const char *name, char *buf, int buf_len, int create,
                            int *err);
/* Writes the uuid's text, then a blank and leaf when given, into buf (36 +
 * 1 + leaf length + 1 bytes). */
CV_API void cvcf__make_obj_rel_path(const uu_uuid *uuid, const char *leaf, char *buf);
/* Reads an object-relative name: its uuid and, into leaf when given, the
 * text from its 38th character. Errors: CVCF_ERR_BAD_OBJ_REL_PATH (shorter
 * than 36 characters), the uuid module's. */
CV_API int cvcf__split_obj_rel_path(const char *name, uu_uuid *uuid, char *leaf, int *err);
/* Sets the thread's uuid-to-name callbacks (null clears them). */
CV_API void cvcf__set_u2n_cb(cvcf_u2n_cb host, cvcf_u2n_cb device);

/* ---- Cached files ----
 * Every call that takes err sets it to 0 on entry. host names the host of
 * the file: null or a descriptor of this host for local files; files of
 * other hosts travel through their service daemon (the CVCF requests
 * below). */

/* Fetches (kind, name) of host, or shares the entry already cached for the
 * same kind, name and host (one more reference, its linger deadline
 * cleared). A directory's text is its listing (cvcf__read_dir). Errors:
 * those of cvd__is_local_ref, system errors, cvcf__find_local_file's; for
 * another host connection and reply errors, the server's STATUS code,
 * CVCF_ERR_PATH_TOO_LONG (a server path of more than 1023 characters),
 * CVCF_ERR_NO_MEMORY. A failed fetch leaves no entry. */
CV_API int cvcf__cache_file(const cvd_cdesc *host, int kind, const char *name,
                            cvcf_cached_file **entry, int *err);
/* Drops a reference; at the last one the entry lingers for linger seconds
 * when positive, else is freed. Errors: CVCF_ERR_BAD_HANDLE. */
CV_API int cvcf__free_cached_file(cvcf_cached_file *entry, int linger, int *err);
/* Frees every unreferenced entry whose deadline is not after now. */
CV_API int cvcf__process_timer(int64_t now, int *err);
/* A new empty in-memory entry with one reference. Errors: CVCF_ERR_NO_MEMORY. */
CV_API int cvcf__create_inmem_file(cvcf_cached_file **entry, int *err);
/* Empties the text (length and cursor 0). */
CV_API void cvcf__inv_file_data(cvcf_cached_file *entry);
/* Replaces the text with a copy of length bytes (the cursor stays). Errors:
 * CVCF_ERR_DIR_NOT_ALLOWED, CVCF_ERR_NO_DATA, CVCF_ERR_NO_MEMORY. */
CV_API int cvcf__replace_text(cvcf_cached_file *entry, const char *data, int length, int *err);
/* Cursor to 0; the cursor. */
CV_API void cvcf__rewind(cvcf_cached_file *entry);
CV_API int cvcf__tell(const cvcf_cached_file *entry);
/* Moves the cursor to a line start (CVCF_SEEK_END: the end; -p: to p
 * without the line-start check). Errors: CVCF_ERR_BAD_CURSOR. */
CV_API int cvcf__seek(cvcf_cached_file *entry, int position, int *err);
/* Copies the line at the cursor without its newline into buf and moves past
 * it. Errors: CVCF_ERR_EOF, CVCF_ERR_LINE_TOO_LONG (a line of size
 * characters or more, consumed). */
CV_API int cvcf__next_line(cvcf_cached_file *entry, char *buf, int size, int *err);
/* As cvcf__next_line, but the end of the text gives 0 with err 0. */
CV_API int cvcf__next_line_cb(cvcf_cached_file *entry, char *buf, int size, int *err);
/* Inserts text and a newline at the cursor (a line start) and moves after
 * it. Errors: CVCF_ERR_BAD_CURSOR, CVCF_ERR_EOF, CVCF_ERR_LINE_TOO_LONG
 * (CVCF_INSERT_LINE_MAX characters or more), CVCF_ERR_NO_MEMORY. */
CV_API int cvcf__insert_line(cvcf_cached_file *entry, const char *text, int *err);
/* Removes the line at the cursor. Errors: CVCF_ERR_BAD_CURSOR, CVCF_ERR_EOF. */
CV_API int cvcf__delete_line(cvcf_cached_file *entry, int *err);
/* Writes every line of the entry, each followed by a newline, to the local
 * file at path (created or truncated). Errors: system errors. */
CV_API int cvcf__copy_from_cached_file(cvcf_cached_file *entry, const char *path, int *err);
/* Empties the entry and inserts the lines of the local text file at path,
 * read in pieces of at most 2047 characters (a longer line becomes several
 * lines). Errors: system errors, those of cvcf__insert_line. */
CV_API int cvcf__copy_to_cached_file(const char *path, cvcf_cached_file *entry, int *err);
/* Creates (kind, name) exclusively (an existing file is a system error),
 * caches it, and copies the text of template (same kind) when it is given
 * and readable. */
CV_API int cvcf__new_file(const cvd_cdesc *host, int kind, const char *name,
                          const char *template_name, cvcf_cached_file **entry, int *err);
/* Writes into buf (buf_len bytes) the path of (kind, name) on the host of
 * the descriptor: on this host as cvcf__build_name without the create flag;
 * on another, as its service daemon answers a name-only FIND_FILE (the
 * connection closed in every case). Errors: CVCF_ERR_PATH_TOO_LONG (the
 * path does not fit), CVD_ERR_BAD_RESPONSE, the name builder's (locally or
 * as the server's STATUS code), connection and reply errors. */
CV_API int cvcf__remote_build_name(const cvd_cdesc *host, int kind, const char *name, char *buf,
                                   int buf_len, int *err);
/* Writes a file of this host atomically: the text to a temporary name of
 * this writer's own beside the path, flushed to disk, renamed over the path,
 * and the directory flushed. Writers of one directory take turns (a lock on
 * the directory), and each removes the temporary files earlier writers left
 * (including a "<name>.upd"). The file keeps the mode of the one it replaces;
 * a new one is 0644. Errors: CVCF_ERR_PATH_TOO_LONG, the name builder's,
 * system errors (the temporary file removed when writing fails). */
CV_API int cvcf__local_update_int(int kind, const char *name, const char *data, int length,
                                  int *err);
/* Writes the entry's text to its local file (as cvcf__local_update_int,
 * with the entry's mode); after the configuration text file the local
 * service daemon is told to read it again (its answer ignored). */
CV_API int cvcf__local_update(cvcf_cached_file *entry, int *err);
/* Writes the entry back to its host: locally as cvcf__local_update, else
 * UPD_FILE and WR_FILE pieces to the host's service daemon (the cursor then
 * stands at the end of the text). After a dataset file the host's scheduler
 * is told (its answer ignored). Errors: CVCF_ERR_BAD_PARAM (an in-memory
 * entry), those of the local write, connection and reply errors, the
 * server's STATUS code. */
CV_API int cvcf__update(cvcf_cached_file *entry, int *err);

/* ---- Tagged lines and parameter tags ----
 * A tagged line is a first token (read in tag mode when the tag ends in a
 * colon, else as a plain token with quotes) and a value: the rest of the
 * line without leading and trailing blanks and tabs. Lines of more than
 * CVCF_TAGGED_LINE_MAX characters fail the readers with
 * CVCF_ERR_LINE_TOO_LONG. Every call that takes err sets it to 0 on entry. */

/* Longest line the tag readers accept. */
#define CVCF_TAGGED_LINE_MAX 510

/* The tag of param's row in any registered class; for an identifier that no
 * row has, "cp=N?" in a per-thread buffer that the next such call reuses. */
CV_API const char *cvcf__param_to_tag(int param);
/* Appends the value of every line of file tagged tag to a new *list (null
 * when none matches); duplicates is the flag word of tx__add_to_text_list
 * (TX_ADD_NO_DUPLICATE leaves duplicates out without an error). A failure
 * leaves the values read so far in *list for the caller to free. Errors:
 * CVCF_ERR_LINE_TOO_LONG, text list errors. */
CV_API int cvcf__read_tagged_lines(cvcf_cached_file *file, const char *tag, tx_text_list **list,
                                   int duplicates, int *err);
/* The value of the one line tagged tag as a new string (tag "CVcvcf/tagged
 * line data", freed with mm__free), null when none has it. Errors:
 * CVCF_ERR_DUPLICATE_TAGS (a second line; no value), CVCF_ERR_LINE_TOO_LONG,
 * CVCF_ERR_NO_MEMORY. */
CV_API int cvcf__read_tagged_line(cvcf_cached_file *file, const char *tag, char **value,
                                  int *err);
/* The same with param's tag and a colon as the tag. Errors:
 * CVCF_ERR_PARAM_NOT_FOUND (no row has param), as above. */
CV_API int cvcf__read_cp_lines(cvcf_cached_file *file, int param, tx_text_list **list,
                               int duplicates, int *err);
CV_API int cvcf__read_cp_line(cvcf_cached_file *file, int param, char **value, int *err);
/* Removes every line tagged tag and appends one line per value of values
 * (null: none): the tag, blanks up to column 20 (one blank after a longer
 * tag), the value. Errors: CVCF_ERR_LINE_TOO_LONG (tag and a value of 510
 * characters or more; nothing changed), cursor and insertion errors (the
 * file then partly changed). Nothing is written to disk. */
CV_API int cvcf__replace_tagged_lines(cvcf_cached_file *file, const char *tag,
                                      const tx_text_list *values, int *err);
/* pairs holds name, value, name, value, ...: in each line the first token
 * equal to a name is replaced, with the one character that ended it, by its
 * value. A null or empty list does nothing. Errors:
 * CVCF_ERR_BAD_SUBSTITUTION (an odd count; nothing changed),
 * CVCF_ERR_LINE_TOO_LONG (a line of more than 511 characters). */
CV_API int cvcf__substitute_tokens(cvcf_cached_file *file, const tx_text_list *pairs, int *err);

/* Flags word of every backup time entry. */
#define CVCF_TIME_ENTRY_FLAG 0x80000000u
/* One "start backups at:" time. */
typedef struct cvcf_time_entry {
    uint32_t flags;  /* CVCF_TIME_ENTRY_FLAG */
    int32_t seconds; /* time of day */
} cvcf_time_entry;
/* The times (tag "CVcvcf/times list"), ascending, without duplicates. */
typedef struct cvcf_times_list {
    uint16_t capacity;
    uint16_t count;
    cvcf_time_entry entries[];
} cvcf_times_list;
/* A line reader: puts the next line (at most size - 1 characters) into buf
 * and returns nonzero, or returns 0 at the end (cvcf__next_line_cb with a
 * cached file as arg is one). */
typedef int (*cvcf_line_reader)(void *arg, char *buf, int size, int *err);
/* Collects the times of the "start backups at:" lines that reader delivers
 * into a new *times (null when none); lines whose time does not decode are
 * skipped and reader errors end the reading. Returns 1 with err 0. */
CV_API int cvcf__backup_times(cvcf_line_reader reader, void *arg, cvcf_times_list **times,
                              int *err);
/* Frees a times list and clears the pointer. */
CV_API void cvcf__free_backup_times(cvcf_times_list **times);

/* ---- Host identity, host and device descriptions, certificate files ----
 * "host" names the host whose file is meant (null: this host). Every call
 * sets err to 0 on entry; cache and write-back errors are those of the
 * cached files. */

/* Reads this host's identity file into *id (every value "not set" first; a
 * uuid, the key size and the name only when their tag occurs once; the
 * addresses only with the administrative server's uuid). Free the contents
 * with cvu__free_host_id_contents. Errors: the cache's (a missing file),
 * the uuid module's. */
CV_API int cvcf__local_read_host_id(cvu_host_id *id, int *err);
/* Writes this host's identity file: one "%-27s %s" line (tag and colon,
 * value) per set value. */
CV_API int cvcf__local_write_host_id(const cvu_host_id *id, int *err);

/* Indexes of the host description texts, in the file's order. */
#define CVCF_HI_HOST_NAME 0
#define CVCF_HI_OS_NAME 1
#define CVCF_HI_OS_RELEASE 2
#define CVCF_HI_OS_VERSION 3
#define CVCF_HI_MACHINE 4
#define CVCF_HI_SERIAL 5
#define CVCF_HI_SERVER_VENDOR 6
#define CVCF_HI_SERVER_PRODUCT 7
#define CVCF_HI_SERVER_REVISION 8
#define CVCF_HOST_INFO_COUNT 9
/* A host description (tag "CVcvcf/host info"): each text null when its line
 * is absent, stored in the same block. */
typedef struct cvcf_host_info {
    char *text[CVCF_HOST_INFO_COUNT]; /* by CVCF_HI_* */
} cvcf_host_info;
/* A device description (tag "CVcvcf/device info"). */
typedef struct cvcf_device_info {
    char vendor[9];
    char product[17];
    char prom[5];
    unsigned char vendor_unique[20];
    char serial[32];
} cvcf_device_info;

/* Reads the description of host_uuid on host into a new *info (the first
 * line of a label wins). Errors: CVCF_ERR_NO_MEMORY, the cache's. */
CV_API int cvcf__read_host_info(const cvd_cdesc *host, const uu_uuid *host_uuid,
                                cvcf_host_info **info, int *err);
/* Frees a host description and clears the pointer. */
CV_API void cvcf__free_host_info(cvcf_host_info **info);
/* Writes the description: values holds the nine texts by CVCF_HI_* (null
 * or empty: left out), each as a label padded to 20 columns and the value
 * in its tokenizer form. */
CV_API int cvcf__write_host_info(const cvd_cdesc *host, const uu_uuid *host_uuid,
                                 const char *const values[CVCF_HOST_INFO_COUNT], int *err);
/* The same for a device: texts cut to their fields, the vendor-unique bytes
 * as up to 20 hexadecimal numbers ("%02X", left out when all are 0). */
CV_API int cvcf__read_device_info(const cvd_cdesc *host, const uu_uuid *device_uuid,
                                  cvcf_device_info **info, int *err);
CV_API void cvcf__free_device_info(cvcf_device_info **info);
CV_API int cvcf__write_device_info(const cvd_cdesc *host, const uu_uuid *device_uuid,
                                   const cvcf_device_info *info, int *err);

/* Write the bytes whole, as the file of the certificate request and chain
 * of a host, or the wallet's certificate, CA certificate and revocation
 * list; the files are made with no access for group and others. */
CV_API int cvcf__write_cert_req(const cvd_cdesc *host, const uu_uuid *host_uuid,
                                const void *data, int length, int *err);
CV_API int cvcf__write_cert_chain(const cvd_cdesc *host, const uu_uuid *host_uuid,
                                  const void *data, int length, int *err);
CV_API int cvcf__write_cert(const cvd_cdesc *host, const void *data, int length, int *err);
CV_API int cvcf__write_ca_cert(const cvd_cdesc *host, const void *data, int length, int *err);
CV_API int cvcf__write_crl(const cvd_cdesc *host, const void *data, int length, int *err);

/* ---- Files of other hosts: the configuration requests (group CVCF) ----
 * Bodies in network order after the 16-byte header; lengths are totals
 * with the header. */
#define CVCF__FIND_FILE_REQ_MT 1
#define CVCF__FIND_FILE_RES_MT 2
#define CVCF__READ_FILE_REQ_MT 3
#define CVCF__READ_FILE_RES_MT 4
#define CVCF__LIST_SW_REQ_MT 5
#define CVCF__LIST_SW_RES_MT 6
#define CVCF__COMP_VER_REQ_MT 7
#define CVCF__COMP_VER_RES_MT 8
#define CVCF__FILEOP_REQ_MT 9
#define CVCF__UPD_FILE_REQ_MT 10
#define CVCF__UPD_FILE_RES_MT 11
#define CVCF__WR_FILE_REQ_MT 12
#define CVCF__ENUM_DEV_REQ_MT 13
#define CVCF__ENUM_DEV_RES_MT 14
#define CVCF__INQ_DEV_REQ_MT 15
#define CVCF__INQ_DEV_RES_MT 16
#define CVCF__INQ_DIR_REQ_MT 19
#define CVCF__INQ_DIR_RES_MT 20
#define CVCF__RENAME_REQ_MT 23
#define CVCF__WSTLOG_REQ_MT 24
#define CVCF__OPEN_FILE_REQ_MT 25
#define CVCF__READ_OFILE_REQ_MT 26
#define CVCF__READ_OFILE_RES_MT 27
#define CVCF__READ_OFILE2_REQ_MT 28
#define CVCF__READ_OFILE2_RES_MT 29
#define CVCF__CVD_REQ_MT 30

/* FIND_FILE: u8 kind, u8 name-only flag, 2 zero bytes, the name and its
 * NUL. Its reply: u8 0, u8 directory flag, 2 zero bytes, u32 handle (-1 for
 * a listing or a name-only request), u32 cookie, u32 size, u32 stamp (0),
 * the server's path and its NUL. */
#define CVCF_FIND_KIND_AT 0
#define CVCF_FIND_NAME_ONLY_AT 1
#define CVCF_FIND_NAME_AT 4
#define CVCF_FIND_FILE_REQ_MIN 21
#define CVCF_FIND_RES_PATH_AT 20
/* READ_FILE: u32 handle, u32 cookie, u32 count (0: close). Its reply: u32
 * count, the bytes. */
#define CVCF_READ_FILE_REQ_LEN 28
#define CVCF_READ_CHUNK 2140
/* UPD_FILE: u8 kind, 3 zero bytes, u32 text length, the name, its NUL and
 * one zero byte. Its reply: u32 0, u32 cookie. */
#define CVCF_UPD_NAME_AT 8
#define CVCF_UPD_FILE_REQ_MIN 26
#define CVCF_UPD_FILE_RES_LEN 24
/* The longest text an UPD_FILE may announce (and a fetch accept). */
#define CVCF_UPD_FILE_MAX (16 * 1024 * 1024)
/* WR_FILE: u32 handle word, u32 cookie, u32 n, n bytes; answered by a
 * STATUS. */
#define CVCF_WR_FILE_BODY_MIN 12
#define CVCF_WR_FILE_REQ_LEN 28 /* plus n */
#define CVCF_WR_FILE_REQ_MIN 29
/* FILEOP: u8 operation, u8 kind, 2 zero bytes, u32 reserved, the name, its
 * NUL and one more byte (a single NUL: no name). */
#define CVCF_FILEOP_NAME_AT 8
#define CVCF_FILEOP_REQ_LEN 26 /* plus the name's length */
#define CVCF_FILEOP_REQ_NO_NAME_LEN 25
/* COMP_VER: u32 component; its reply: u32 version. */
#define CVCF_COMP_VER_LEN 20
/* INQ_DIR: u16 directory code, 2 zero bytes; its reply: the path. */
#define CVCF_INQ_DIR_LEN 20
/* RENAME: u8 kind, 3 zero bytes, the old name, its NUL, the new name, its
 * NUL. */
#define CVCF_RENAME_NAMES_AT 4
/* OPEN_FILE: u8 kind, 3 zero bytes, the name and its NUL. READ_OFILE: u32
 * count; READ_OFILE2: u32 whence, s32 offset, u32 count; their replies: u32
 * n, n bytes (at most CVCF_OFILE_CHUNK). */
#define CVCF_OPEN_NAME_AT 4
#define CVCF_OPEN_FILE_REQ_LEN 21 /* plus the name's length */
#define CVCF_READ_OFILE_REQ_LEN 20
#define CVCF_READ_OFILE2_REQ_LEN 28
#define CVCF_OFILE_CHUNK 2124
/* CVD: two device names in fields of 128 bytes. */
#define CVCF_CVD_NAME_LEN 128
#define CVCF_CVD_REQ_LEN 272

/* The server flag a scheduler is sent after a dataset file was written. */
#define CVCF_SCHEDULER_DATASET_FLAG 1

/* Memory tags of a cached file's text and of a directory listing. */
#define CVCF_FILE_DATA_TAG "CVcvcf/cache_entry/filedata"
#define CVCF_DIR_LIST_TAG "CVcvcf/dir listing"

/* What the serving side keeps for one connection (its open file and the
 * text being received). */
typedef struct cvcf_serve_state cvcf_serve_state;

/* A new serving state for a connection. Errors: CVCF_ERR_NO_MEMORY. */
CV_API int cvcf__new_serve_state(cvcf_serve_state **st, int *err);
/* Closes what the state holds, frees it and clears the pointer. */
CV_API void cvcf__free_serve_state(cvcf_serve_state **st);
/* The service daemon's record whose text list carries an ENUM_DEV answer
 * (READ_TLIST of the connection manager then serves it); without one
 * ENUM_DEV is answered with CVD_ERR_UNKNOWN_MESSAGE. */
typedef struct cvd_local_daemon cvd_local_daemon;
CV_API void cvcf__serve_use_daemon(cvcf_serve_state *st, cvd_local_daemon *daemon);
/* The daemon's judgement of a peer, called with arg: 1 when c's peer is a
 * certificate-proven trusted host or its logged-in user holds the right to
 * change the configuration. */
typedef int (*cvcf_peer_check)(cvd_connection *c, void *arg);
/* Installs the check that decides who may change files through st (UPD_FILE
 * and its WR_FILE pieces, FILEOP but its inquiries, RENAME) and read the
 * policy class files that hold a password. Without one, nobody may. */
CV_API void cvcf__serve_use_peer_check(cvcf_serve_state *st, cvcf_peer_check check, void *arg);
/* 1 when a request through st wrote the configuration text file since the
 * last call (the call clears it), else 0. */
CV_API int cvcf__serve_config_changed(cvcf_serve_state *st);
/* Serves the CVCF request just read on c (FIND_FILE, READ_FILE, UPD_FILE,
 * WR_FILE, FILEOP, WSTLOG through wst__local_log_wst_event, ...) by the
 * local twins and sends its reply. Names that
 * arrive are confined below their kind's directory (no separators, no "."
 * or "..", not the kind that takes a whole path: CVCF_ERR_BAD_PARAM);
 * requests shorter than their minimum or with an unterminated name are
 * answered with CVD_ERR_MALFORMED; a wrong handle or cookie with
 * CVCF_ERR_BAD_COOKIE; an UPD_FILE above CVCF_UPD_FILE_MAX with
 * CVCF_ERR_NO_MEMORY; a change, or a read of a class file holding a
 * password, from a peer the installed check does not pass with
 * CVD_ERR_UNTRUSTED_HOST (nothing touched); other messages with
 * CVD_ERR_UNKNOWN_MESSAGE. Returns
 * 0 only with the error of sending the reply. */
CV_API int cvcf__local_dispatch(cvd_connection *c, cvcf_serve_state *st, int *err);

/* ---- File operations and directory listings ---- */

/* Operations of cvcf__fileop. */
#define CVCF_FILEOP_CREATE 0    /* create the file exclusively, mode 0644 */
#define CVCF_FILEOP_DELETE 1    /* delete the file */
#define CVCF_FILEOP_MKDIR 2     /* create the directory, mode 0755 */
#define CVCF_FILEOP_RMDIR 3     /* remove the directory */
#define CVCF_FILEOP_EXISTS 4    /* the path exists and is readable */
#define CVCF_FILEOP_IS_FILE 5   /* it is a regular file */
#define CVCF_FILEOP_IS_DIR 6    /* it is a directory */

/* Runs operation on the path of (kind, name) (its directories made first;
 * at most 260 characters) on this host. reserved is not used. Errors:
 * system errors, CVCF_ERR_DIR_NOT_EMPTY, CVCF_ERR_NOT_A_FILE,
 * CVCF_ERR_NOT_A_DIRECTORY, CVCF_ERR_BAD_FILE_OP, CVCF_ERR_PATH_TOO_LONG,
 * the name builder's. */
CV_API int cvcf__local_fileop(int operation, int kind, const char *name, int reserved, int *err);
/* The same on the host of d (FILEOP to its service daemon unless d names
 * this host; null: this host). Errors: as above, connection errors. */
CV_API int cvcf__fileop(const cvd_cdesc *d, int operation, int kind, const char *name,
                        int reserved, int *err);
/* Lists the directory path for browsing into a new *data (tag
 * CVCF_DIR_LIST_TAG, no terminating NUL) of *length bytes in a block of
 * *size: subdirectories first, each with "/", then plain files, each group
 * in byte order; "." left out; ".." left out at the top (display name
 * empty, "/" or ".") and otherwise first as "../ (up one level)" ("../
 * (containing dataset)" for kind 4, "../ (containing schedule)" for kind
 * 5). Errors: CVCF_ERR_PATH_TOO_LONG, CVCF_ERR_NO_MEMORY, system errors. */
CV_API int cvcf__read_dir(int kind, const char *path, const char *display, char **data,
                          int *length, int *size, int *err);
/* The version stamp of an installed component: the last " version "
 * marker of its program file followed by up to three numbers (a.b.c gives
 * a * 10000 + b * 100 + c). Errors: CVCF_ERR_NO_VERSION_STAMP, the
 * component lookup's (0 for a component without a program), system errors. */
CV_API int cvcf__local_component_version(int component, int *version, int *err);
/* A file opened for reading: a local stream or a connection to the
 * serving daemon, never both. */
typedef struct cvd_bhandle cvd_bhandle;
typedef struct cvcf_open_file {
    FILE *stream;
    cvd_bhandle *conn;
} cvcf_open_file;

/* Directory codes of cvcf__inq_dir. */
#define CVCF_DIR_ADMIN 3000
#define CVCF_DIR_INSTALL 3001
#define CVCF_DIR_DATABASE 3002
#define CVCF_DIR_TEMP 3003

/* Opens (kind, name) of the host of d for reading. A job transcript (and
 * the report kinds 85, 87, 89, 91) is read through the service daemon even
 * on this host; their direct numbers (61, 86, 88, 90, 92) open the same
 * file here. Errors: the name builder's, system errors, connection errors,
 * the server's STATUS. */
CV_API int cvcf__open_file(const cvd_cdesc *d, int kind, const char *name, cvcf_open_file *of,
                           int *err);
/* Closes the stream or the connection and clears the record. Errors:
 * CVCF_ERR_FILE_NOT_OPEN, system and disconnect errors. */
CV_API int cvcf__close_file(cvcf_open_file *of, int *err);
/* Reads the next bytes (at most size; a remote read at most
 * CVCF_OFILE_CHUNK) into buf, *count of them. Errors: CVCF_ERR_EOF,
 * CVCF_ERR_FILE_NOT_OPEN, system and reply errors. */
CV_API int cvcf__read_file(cvcf_open_file *of, void *buf, int size, int *count, int *err);
/* Positions (whence SEEK_SET, SEEK_CUR, SEEK_END; offset), then reads. */
CV_API int cvcf__read_file2(cvcf_open_file *of, int whence, int offset, void *buf, int size,
                            int *count, int *err);
/* The version stamp of component on the host of d (COMP_VER). */
CV_API int cvcf__component_version(const cvd_cdesc *d, int component, int *version, int *err);
/* Moves (kind, old name) to (kind, new name), replacing nothing. Errors:
 * the name builder's, those of fs__rename; remote: CVCF_ERR_LINE_TOO_LONG
 * when the names do not fit one message. */
CV_API int cvcf__local_rename(int kind, const char *old_name, const char *new_name, int *err);
CV_API int cvcf__rename(const cvd_cdesc *d, int kind, const char *old_name, const char *new_name,
                        int *err);
/* Copies (kind, name) to (kind2, name2) with the options of
 * fs__copy_file64. */
CV_API int cvcf__local_copy_file(int kind, const char *name, int kind2, const char *name2,
                                 int options, int *err);
/* The directory of code (CVCF_DIR_*) into buf. Errors: CVCF_ERR_BAD_PARAM,
 * the lookups', CVCF_ERR_PATH_TOO_LONG (remote: buf too short). */
CV_API int cvcf__local_inq_dir(int code, char *buf, int size, int *err);
CV_API int cvcf__inq_dir(const cvd_cdesc *d, int code, char *buf, int size, int *err);
/* Device conversion does not apply on this platform: the local twin fails
 * with CVCF_ERR_NOT_FOR_NT; the remote call returns the server's STATUS. */
CV_API int cvcf__local_convert_device(const char *device, const char *second, int *err);
CV_API int cvcf__convert_device(const cvd_cdesc *d, const char *device, const char *second,
                                int *err);
/* Reads the output file *file_name whole into a new NUL-ended *text (tag
 * "CVcvcf/outfile text") and removes it; on success *file_name (tag
 * "CVcvcf/outfile name") is freed and cleared. Errors: system errors; on
 * another host the cache's and FILEOP's (a server that confines names
 * refuses this whole-path kind with CVCF_ERR_BAD_PARAM). */
CV_API int cvcf__read_outfile(const cvd_cdesc *d, char **file_name, char **text, int *err);

/* The stamp read from the file at path (the scan of
 * cvcf__local_component_version). Errors: system errors (a failed read
 * too), CVCF_ERR_NO_VERSION_STAMP. */
CV_API int cvcf__file_version_stamp(const char *path, int *version, int *err);

/* ---- Physical devices and the device database ----
 * Devices are found in sysfs below the root KDSYSFS names (default /sys):
 * bus/scsi/devices/H:C:T:L with a "type" of 1 (tape drive) or 8 (media
 * changer). Tape drives are named "kdtN" and media changers "kdlN" as the
 * pass-through driver's device map names them (<run dir>/map/H:C:T:L, run
 * dir KDRUNDIR, see driver/README.md); a device it has not named has no
 * such name. "scsiPBTL" (four digits) names a device by its address. */

/* Classes of a found device. */
#define CVCF_DEV_CHANGER 0
#define CVCF_DEV_TAPE 1

/* A device found (tag "finddev"), kept for the thread's life. */
typedef struct cvcf_found_device {
    uint8_t port, bus, target, lun;
    int cls;         /* CVCF_DEV_* */
    uint8_t claimed; /* a driver is bound to the device */
    char name[32];
} cvcf_found_device;

/* Flags of cvcf__local_enum_phys_devices. */
#define CVCF_ENUM_CHANGERS 0x1
#define CVCF_ENUM_TAPES 0x2

/* 1 when name is a device path of this system's driver ("[host:]//./kdt0",
 * backslashes allowed), whose first two separators and the one before the
 * leaf it then turns into "/"; else 0. */
CV_API int cvcf__nt_dev(char *name);
/* "//host/leaf" (a leaf without ".", "/" or "\") as a new "host://./leaf"
 * (tag "CVCF/cun", the caller's); "//./leaf" rewritten in place as
 * "//./leaf"; anything else (and null) returned unchanged. */
CV_API char *cvcf__convert_unc_name(char *name);
/* Finds a local device by name (a device path, a SCSI address name or a
 * device name, case ignored) or, with a null or empty name, by the four
 * address numbers: from the thread's list first, else from sysfs (added
 * to the list). Errors: ER_SYSTEM_BASE + ENOENT (none), ER_SYSTEM_BASE +
 * ENOMEM. */
CV_API int cvcf__find_dev(int port, int bus, int target, int lun, const char *name,
                          cvcf_found_device **found, int *err);
/* The devices of this host (CVCF_ENUM_*) as "//./name" lines, sorted, in a
 * new *list. Errors: text list errors. */
CV_API int cvcf__local_enum_phys_devices(int flags, tx_text_list **list, int *err);
/* The same for the host of d: ENUM_DEV (u32 flags), whose reply (zero, the
 * list's time, its bytes) is followed by the list's transfer (READ_TLIST).
 * Errors: connection, reply and transfer errors. */
#define CVCF_ENUM_DEV_REQ_LEN 20
#define CVCF_ENUM_DEV_RES_LEN 28
CV_API int cvcf__enum_phys_devices(const cvd_cdesc *d, int flags, tx_text_list **list, int *err);

/* Longest device name the name calls take, and the length from which a
 * name is shown unchanged. */
#define CVCF_DEVICE_NAME_MAX 256
#define CVCF_DISPLAY_NAME_LIMIT 129

/* The SCSI address of a device (the 116-byte body of the INQ_DEV reply,
 * integers in network order there). */
#define CVCF_PHYS_ADDRESS_VALID 0x1 /* flags: the address fields are valid */
typedef struct cvcf_phys_config {
    int32_t bus;       /* -1 when absent */
    char bus_name[32]; /* the bus in decimal, or "[?]" */
    int32_t target;
    int32_t lun;
    unsigned char zero[68];
    uint8_t zero2;
    uint8_t port;
    uint8_t flags; /* CVCF_PHYS_* */
    uint8_t zero3;
} cvcf_phys_config;

/* The SCSI address of a device path of this system into *cfg (cleared
 * first, bus -1). Errors: CVCF_ERR_BAD_DEVICE_NAME (not a device path, or
 * not found). */
CV_API int cvcf__local_get_phys_dev_config(const char *name, cvcf_phys_config *cfg, int *err);
/* The same for a device of the host of d (INQ_DEV: the device name and its
 * NUL; the reply, CVCF_INQ_DEV_RES_LEN bytes, carries the record). */
#define CVCF_INQ_DEV_RES_LEN 132
CV_API int cvcf__get_phys_dev_config(const cvd_cdesc *d, const char *name, cvcf_phys_config *cfg,
                                     int *err);
/* The class (CVCF_DEV_*), whether it is a tape drive and the unit (the
 * name's last character when a digit, else 0) of a device path. Errors:
 * CVCF_ERR_BAD_DEVICE_NAME. */
CV_API int cvcf__local_phys_devname_info(const char *name, int *cls, int *unit, int *is_tape,
                                         int *err);
/* The database directory, with the leaf of name (after its last "/")
 * appended when a name is given. Errors: those of cvcf__local_db_dir,
 * CVCF_ERR_PATH_TOO_LONG. */
CV_API int cvcf__local_dev_db(const char *name, char *buf, int size, int *err);
/* Copies name (empty for null) into buf and returns buf. */
CV_API char *cvcf__get_phys_devname_str(const void *ignored, const char *name, char *buf);
/* The display form of a device name: name itself (a null or empty name, one
 * of CVCF_DISPLAY_NAME_LIMIT characters or more, a plain name with flag 0,
 * or another host's device path rewritten with backslashes in place), else
 * "\\host\leaf" or "host:name" from the thread's list of display strings
 * (each kept once, for the thread's life). */
CV_API const char *cvcf__phys_disp_dev(const char *host, char *name, int flag);

/* Operations of cvcf__dev_int_op. */
#define CVCF_DEV_INT_READ 0 /* read (absent: 0) */
#define CVCF_DEV_INT_SET 1  /* set to *value */
#define CVCF_DEV_INT_INCR 2 /* add one */
/* An integer attribute of device in the administrative server's database,
 * written back at once for a change; *value the result. Errors: those of
 * the database calls. */
CV_API int cvcf__dev_int_op(const uu_uuid *device, int code, int operation, int *value, int *err);
/* Sends WSTLOG (the device uuid in network form, then length bytes of a
 * device event record) on the shared connection to the administrative
 * server's service daemon, which hands it to the device layer's event log.
 * Errors: CVCF_ERR_BAD_PARAM (length 0 or less), CVCF_ERR_LINE_TOO_LONG
 * (a record that does not fit one message), those of cvu__get_shared_conn,
 * the exchange's (reported as shared-connection trouble) and the STATUS. */
#define CVCF_WSTLOG_RECORD_AT 16
#define CVCF_WSTLOG_REQ_LEN 32 /* plus the record's length */
CV_API int cvcf__log_wst_event(const uu_uuid *device, const void *record, int length, int *err);
/* The name of a host or device uuid from the callbacks of cvcf__set_u2n_cb.
 * Errors: CVCF_ERR_NO_U2N_CALLBACK, the callback's. */
CV_API int cvcf__host_uuid_to_name(const uu_uuid *uuid, char *name, int *err);
CV_API int cvcf__dev_uuid_to_name(const uu_uuid *uuid, char *name, int *err);

/* Row flags of the device attribute table and query flags of
 * cvcf__inq_attr. */
#define CVCF_DA_OLDER 0x1   /* the older name of a code */
#define CVCF_DA_CURRENT 0x2 /* the current name */
#define CVCF_DA_DRIVE 0x4   /* a drive attribute */
#define CVCF_DA_LIBRARY 0x8 /* a library attribute */
#define CVCF_DA_QUERY_CURRENT 0xf /* the current names of every device */

/* A row of the device attribute table. */
typedef struct cvcf_dev_attr {
    int code;
    const char *name;
    uint32_t type;    /* CVCF_PT_* */
    int flags;        /* CVCF_DA_* */
    const char *dflt; /* default text, or null */
} cvcf_dev_attr;

/* A device database in the thread's cache (tag "CVcvcf/devcache entry"). */
typedef struct cvcf_dev_entry {
    struct cvcf_dev_entry *next;
    cvd_cdesc *host;        /* null for this host */
    char *name;             /* the device's database name */
    cvcf_cached_file *file; /* the database file */
    uint8_t dirty;          /* changed since it was written */
    int64_t loaded;         /* when it was fetched */
} cvcf_dev_entry;

/* Flags of cvcf__find_dev_db, cvcf__tweak_dev_dbs and cvcf__set_dev_attr. */
#define CVCF_DEVDB_CREATE 0x1      /* find: create a missing database file */
#define CVCF_DEVDB_DIRTY 0x2       /* find: mark dirty; tweak: write dirty entries */
#define CVCF_DEVDB_DROP 0x4        /* tweak: drop every entry */
#define CVCF_DEVDB_DELETE_ONLY 0x8 /* set: only delete the attribute */

/* The attribute row: by name when name is non-empty, else by code; the
 * first row in table order that query (CVCF_DA_*) selects; null for none. */
CV_API const cvcf_dev_attr *cvcf__inq_attr(const char *name, int code, int query);
/* The cached database (kind CVCF_NK_DEVICE_DB) of device on host (null:
 * this host), fetched when not cached (flags CVCF_DEVDB_CREATE,
 * CVCF_DEVDB_DIRTY). Errors: the file cache's, CVCF_ERR_NO_MEMORY. */
CV_API int cvcf__find_dev_db(const cvd_cdesc *host, const char *device, int flags,
                             cvcf_dev_entry **entry, int *err);
/* Drops an entry of the cache. Errors: CVCF_ERR_PARAM_NOT_FOUND. */
CV_API int cvcf__free_dev_ent(cvcf_dev_entry *entry, int *err);
/* With CVCF_DEVDB_DIRTY writes back each dirty entry; with CVCF_DEVDB_DROP
 * drops each; stops at the first failure. */
CV_API int cvcf__tweak_dev_dbs(int flags, int *err);
/* Reads attribute code with index (a line without an index matches any)
 * into value (size bytes) as cvcf__return_value does. Errors:
 * CVCF_ERR_NO_DEVICE_DB, CVCF_ERR_BAD_PARAM (no row),
 * CVCF_ERR_PARAM_NOT_FOUND (no line), the decoder's. */
CV_API int cvcf__inq_dev_attr(const cvd_cdesc *host, const char *device, int code, int index,
                              void *value, int size, int *err);
/* Replaces attribute code with index in the cached database ("name[index]:
 * " padded to 20 characters, then the value: int32_t for integers and
 * booleans, cvu_duration, char * texts, a null-ended array of words for a
 * token list), or only deletes it with CVCF_DEVDB_DELETE_ONLY; the file is
 * written by cvcf__tweak_dev_dbs. Errors: CVCF_ERR_BAD_PARAM,
 * CVCF_ERR_BAD_PARAM_TYPE, CVCF_ERR_LINE_TOO_LONG (above 511 characters),
 * the cache's. */
CV_API int cvcf__set_dev_attr(const cvd_cdesc *host, const char *device, int code, int index,
                              const void *value, int flags, int *err);
/* The default of attribute code into value. Errors: CVCF_ERR_BAD_PARAM,
 * those of cvcf__return_default. */
CV_API int cvcf__dft_dev_attr(const void *ignored, int code, int ignored2, void *value, int size,
                              int *err);

CV_END_DECLS

#endif
