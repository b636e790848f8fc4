/* Virtual devices: tape drives (rvt) and media changers (rvl) that exist
 * only as directories and files on a media server's disk, served to the
 * device layer as its virtual provider (rvd). A virtual device is a device
 * object whose flags carry RVD_FLAG_VIRTUAL; its first attachment's raw
 * device is its attach point, the directory holding its files. The device
 * layer finds the provider through wst__set_virtual_devices, which
 * rvd__init calls for the thread; from then on wst__open of an attach
 * point drives the emulation exactly as it drives a real device.
 *
 * Every operation that takes err sets it to 0 on entry. Handles (0-7)
 * belong to the thread that opened them. The on-disk layout: the virtual
 * device sections of core/devices/README.md. */
#ifndef KD_CORE_VIRTUAL_DEVICES_H
#define KD_CORE_VIRTUAL_DEVICES_H

#include <stdint.h>

#include "core/common/export.h"
#include "core/devices/element_state.h"
#include "core/objects/device_objects.h"
#include "platform/errors/errors.h"
#include "platform/text/uuid.h"

#define RVD_VERSION 100
#define RVD_MAX_HANDLES 8

/* Device object flags of a virtual device. */
#define RVD_FLAG_VIRTUAL 0x800000
#define RVD_FLAG_HW_ENCRYPT 0x4000000

/* The value of "no information" for rvd__gen_sense. */
#define RVD_NO_INFO 0xfef0ded0u

/* Operations of rvd__configure. */
#define RVD_CONFIG_CREATE 0
#define RVD_CONFIG_CHECK 1
#define RVD_CONFIG_REMOVE 2

/* The virtual device request of the service daemon (module 139, message
 * 1): a 16-byte header, then the operation, three zero bytes and the
 * device uuid in network form. */
#define RVD_MODULE 139
#define RVD_CONFIG_REQ_MT 1
#define RVD_CONFIG_REQ_SIZE 36

/* Facility "dvvd" (title "KD virtual device driver"). */
#define RVD_ERRORS(X) \
    X(RVD_ERR_BAD_HANDLE, 0x20008b01, "invalid virtual device handle") \
    X(RVD_ERR_NOT_OPEN, 0x20008b02, "virtual device not open") \
    X(RVD_ERR_ALREADY_OPEN, 0x20008b03, "virtual device already open") \
    X(RVD_ERR_TOO_MANY, 0x20008b04, "too many virtual devices open") \
    X(RVD_ERR_NO_MEMORY, 0x20008b05, "no memory") \
    X(RVD_ERR_NOT_RESOLVABLE, 0x20008b06, "virtual device not resolvable") \
    X(RVD_ERR_AMBIGUOUS, 0x20008b07, "ambiguous attach point") \
    X(RVD_ERR_NOT_VIRTUAL, 0x20008b08, "not a virtual device") \
    X(RVD_ERR_BAD_UUID, 0x20008b09, "invalid uuid passed to remote server") \
    X(RVD_ERR_EXISTS, 0x20008b0a, "attach point already exists") \
    X(RVD_ERR_NOT_FOUND, 0x20008b0b, "attach point not found") \
    X(RVD_ERR_NOT_DIR, 0x20008b0c, "attach point exists but is not a dir") \
    X(RVD_ERR_NOT_COLOCATED, 0x20008b0d, "drive and library must be colocated") \
    X(RVD_ERR_LIBRARY_NO_ATTACH, 0x20008b0e, "library has no attach point") \
    X(RVD_ERR_PATH_TOO_LONG, 0x20008b0f, "pathname too long")

/* Facility "rvt" (title "KD virtual tape driver"). */
#define RVT_ERRORS(X) \
    X(RVT_ERR_SHORT_WRITE, 0x2000be01, "short write") \
    X(RVT_ERR_SHORT_READ, 0x2000be02, "short read") \
    X(RVT_ERR_NO_MEMORY, 0x2000be03, "no memory") \
    X(RVT_ERR_READ_ONLY, 0x2000be04, "tape is read-only") \
    X(RVT_ERR_ALREADY_OPEN, 0x2000be05, "drive already open") \
    X(RVT_ERR_NOT_OPEN, 0x2000be06, "drive not open") \
    X(RVT_ERR_TOO_MANY, 0x2000be07, "too many drives open") \
    X(RVT_ERR_BAD_SEGMENT, 0x2000be08, "bad segment number") \
    X(RVT_ERR_POSITION_NOT_FOUND, 0x2000be09, "position not found") \
    X(RVT_ERR_DB_NOT_FOUND, 0x2000be0a, "virtual drive database not found") \
    X(RVT_ERR_DB_NOT_OPEN, 0x2000be0b, "internal virtual drive error: db not open") \
    X(RVT_ERR_BAD_DB, 0x2000be0c, "invalid virtual drive database") \
    X(RVT_ERR_NOT_UNLOADED, 0x2000be0d, "tape is not unloaded") \
    X(RVT_ERR_NOT_LOADED, 0x2000be0e, "tape is not loaded") \
    X(RVT_ERR_DUPLICATE_BARCODE, 0x2000be0f, "attempt to assign duplicate barcode") \
    X(RVT_ERR_CORRUPT, 0x2000be10, "virtual tape control data is corrupt") \
    X(RVT_ERR_DISK_FULL, 0x2000be11, "the disk holding the virtual tape is full")

/* Facility "dvvl" (title "KD virtual library driver"). */
#define RVL_ERRORS(X) \
    X(RVL_ERR_NO_MEMORY, 0x2000bf01, "no memory to open virtual library") \
    X(RVL_ERR_DB_NOT_FOUND, 0x2000bf02, "virtual library database not found") \
    X(RVL_ERR_BAD_DB, 0x2000bf03, "bad virtual library database") \
    X(RVL_ERR_DB_NOT_OPEN, 0x2000bf04, "internal virtual library error: db not open")

enum { RVD_ERRORS(ER_CODE_CONSTANT) };
enum { RVT_ERRORS(ER_CODE_CONSTANT) };
enum { RVL_ERRORS(ER_CODE_CONSTANT) };

/* Barcodes name directories: 1 to RVT_BARCODE_MAX characters of
 * [A-Za-z0-9_-]. */
#define RVT_BARCODE_MAX 31

/* Bytes of a tape control file before its segment list. */
#define RVT_TAPE_CTL_SIZE 64
/* Capacity value of rvt__make_tape that makes a sink (writes discarded). */
#define RVT_SINK_CAPACITY 0xdeadbeefu

/* The virtual library keeps its element table in the library manager's
 * element state record (core/devices/element_state.h): of its fields it
 * uses the flags (LM_ES_VACANT; bits 8-15 are per-element status, cleared
 * when a medium moves), lastse and the barcode; the others stay 0. */

CV_BEGIN_DECLS

/* ---- Provider (rvd) ---- */

/* Module init and term, counted per thread. The first init registers the
 * three error tables, starts the device layer, the object store client,
 * the library and tape modules, and installs the provider operations in
 * the device layer of this thread. Every init empties the thread's eight
 * slots without closing what they held. Returns RVD_VERSION. */
CV_API int rvd__init(void);
CV_API void rvd__term(void);

/* Opens the virtual device of this host whose attach point is name;
 * mode 0 opens a tape read-only. *handle gets the slot (0-7). Errors:
 * RVD_ERR_ALREADY_OPEN (same name open in this thread), RVD_ERR_TOO_MANY,
 * RVD_ERR_NO_MEMORY, RVD_ERR_NOT_RESOLVABLE (no device object of this host
 * with that attach point), RVD_ERR_AMBIGUOUS (more than one),
 * RVD_ERR_NOT_VIRTUAL, object store codes, the back end's codes. */
CV_API int rvd__wst_open(const char *name, int mode, int *handle, int *err);
/* Closes a handle (the back end writes what it keeps). Errors:
 * RVD_ERR_BAD_HANDLE, RVD_ERR_NOT_OPEN, the back end's codes. */
CV_API int rvd__wst_close(int handle, int *err);
/* Runs one command block of cdb_len bytes (at most 12 are looked at) with
 * the caller's buffer of count bytes; the transfer length comes from the
 * command block. Errors: RVD_ERR_BAD_HANDLE, RVD_ERR_NOT_OPEN,
 * WST_UERR_CHECK_CONDITION (sense kept for REQUEST SENSE), back end codes. */
CV_API int rvd__wst_exec_cdb(int handle, const unsigned char *cdb, int cdb_len, void *buf,
                             int count, int *err);
/* Trace switches (bits 0-3: commands, errors, file and segment operations,
 * data); arg is ignored. The trace file is <temp dir>/<last component of
 * the attach point>.db. Errors: RVD_ERR_BAD_HANDLE, RVD_ERR_NOT_OPEN,
 * RVD_ERR_PATH_TOO_LONG. */
CV_API int rvd__wst_set_mode(int handle, int arg, int flags, int *err);
/* 1 when name is the attach point of a virtual device of this host. */
CV_API int rvd__wst_test(const char *name, int *err);

/* Makes (RVD_CONFIG_CREATE), checks (RVD_CONFIG_CHECK) or removes
 * (RVD_CONFIG_REMOVE) the attach point of a virtual device; an attach point
 * of another host is handed to that host's service daemon. Only absolute
 * attach points other than "/" without a ".." component are accepted.
 * Errors: RVD_ERR_EXISTS, RVD_ERR_NOT_FOUND, RVD_ERR_NOT_DIR,
 * RVD_ERR_NOT_COLOCATED, RVD_ERR_LIBRARY_NO_ATTACH, RVD_ERR_PATH_TOO_LONG
 * (an attach point not accepted), connection and object store codes,
 * 0x10000000 + errno. */
CV_API int rvd__configure(int op, const qde_device *device, int *err);

/* The service daemon's half of a virtual device request: body is the
 * 20-byte request body (after the header). Only the administrative server,
 * proven by its certificate, may send the request: the daemon checks the
 * peer before calling this. Errors: RVD_ERR_BAD_UUID, RVD_ERR_NOT_VIRTUAL,
 * those of qob__fetch_by_uuid and rvd__configure. */
CV_API int rvd__serve_configure(const unsigned char *body, int length, int *err);

/* ---- Tape files (rvt) ---- */

/* Module init and term of the tape and library back ends (counted). */
CV_API int rvt__init(void);
CV_API void rvt__term(void);
CV_API int rvl__init(void);
CV_API void rvl__term(void);

/* Makes the tape directory dir with a 64-byte tape.ctl: capacity
 * megabytes x 2^20 bytes, or a sink for RVT_SINK_CAPACITY; media
 * information stored as given. An existing path is left alone. Errors:
 * 0x10000000 + errno. */
CV_API int rvt__make_tape(const char *dir, uint32_t megabytes, uint32_t media_info, int *err);
/* Removes the tape directory tree dir without following a link; a missing
 * directory is no error. Errors: 0x10000000 + errno. */
CV_API int rvt__rm_tape(const char *dir, int *err);
/* Reads the tape-name file of drive element drive (from 1) of library
 * directory libdir into name (32 bytes; empty when there is no file).
 * Errors: RVT_ERR_CORRUPT (not a valid barcode), 0x10000000 + errno. */
CV_API int rvt__read_tape_name(const char *libdir, int drive, char *name, int *err);
/* Writes (a non-empty name, exclusively) or removes (empty name) the
 * tape-name file. Errors: RVT_ERR_NOT_UNLOADED (a file exists),
 * RVT_ERR_NOT_LOADED (none to remove), RVT_ERR_SHORT_WRITE,
 * RVT_ERR_CORRUPT (not a valid barcode), 0x10000000 + errno. */
CV_API int rvt__write_tape_name(const char *libdir, int drive, const char *name, int *err);
/* 1 when text is a valid barcode. */
CV_API int rvt__valid_barcode(const char *text);

/* The back ends' configure (one routine under two names): operation 0
 * makes the attach point directory, 2 removes its tree, others do nothing.
 * Errors: 0x10000000 + errno. */
CV_API int rvl__configure(int op, const qde_device *device, int *err);
CV_API int rvt__configure(int op, const qde_device *device, int *err);

CV_END_DECLS

#endif
