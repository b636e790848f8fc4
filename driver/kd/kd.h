/* kd: the pass-through driver. A tape drive or medium changer that the
 * naming (names.h) gave a link "kdtN" or "kdlN" is opened by its device
 * path ("//./kdt0"); kd__ioctl then serves two controls on it: the
 * transfer capabilities (limits, SCSI address, INQUIRY identification) and
 * the execution of one SCSI command, whose sense data the driver keeps for
 * the next REQUEST SENSE. Underneath, the device is the sg node the link
 * names. The records are a format shared with the device layer, little-
 * endian, laid out below. */
#ifndef KD_DRIVER_KD_H
#define KD_DRIVER_KD_H

#include <stdint.h>

#define KD_API __attribute__((visibility("default")))
#ifdef __cplusplus
#define KD_BEGIN_DECLS extern "C" {
#define KD_END_DECLS }
#else
#define KD_BEGIN_DECLS
#define KD_END_DECLS
#endif

KD_BEGIN_DECLS

/* Control codes. */
#define KD_IOCTL_XFER_CAPS 0x9C4021CBu
#define KD_IOCTL_EXECUTE 0x9C40E1C7u

/* Request statuses the controls fail with (kd__ioctl's *err). A failed
 * system call underneath gives 0x10000000 + errno. */
#define KD_STATUS_ACCESS_VIOLATION ((int)0xC0000005u) /* the data buffer is not the caller's */
#define KD_STATUS_INVALID_PARAMETER ((int)0xC000000Du)
#define KD_STATUS_NO_SUCH_DEVICE ((int)0xC000000Eu) /* the device's SCSI address is unknown */
#define KD_STATUS_INVALID_DEVICE_REQUEST ((int)0xC0000010u) /* another control code */

/* Driver statuses written into the execute record (0: success). */
#define KD_DRV_XFER_LIMITS 0xE001u   /* data beyond max xfer len or max phys pages */
#define KD_DRV_ALIGNMENT 0xE003u     /* data address violates the align mask */
#define KD_DRV_NO_RESOURCES 0xE004u
#define KD_DRV_INVALID_PARAMETER 0xE007u
#define KD_DRV_BUS_RESET 0xE009u
#define KD_DRV_DEVICE_ERROR 0xE012u
#define KD_DRV_NO_SUCH_DEVICE 0xE017u
#define KD_DRV_TIMEOUT 0xE019u
#define KD_DRV_NOT_CONNECTED 0xE01Au
#define KD_DRV_BUSY 0xE01Cu

/* Request statuses written into the execute record (bits 0-5; 0x80 the
 * sense-valid bit). */
#define KD_RS_SUCCESS 1
#define KD_RS_ERROR 4
#define KD_RS_BUSY 5
#define KD_RS_INTERNAL 6
#define KD_RS_NOT_PRESENT 8
#define KD_RS_TIMEOUT 9
#define KD_RS_RESET 14
#define KD_RS_PARITY 15
#define KD_RS_SENSE_VALID 0x80

/* Transfer-capabilities record: 49 bytes in the output buffer, whose size
 * word the caller sets to 49. Address bytes are written only when the
 * device's address is known, identification bytes only when its INQUIRY
 * data is. */
#define KD_CAPS_SIZE 49
typedef struct __attribute__((packed)) kd_caps_record {
    uint32_t size;           /* in: 49 */
    uint8_t port, path, target, lun;
    uint32_t align_mask;     /* an address ANDed with it gives 0 */
    uint32_t max_xfer_len;   /* largest data length of one command */
    uint32_t max_phys_pages; /* the adapter's pages less one */
    char vendor[8];          /* INQUIRY bytes 8 to 15 */
    char product[16];        /* 16 to 31 */
    char revision[4];        /* 32 to 35 */
    uint8_t zero;
} kd_caps_record;

/* Execute record: 48 bytes in the input buffer (the address is 8 bytes on
 * this platform), size word 48. */
#define KD_EXEC_SIZE 48
typedef struct kd_exec_record {
    uint32_t size;            /* in: 48 */
    uint8_t cdb[16];
    uint8_t cdb_len;          /* at most 16 */
    uint8_t direction;        /* 0: data from the device, else to it */
    uint16_t timeout;         /* seconds */
    uint8_t keep_byte1;       /* 0: the logical unit goes into CDB byte 1 bits 5-7 */
    uint8_t reserved1[3];
    uint32_t data_length;     /* in; out: bytes moved, 0 when not sent */
    uint64_t data_address;    /* 0: no data */
    uint32_t status;          /* out: 0 or a KD_DRV_* code */
    uint8_t scsi_status;      /* out */
    uint8_t request_status;   /* out: KD_RS_* */
    uint8_t reserved2[2];
} kd_exec_record;

/* Opens the device of a link name: "//./kdt0" (backslashes allowed) names
 * <run dir>/kdt0 (KDRUNDIR, default /run/keldrin/kd), a link to an sg
 * node. access is O_RDONLY or O_RDWR. *handle receives the handle.
 * Errors: 0x10000000 + ENOENT (no such link, a link to anything but an sg
 * node), 0x10000000 + errno of the open (EACCES: not allowed). */
KD_API int kd__open(const char *name, int access, int *handle, int *err);

/* One control on an open handle: KD_IOCTL_XFER_CAPS (out: the 49-byte
 * record) or KD_IOCTL_EXECUTE (in: the 48-byte record; out unused). A
 * second command on a device waits until the one in flight has ended.
 * *returned gets the bytes written to out. The driver statuses
 * KD_DRV_XFER_LIMITS and KD_DRV_ALIGNMENT leave the call successful; read
 * the record's status. Errors: KD_STATUS_INVALID_PARAMETER (bad size word,
 * short buffer, CDB length above 16, bad handle), KD_STATUS_NO_SUCH_DEVICE,
 * KD_STATUS_ACCESS_VIOLATION, KD_STATUS_INVALID_DEVICE_REQUEST, 0x10000000
 * + errno (the sg call failed; also in the record's status). */
KD_API int kd__ioctl(int handle, uint32_t code, void *in, int in_len, void *out, int out_len,
                     int *returned, int *err);

/* Closes a handle. Errors: KD_STATUS_INVALID_PARAMETER (not open),
 * 0x10000000 + errno. */
KD_API int kd__close(int handle, int *err);

KD_END_DECLS

#endif
