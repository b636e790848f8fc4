/* kddupvol: the volume duplication job program the service daemon starts
 * for a duplication job. It copies the volume in the input drive onto the
 * tape in the output drive block for block, rewriting every label so that
 * the copy carries its own identity, registers the copy in the catalog as
 * a duplicate of the source volume and ends with a backup-engine status that
 * the service daemon reads as the job's outcome. The operations have C
 * linkage and the program exports them; tests link the same objects. */
#ifndef KD_PROGRAMS_UTILITIES_KDDUPVOL_KDDUPVOL_H
#define KD_PROGRAMS_UTILITIES_KDDUPVOL_KDDUPVOL_H

#include <cstdint>

#include "core/common/export.h"
#include "core/devices/devices.h"
#include "core/devices/ndmp_interface_manager.h"
#include "core/jobs/job_manager.h"
#include "core/catalog/volume_label.h"
#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "platform/text/uuid.h"

/* Exit statuses (backup-engine status codes). */
#define DUPVOL_OK 0
#define DUPVOL_USAGE 1
#define DUPVOL_INTERRUPTED 7
#define DUPVOL_SYSTEM 9
#define DUPVOL_BGIO 12
#define DUPVOL_KILLED 13
#define DUPVOL_MOVER 23
#define DUPVOL_LABEL_EVENT 38
#define DUPVOL_OPEN 41
#define DUPVOL_MEDIA_SIZE 43
#define DUPVOL_DEVICE 45
#define DUPVOL_RESOLVE 46
#define DUPVOL_LABEL_SETUP 53
#define DUPVOL_WRONG_VOLUME 55
#define DUPVOL_ENCRYPTION 89
#define DUPVOL_NO_SERVICED 91
#define DUPVOL_SIGNAL 93

/* The component number the program registers. */
#define DUPVOL_COMPONENT 87
/* Longest media family name (the job data's family field less its NUL). */
#define DUPVOL_FAMILY_MAX 24

/* Duplication job data flags. */
#define DUPVOL_JOB_ON_DEMAND 0x1
#define DUPVOL_JOB_MIGRATE 0x2

/* Block results of dupvol__next_block. */
#define DUPVOL_BLOCK_LABEL 0
#define DUPVOL_BLOCK_DATA 1
#define DUPVOL_BLOCK_FILEMARK 2
#define DUPVOL_BLOCK_END 3
#define DUPVOL_BLOCK_ERROR 4

/* Open modes of dupvol__open_device. */
#define DUPVOL_OPEN_READ 0
#define DUPVOL_OPEN_WRITE 2

/* Conditions of dupvol__await_ndmp_event. */
#define DUPVOL_AWAIT_SOURCE_NOT_ACTIVE 0x1
#define DUPVOL_AWAIT_SOURCE_HALTED 0x2
#define DUPVOL_AWAIT_DEST_NOT_ACTIVE 0x4
#define DUPVOL_AWAIT_DEST_HALTED 0x8

/* Hardware-encryption states. */
#define DUPVOL_HW_OFF 0
#define DUPVOL_HW_ON 1
#define DUPVOL_HW_SWITCH_OFF 2
#define DUPVOL_HW_PENDING 3

/* The oldest label version that can be duplicated. */
#define DUPVOL_LABEL_VERSION_MIN 10

/* One drive of the run. */
typedef struct dupvol_device {
    char *name;           /* as given, then the device object's name */
    char *path;           /* the name to open (resolved) */
    uu_uuid uuid;         /* nil until known */
    qnp_device_ref ref;   /* device, host and attachment */
    uint32_t cookie;      /* reservation cookie of the job */
    int handle;           /* device-layer handle, -1 when closed */
    int is_file;          /* a plain file or the null device */
    int reserved;         /* this run holds its reservation */
    /* NDMP copy: the session behind the open handle (null otherwise), the
     * mover's state and reason kept at its last stop, and its state record
     * as then read. */
    qnp_connection *session;
    int32_t last_state, last_reason;
    np_mover_state stopped;
} dupvol_device;

/* The label template of the duplicate (made once). */
typedef struct dupvol_template {
    int made;
    char volume_id[33];
    char volume_tag[33];
    char expires[13]; /* octal text, empty: none */
    char family[33];
    char closes[13];
    int sticky;
    char uuid_text[UU_STRING_SIZE];
    uu_uuid uuid;
} dupvol_template;

/* The run (one per process). */
typedef struct dupvol_run {
    dupvol_device in, out;
    char *job_id; /* null: none */
    rj_job *job;
    char family[DUPVOL_FAMILY_MAX + 1];
    int debug, ndmp, force_ndmp, force_local, no_label_display, migrate, on_demand;
    int skip_capacity_check, check_serial, memory, driver_debug_set;
    uint32_t driver_debug;
    int started_by_serviced;
    int32_t original_oid;
    uint64_t duplicate_size; /* output media capacity */
    int labels, files, filemarks;
    uint64_t bytes;
    int64_t start_time, end_time;
    dupvol_template label;
    int hw_state;
    unsigned char hw_label[QVL_LABEL_SIZE]; /* the label whose key is in use */
    int hw_off_reported;
    int in_hw, out_hw; /* the drives' encryption is on */
    int last_err;      /* the code behind the last failure message */
    int block_size;   /* 0: unknown */
    int max_transfer; /* bytes */
    int compression_set;
    int expect_label;
    int first_read_at_size;
    int copying;
    int pid;
    /* NDMP copy: the data connection's address type, the destination
     * mover's listen addresses, the bytes the destination wrote, the
     * source's reason as the monitor keeps it, what was aborted. */
    int ndmp_addr_type;
    np_addr *listen_addr;
    uint64_t ndmp_bytes;
    int32_t source_reason;
    unsigned char *buffer_block; /* as allocated */
    unsigned char *buffer;       /* aligned */
} dupvol_run;

CV_BEGIN_DECLS

/* The whole program: never returns (dupvol__exit ends it). */
CV_API int dupvol__main(int argc, char **argv);
/* The run of this process. */
CV_API dupvol_run *dupvol__run(void);
/* Parses the command line into run. Returns -1 to go on, else the exit
 * status (the usage or the banner printed). */
CV_API int dupvol__parse(int argc, char **argv, dupvol_run *run);
/* Prints the two usage lines. */
CV_API void dupvol__usage(void);
/* The seconds of KDDUPSTARTDELAY: 0 unless it is a decimal number above
 * 0. */
CV_API unsigned dupvol__start_delay(const char *text);
/* Ends the run with status: runs once (a second call returns at once);
 * after a failure it unlabels a partly written duplicate. */
CV_API void dupvol__exit(int status);
/* Ends the run as a pending SIGTERM or SIGINT asks (nothing pending:
 * returns). */
CV_API void dupvol__check_signal(void);
/* The status the run ends with when it would end with status: a stop that
 * a signal asked for wins (its line printed once). Blocks SIGTERM and
 * SIGINT: a stop that comes later changes nothing. */
CV_API int dupvol__final_status(int status);
/* Prints "Error: <text>" and ends the run with status. */
CV_API void dupvol__fatal(int status, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

/* Checks both mounted volumes, the sizes and the block limit. Returns 1,
 * or 0 after its message. */
CV_API int dupvol__verify_media(dupvol_run *run);
/* Opens dev (mode DUPVOL_OPEN_*): a plain file, the null device or a
 * drive (rewound). Returns 1, or 0 with *err. */
CV_API int dupvol__open_device(dupvol_run *run, dupvol_device *dev, int mode, int *err);
/* Closes dev's handle when open. */
CV_API void dupvol__close_device(dupvol_device *dev);

/* With label null: builds the template (first use). Otherwise rewrites
 * the label (QVL_LABEL_SIZE bytes) for the duplicate. Returns 1, or 0
 * after its message. */
CV_API int dupvol__make_label(dupvol_run *run, unsigned char *label);
/* The label version of a label, -1 when its field is no octal number. */
CV_API int dupvol__label_version(const unsigned char *label);
/* Reads the next block into the transfer buffer: *result DUPVOL_BLOCK_*,
 * *size the bytes; the device status in *status. Returns the buffer. */
CV_API unsigned char *dupvol__next_block(dupvol_run *run, int *result, int *size,
                                         wst_status *status);
/* Makes the output compress as the input does (a file input: on); warns
 * when the drive refuses. Done once, after the first block. */
CV_API void dupvol__set_output_compression(dupvol_run *run);
/* Copies the whole volume through this process; returns only on
 * success. */
CV_API void dupvol__copy_local(dupvol_run *run);
/* After a device operation: a failure prints "error performing <op>
 * operation: <text>", dumps the drive's log and ends the run with 45. */
CV_API void dupvol__check_status(dupvol_device *dev, const wst_status *status, const char *op);
/* Switches the drive's hardware encryption on with the key of label;
 * failures end the run with 89. */
CV_API void dupvol__enable_hw_encryption(dupvol_run *run, dupvol_device *dev,
                                         const unsigned char *label);
/* Switches it off. */
CV_API void dupvol__disable_hw_encryption(dupvol_run *run, dupvol_device *dev);

/* Finds an NDMP host both devices of the job are attached to; on success
 * both are addressed through it ("host:raw device") and the copy is an
 * NDMP copy. Returns 1 when a pair was found, else 0 (after its warnings). */
CV_API int dupvol__resolve_ndmp_devices(dupvol_run *run);
/* Prepares the two NDMP sessions (notification relay, connection type). */
CV_API void dupvol__setup_ndmp(dupvol_run *run);
/* Copies the whole volume, labels through this process and each backup
 * image mover to mover; returns only on success. */
CV_API void dupvol__copy_ndmp(dupvol_run *run);
/* Switches dev's NDMP device to kind (QNP_DEV_TAPE_READ, QNP_DEV_TAPE_WRITE
 * or QNP_DEV_SCSI), closing it first; a failure ends the run with 41. */
CV_API void dupvol__set_ndmp_device_mode(dupvol_run *run, dupvol_device *dev, int kind);
/* Watches both movers until both are idle; 0 or the failure's status. */
CV_API int dupvol__monitor_copy(dupvol_run *run);
/* Waits until a condition of bits (DUPVOL_AWAIT_*) holds or limit seconds
 * pass (-1: no limit). A failed wait ends the run with 9. */
CV_API void dupvol__await_ndmp_event(dupvol_run *run, int bits, int limit);
/* Stops dev's mover (reading its state record first when read_state is
 * set); a failure ends the run (23 reading, 9 stopping). */
CV_API void dupvol__mover_stop(dupvol_run *run, dupvol_device *dev, int read_state);
/* After a failure: aborts and stops the movers that still run. */
CV_API void dupvol__abort_ndmp(dupvol_run *run);
/* Orders the listen addresses by the preferred network interface of the
 * destination host for the source host, else by the destination host's
 * own addresses. */
CV_API void dupvol__apply_pni(dupvol_run *run);
CV_API void dupvol__default_pni(dupvol_run *run);

/* The catalog updates and the unlabel after the copy. Return 1, or 0
 * after their message. */
CV_API int dupvol__update_duplicate(dupvol_run *run);
CV_API int dupvol__update_original(dupvol_run *run);
CV_API int dupvol__unlabel(dupvol_run *run, dupvol_device *dev);
/* Runs kdtar with words on dev; returns its status (0 success). */
CV_API int dupvol__run_kdtar(dupvol_run *run, dupvol_device *dev, const char *words);
/* The close time a volume keeps after a duplication of it: c itself, or
 * now when c is 0, in the future or (near) the largest time. */
CV_API int32_t dupvol__closed_time(int32_t c, int32_t now);
/* The statistics line's text into buf (size bytes). */
CV_API void dupvol__format_amount(uint64_t bytes, int files, int64_t seconds, char *buf,
                                  int size);
/* "%d (never)" or "%d (yyyy/mm/dd hh:mm:ss)" into buf (64 bytes). */
CV_API const char *dupvol__print_time(int32_t t, char *buf);

CV_END_DECLS

#endif
