// What the files of the device layer share: the open device record, the
// per-thread context and the parts' internal calls.
#ifndef KD_CORE_DEVICES_INTERNAL_H
#define KD_CORE_DEVICES_INTERNAL_H

#ifndef TRVCV_BUILDING
#error "private header of trvcv: include core/devices/devices.h instead"
#endif

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/devices/devices.h"

namespace kd::wst
{

// Flag byte A.
inline constexpr uint8_t A_OPEN = 0x01, A_SCSI = 0x02, A_TAPE = 0x04, A_MS17 = 0x10,
                         A_CHANGER = 0x20, A_SCSI1 = 0x40, A_REWIND_ON_CLOSE = 0x80;
// Flag byte B: the debug flags.
inline constexpr uint8_t B_CALLS = 0x01, B_ERRORS = 0x02, B_VERBOSE = 0x04, B_DATA = 0x08,
                         B_THIS_CMD = 0x10, B_RESTORE = 0x20, B_INSERTED = 0x40, B_BOT_GUARD = 0x80;
// Flag byte C.
inline constexpr uint8_t C_RESERVED = 0x01, C_OPTION = 0x02, C_COMPRESSION = 0x04,
                         C_EARLY_WARNING = 0x08, C_EW_REACHED = 0x10, C_LAST_WRITE = 0x20,
                         C_BOP_QUIRK = 0x80;
// Flag byte D.
inline constexpr uint8_t D_NO_TRANSFERS = 0x01, D_READ_ONLY = 0x02, D_NO_TIMEOUTS = 0x10,
                         D_DECOMP_PAGE = 0x20, D_SET_WRITE_MODE = 0x40, D_PHANTOM = 0x80;
// Flag byte E.
inline constexpr uint8_t E_REPORT_CHECK = 0x01, E_AWAY_FROM_BOT = 0x02, E_FILE64 = 0x04,
                         E_VIRTUAL = 0x08, E_ALERTS = 0x10, E_HW_ENCRYPT = 0x20,
                         E_ENCRYPT_ON = 0x40, E_DECRYPT_ON = 0x80;

// Row flags of the operation table.
inline constexpr uint8_t ROW_WRITE = 0x01, ROW_POS_RESET = 0x04, ROW_DATA = 0x10,
                         ROW_TRACE_IN = 0x40, ROW_TRACE_OUT = 0x80;
// Directions.
inline constexpr int DIR_RESET = 1, DIR_NONE = 3, DIR_OUT = 4, DIR_IN = 5;

struct OpRow {
    const char *name;
    uint8_t opcode;
    uint8_t byte1;
    uint8_t flags;
    uint8_t length;
    uint8_t direction;
};
extern const OpRow kOps[WST_OP_LAST + 1];

struct Record;
using Executor = int (*)(Record *r, wst_status *st);

// The sense and data buffers' sizes.
inline constexpr int SENSE_MAX = 128;
inline constexpr int PAGE_MAX = 132;
inline constexpr int RAW_POS = 20;
inline constexpr int PATH_MAX_LEN = 128;

struct Record {
    int conn = 0;    // WST_CONN_*; 0 until open succeeds
    int kd_handle = -1; // the pass-through driver's handle
    int fd = -1;     // file descriptor, or the virtual provider's handle
    bool std_stream = false; // "-": standard input or output, never closed
    const wst_entry *entry = nullptr;
    wst_entry own_entry{}; // the entry as this handle changed it
    int drive_type = 0;
    int handle = 0;
    int port = -1;
    char attach[32] = {};
    char device_text[128] = {};
    int target = -1;
    int lun = 0;
    uint8_t a = 0, b = 0, c = 0, d = 0, e = 0, f = 0;
    int serial_page_len = 0;
    Executor path = nullptr;
    void *phantom = nullptr;
    int dma_max = 128;
    int block_size = 0;
    int block_hint = 0;
    int64_t written = 0;
    int restore_modes = 0;
    int inserted_countdown = 0;
    int last_opcode = 0;
    int state = 0;
    int sense_len = 64;
    int ms_len = 12;
    int raw_pos_len = 0;
    int pos_count = 0;
    void *pos_buf = nullptr;
    const unsigned char *last_cdb = nullptr;
    const unsigned char *last_sense = nullptr;
    int64_t vendor_counter = INT64_MIN;
    std::string devname; // vendor,product,revision
    char path_text[PATH_MAX_LEN] = {};
    std::unique_ptr<std::array<std::array<uint8_t, WST_LOG_ENTRY_MAX + 1>, 10>> ring;
    int ring_index = 0;
    int asyncio_policy = 0;
    bool removal_retried = false;
    int nop_retries = 0;
    // A drive reports a unit attention at its first command after power-on,
    // a reset or a load; while this is set (during open, and for the first
    // command after a load) such a command is sent again.
    bool opening = false;
    bool attention_window = false;
    bool attention_logged = false;
    int attention_retries = 0;
    int exec_depth = 0; // wst__exec calls in progress (REQUEST SENSE runs inside one)
    // The current command.
    int op = 0;
    void *buf = nullptr;
    int count = 0;
    intptr_t parm = 0;
    const OpRow *row = nullptr;
    unsigned char cdb[16] = {};
    int direction = DIR_NONE;
    int timeout = 30;
    int cdb_len = 6;
    // Raw command trace flags (the raw row's own, per call).
    uint8_t raw_flags = 0;
    // The pending log entry: length byte then the entry.
    uint8_t log_version = 4;
    int log_len = 0;
    uint8_t log[WST_LOG_ENTRY_MAX] = {};
    unsigned char sense[SENSE_MAX] = {};
    unsigned char page[PAGE_MAX] = {};
    unsigned char rawpos[RAW_POS + 1] = {};
    uu_uuid uuid{};
    char vendor[9] = {}, product[17] = {}, revision[5] = {};
    unsigned char vendor_bytes[20] = {};
    char serial[32] = {};
};

struct TableCache;

struct State {
    std::array<Record *, WST_MAX_HANDLES> handles{};
    int default_debug = 0;
    const wst_phantom_ops *phantom = nullptr;
    bool bypass = false;
    const wst_virtual_ops *virt = nullptr;
    TableCache *tables = nullptr;
    // The log formatter's host names by uuid.
    std::vector<std::pair<uu_uuid, std::string>> host_names;
    std::string text_thing, text_checks, text_status, text_cdb;
};

State *state();
// The record of an open handle, or null with the code.
Record *record(int handle, int *err);
// Closes and frees every record still open (at the last term).
void close_all(State &s);

// Trace writer with a record.
void trace(const Record *r, const char *format, ...) __attribute__((format(printf, 2, 3)));
void dump(const Record *r, const char *heading, const void *bytes, int length);
inline bool calls(const Record *r) { return (r->b & B_CALLS) != 0; }
inline bool errors(const Record *r) { return (r->b & B_ERRORS) != 0; }
inline bool verbose(const Record *r) { return (r->b & B_VERBOSE) != 0; }

// Commands (exec).
int wst__setup_parms(Record *r, wst_status *st);
int timeout_of(const Record *r, int opcode);
int cdb_length(int opcode);
// exec with retries while retryable (at most tries attempts).
int exec_retry(Record *r, int op, void *buf, int count, intptr_t parm, wst_status *st,
               int tries = 5);

// Executors.
int do_nt_cmd(Record *r, wst_status *st);
int do_unix_cmd(Record *r, wst_status *st);
int do_phantom_cmd(Record *r, wst_status *st);
int do_virtual_cmd(Record *r, wst_status *st);
// The pass-through path: the driver's handle of a device path, and the
// limits its capabilities give.
int open_kd(Record *r, const char *name, int flags, int *err);
int kd_xfer_caps(Record *r, int *err);
// The open's largest transfer (the record's dma_max): the drive's block
// limits, then the driver's capabilities (traced, and the handle's address
// taken from them), rounded down to whole fixed blocks.
int open_limits(Record *r, int *err);

// Sense.
int wst__get_sense_int(Record *r, wst_status *st, const unsigned char *sense, int len);
int sense_map(int key, int asc, int ascq, int *checks);

// Tables: frees the cache.
void free_tables(State &s);

// Modes, encryption, alerts.
int set_mode(Record *r, int mode, int arg, int *err);
int can_hw_encrypt(Record *r, int *err);
int wst__get_cmpage(Record *r, int *err);
int init_alerts(Record *r, int *err);
void diagnose_cleaning_failure(Record *r, int *code);
int encryption_check(Record *r, int *drive, int *tape, int *err);

// State.
int dev_state(Record *r, int *state, int *err);
int wait(Record *r, int kind, int timeout, int poll, wst_status *st);

// Log.
void wst__log(Record *r, int op, const void *buf, int count, intptr_t parm, const wst_status *st,
              const unsigned char *cdb, const unsigned char *sense);
int dump_log(Record *r, int sw, void *buf, int size, int *length, int *err);

// Big-endian helpers.
inline uint32_t be32(const unsigned char *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint16_t be16(const unsigned char *p) { return uint16_t((p[0] << 8) | p[1]); }
inline void put_be32(unsigned char *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline void put_be16(unsigned char *p, uint32_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline int field(const Record *r, int n) { return r->entry != nullptr ? r->entry->field[n] : 0; }
inline int sfield(const Record *r, int n)
{
    return r->entry != nullptr ? int8_t(r->entry->field[n]) : 0;
}

} // namespace kd::wst

#endif
