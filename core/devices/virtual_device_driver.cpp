/* The virtual provider: eight handles per thread, the table-driven check
 * and dispatch of command blocks, sense data, the commands every virtual
 * target shares (TEST UNIT READY, REQUEST SENSE, INQUIRY) and the trace
 * file. The tape and library back ends fill their parts at open. */
#include "core/devices/virtual_devices.h"
#include "core/devices/internal/virtual_devices_internal.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "core/config/configuration.h"
#include "core/devices/devices.h"
#include "core/objects/object_store.h"
#include "core/util/utilities.h"
#include "platform/files/checked_calls.h"
#include "platform/internal/module_init.h"
#include "platform/memory/memory.h"

namespace
{

using kd::rvd::Context;
using kd::rvd::Row;

// Opens a virtual device by name, finds its stored object and keeps a Context in a slot whose
// index is the handle. Opening also builds a map from operation code to table row. A later command
// is looked up in that map, checked against the row's masks, given its transfer length and passed
// to the back end's exec. Answers leave through reply, and errors through gen_sense, whose data
// stay in the Context for a later REQUEST SENSE. rvd__init has to run before the first open.
struct State {
    Context *slots[RVD_MAX_HANDLES] = {};
};
using RvdModule = kd::Module<State, TLS_CONSUMER_RVD, RVD_VERSION>;

const er_table_row kRvdErrors[] = {RVD_ERRORS(ER_TABLE_ROW){0, nullptr}};

const char kContextTag[] = "VD/d";
const char kRawTag[] = "VD/raw";
const char kRelTag[] = "VD/relpath";

int fail(int *err, int code)
{
    *err = code;
    return 0;
}

int tur(Context *, int *) { return 1; }

// Its row in kCommon has no flags, so rvd__wst_exec_cdb does not reset the sense data before they
// are copied out here.
int request_sense(Context *c, int *)
{
    kd::rvd::reply(c, c->sense, 64);
    return 1;
}

// Builds the answer in a zeroed buffer and leaves size at 0 for a page it does not know, which the
// end of the function turns into an illegal request.
int inquiry(Context *c, int *err)
{
    unsigned char r[64] = {};
    r[0] = c->library ? 8 : 1;
    int page = c->cdb[2];
    int size = 0;
    if (c->cdb[1] & 0x01) {
        if (page == 0x00) {
            // The list names two pages: r[4] stays 0 for page 0x00 and r[5] is 0x80.
            r[3] = 2;
            r[5] = 0x80;
            size = 6;
        } else if (page == 0x80) {
            r[1] = 0x80;
            // At most 31 characters are taken, so the page ends by byte 35 of the 64, even if the
            // serial has no terminator within that range.
            int n = int(strnlen(c->serial, 31));
            r[3] = uint8_t(n);
            std::memcpy(r + 4, c->serial, size_t(n));
            size = 5 + n;
        }
    } else if (page == 0) {
        r[1] = 0x80;
        r[2] = 2;
        r[3] = 2;
        r[4] = 101;
        r[7] = 0x30;
        std::memcpy(r + 8, "Tervane", 7);
        std::memcpy(r + 16, c->identity->product, 16);
        std::memcpy(r + 32, c->identity->revision, 8);
        size = 56;
    }
    if (size == 0) {
        // Finds the highest set bit of the page code for the field pointer: page 0x12 gives bit 4
        // of byte 2.
        int bit = 7;
        while (bit > 0 && !(page & (1 << bit)))
            --bit;
        return kd::rvd::illegal(c, 0x24, 0, 2, bit, err);
    }
    kd::rvd::reply(c, r, size);
    return 1;
}

// A set mask bit must be zero in the command block. INQUIRY has 0xFE for byte 1, which leaves only
// bit 0 free, and 0x00 for byte 4, its length. The row with a null handler ends the table.
const Row kCommon[] = {
    {tur, 0x00, 0, 0, 0x09, {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {request_sense, 0x03, 4, 1, 0x00,
     {0x00, 0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {inquiry, 0x12, 4, 1, 0x00, {0x00, 0xFE, 0x00, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {nullptr, 0, 0, 0, 0, {}},
};

// The top three bits of the code give its group, so 0x12 is in group 0 and has 6 bytes. A result
// of 0 means the length is not known, and rvd__wst_exec_cdb then checks no mask.
[[gnu::hot]] int cdb_length(int code)
{
    switch (code >> 5) {
    case 0: return 6;
    case 1:
    case 2:
    case 7: return 10;
    case 5: return 12;
    default: return 0;
    }
}

// Also serves a half-built Context from a failed open. The back end is not told, so its close has
// to come first when its open has succeeded.
void free_context(Context *c)
{
    if (c == nullptr) return;
    if (c->trace_file != nullptr) std::fclose(c->trace_file);
    if (c->device != nullptr) qob__free(&c->device->header);
    mm__free(kRawTag, c->raw);
    mm__free(kRelTag, c->relpath);
    mm__free(kContextTag, c);
}

// The single device object of this host whose attach point is name.
int resolve(const char *name, qde_device **device, int *err)
{
    *device = nullptr;
    char mapped[QDE_RAW_NAME_MAX + 1];
    // The length is tested before the copy because strcpy has no limit of its own.
    if (std::strlen(name) > QDE_RAW_NAME_MAX) return fail(err, RVD_ERR_NOT_RESOLVABLE);
    std::strcpy(mapped, name);
    wst__map(mapped);
    const cvu_host_id *id = nullptr;
    if (!cvu__get_host_id(&id, err)) return 0;
    char host[UU_STRING_SIZE];
    uu__to_string(&id->host, host);
    // The selection parser splits on blanks: a name with one cannot match.
    for (const char *p = mapped; *p != '\0'; ++p)
        if (*p == ' ' || *p == '\t' || *p == '"') return fail(err, RVD_ERR_NOT_RESOLVABLE);
    char selection[QDE_RAW_NAME_MAX + 80];
    std::snprintf(selection, sizeof selection, "attach.raw %s attach.host %s", mapped, host);
    qob_object_list *list = nullptr;
    if (!qob__enum(QOB_TYPE_DEVICE, selection, 0, &list, err)) return 0;
    int count = list != nullptr ? list->count : 0;
    // The UUID is copied out because the list is freed before the fetch. On success the fetched
    // object belongs to the caller.
    uu_uuid uuid = count > 0 ? list->entries[0].uuid : uu__nil;
    qob__free_object_list(list);
    if (count == 0) return fail(err, RVD_ERR_NOT_RESOLVABLE);
    if (count > 1) return fail(err, RVD_ERR_AMBIGUOUS);
    qob_object *o = nullptr;
    if (!qob__fetch_by_uuid(QOB_TYPE_DEVICE, &uuid, &o, err)) return 0;
    *device = reinterpret_cast<qde_device *>(o);
    return 1;
}

// Null always comes with an error set, so callers just return 0. An index out of range and an
// empty slot give different errors.
[[gnu::hot]] Context *slot(int handle, int *err)
{
    State *s = RvdModule::state();
    if (handle < 0 || handle >= RVD_MAX_HANDLES || s == nullptr) {
        *err = RVD_ERR_BAD_HANDLE;
        return nullptr;
    }
    if (s->slots[handle] == nullptr) *err = RVD_ERR_NOT_OPEN;
    return s->slots[handle];
}

// The entries are positional and must keep the order of the wst_virtual_ops members.
const wst_virtual_ops kOps = {rvd__wst_open, rvd__wst_close, rvd__wst_exec_cdb, rvd__wst_set_mode,
                              rvd__wst_test};

} // namespace

namespace kd::rvd
{

// Starts fixed-format sense data for a current error. The 21 in byte 7 counts the bytes after it,
// so 29 bytes are valid.
void reset_sense(Context *c)
{
    std::memset(c->sense, 0, sizeof c->sense);
    c->sense[0] = 0x70;
    c->sense[7] = 21;
}

// Returns 0 with a check condition in err, so a handler can return its result directly. The info
// field is marked valid only when a value is given.
int gen_sense(Context *c, int key, uint32_t info, int asc, int ascq, int *err)
{
    reset_sense(c);
    c->sense[2] = uint8_t(key & 0x0F);
    if (info != RVD_NO_INFO) {
        c->sense[0] |= 0x80;
        put32(c->sense + 3, info);
    }
    c->sense[12] = uint8_t(asc);
    c->sense[13] = uint8_t(ascq);
    rvd__wt(c, kTraceErrors, "sense key %d asc 0x%02x ascq 0x%02x\n", key, asc, ascq);
    *err = WST_UERR_CHECK_CONDITION;
    return 0;
}

// Must follow gen_sense, which clears these bytes. For byte 1, bit 2 of a command block, byte 15
// becomes 0x80 + 0x40 + 0x08 + 2 = 0xCA and bytes 16 and 17 hold 1. A negative bit leaves the bit
// pointer out.
void rvd__gen_sks(Context *c, int cd, int field, int bit)
{
    c->sense[15] = uint8_t(0x80 | (cd ? 0x40 : 0));
    if (bit >= 0) c->sense[15] |= uint8_t(0x08 | (bit & 7));
    put16(c->sense + 16, uint32_t(field));
}

int illegal(Context *c, int asc, int ascq, int field, int bit, int *err)
{
    gen_sense(c, kIllegalRequest, RVD_NO_INFO, asc, ascq, err);
    rvd__gen_sks(c, 1, field, bit);
    return 0;
}

[[gnu::hot]] void rvd__wt(Context *c, int switches, const char *format, ...)
{
    if (c->trace_file == nullptr || !(c->trace & switches)) return;
    std::time_t now = std::time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char line[257];
    // The time is put in front of the format, not of the finished text, so the directives in
    // format are still there for vfprintf. The prefix takes 9 characters and leaves 247 for the
    // format; the expanded output has no such limit.
    std::snprintf(line, sizeof line, "%02d:%02d:%02d %s", t.tm_hour, t.tm_min, t.tm_sec, format);
    va_list args;
    va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::vfprintf(c->trace_file, line, args);
#pragma GCC diagnostic pop
    va_end(args);
}

// Copies the smallest of the answer, the requested length and the buffer. An INQUIRY answer of 56
// bytes with length 36 and a buffer of 255 gives 36 bytes. A cut answer is not an error.
void reply(Context *c, const void *data, int size)
{
    int n = size;
    // A command without a length field (READ POSITION, READ BLOCK LIMITS)
    // fills what the caller's buffer takes.
    bool limited = c->row == nullptr || c->row->length_width > 0;
    if (limited && c->length < n) n = c->length < 0 ? 0 : c->length;
    if (c->buf_len < n) n = c->buf_len;
    if (n > 0 && c->buf != nullptr) std::memcpy(c->buf, data, size_t(n));
}

} // namespace kd::rvd

int rvd__init(void)
{
    int v = RvdModule::init([](State &) {
        er__init();
        mm__init();
        er__register("dvvd", "KD virtual device driver", kRvdErrors);
        cvu__init();
        cvcf__init();
        qob__init();
        qde__init();
        wst__init();
        rvl__init();
        rvt__init();
        int err = 0;
        // The operations are handed over last, once the back ends they call have been initialised.
        wst__set_virtual_devices(&kOps, &err);
    });
    if (State *s = RvdModule::state())
        for (Context *&c : s->slots)
            c = nullptr;
    return v;
}

void rvd__term(void)
{
    RvdModule::term([](State &) {
        // The device layer closes what is still open through the provider
        // while the back ends still run.
        wst__term();
        rvt__term();
        rvl__term();
        qde__term();
        qob__term();
        cvcf__term();
        cvu__term();
        mm__term();
        er__term();
    });
}

int rvd__wst_open(const char *name, int mode, int *handle, int *err)
{
    *err = 0;
    *handle = -1;
    State *s = RvdModule::state();
    if (s == nullptr) return fail(err, RVD_ERR_NO_MEMORY);
    int free_slot = -1;
    // The loop goes on after finding a free slot, because the same name may be open in a later
    // one.
    for (int i = 0; i < RVD_MAX_HANDLES; ++i) {
        if (s->slots[i] == nullptr) {
            if (free_slot < 0) free_slot = i;
        } else if (std::strcmp(s->slots[i]->raw, name) == 0) {
            return fail(err, RVD_ERR_ALREADY_OPEN);
        }
    }
    if (free_slot < 0) return fail(err, RVD_ERR_TOO_MANY);
    // The memory must be zeroed: free_context tells by null pointers what has been acquired so
    // far.
    auto *c = static_cast<Context *>(mm__calloc(kContextTag, 1, sizeof(Context)));
    if (c == nullptr) return fail(err, RVD_ERR_NO_MEMORY);
    c->mode = mode;
    int ok = resolve(name, &c->device, err);
    if (ok && !(c->device->flags & RVD_FLAG_VIRTUAL)) ok = fail(err, RVD_ERR_NOT_VIRTUAL);
    if (ok && c->device->attachments == nullptr) ok = fail(err, RVD_ERR_NOT_RESOLVABLE);
    if (ok) {
        size_t n = std::strlen(c->device->attachments->raw_name);
        // The name is unmapped in place later in a block of exactly n + 1 bytes, so unmapping must
        // not lengthen it.
        c->raw = static_cast<char *>(mm__malloc(kRawTag, n + 1));
        c->relpath = static_cast<char *>(mm__malloc(kRelTag, CS_PATH_MAX));
        if (c->raw == nullptr || c->relpath == nullptr) ok = fail(err, RVD_ERR_NO_MEMORY);
    }
    if (ok) {
        std::strcpy(c->raw, c->device->attachments->raw_name);
        wst__unmap(c->raw);
        cvcf__make_obj_rel_path(&c->device->header.uuid, nullptr, c->relpath);
        std::snprintf(c->serial, sizeof c->serial, "%s", c->device->vsn);
        kd::rvd::reset_sense(c);
        c->library = (c->device->flags & QDE_KIND_MASK) == QDE_KIND_LIBRARY;
        ok = c->library ? kd::rvl::rvl__open(c, err) : kd::rvt::rvt__open(c, err);
    }
    // No close is called after a failed back-end open, so the back end must release its own
    // resources itself.
    if (!ok) {
        free_context(c);
        return 0;
    }
    // The map is built after the back end's open because that supplies c->table. 0x8000 marks an
    // unknown code, and 0x100 a row of the back end: INQUIRY is common row 2 and gets 2, while
    // back-end row 5 gets 0x105. Back-end rows are entered second and so replace common ones with
    // the same code. The low byte holds the index, which limits a table to 256 rows.
    for (uint16_t &m : c->map)
        m = 0x8000;
    for (int i = 0; kCommon[i].handler != nullptr; ++i)
        c->map[kCommon[i].code] = uint16_t(i);
    for (int i = 0; c->table[i].handler != nullptr; ++i)
        c->map[c->table[i].code] = uint16_t(i | 0x100);
    s->slots[free_slot] = c;
    *handle = free_slot;
    return 1;
}

int rvd__wst_close(int handle, int *err)
{
    *err = 0;
    Context *c = slot(handle, err);
    if (c == nullptr) return 0;
    int ok = c->library ? kd::rvl::rvl__close(c, err) : kd::rvt::rvt__close(c, err);
    // The slot is emptied even if the back end's close failed, so the handle is gone either way
    // and a second close reports that it is not open.
    RvdModule::state()->slots[handle] = nullptr;
    free_context(c);
    return ok;
}

[[gnu::hot]] int rvd__wst_exec_cdb(int handle, const unsigned char *cdb, int cdb_len, void *buf,
                                   int count, int *err)
{
    *err = 0;
    Context *c = slot(handle, err);
    if (c == nullptr) return 0;
    // Clearing first makes the missing bytes of a short block read as zero instead of as leftovers
    // from the previous command.
    std::memset(c->cdb, 0, sizeof c->cdb);
    std::memcpy(c->cdb, cdb, size_t(cdb_len < 0 ? 0 : cdb_len > 12 ? 12 : cdb_len));
    int code = c->cdb[0];
    uint16_t entry = c->map[code];
    kd::rvd::rvd__wt(c, kd::rvd::kTraceCommands, "cdb 0x%02x\n", code);
    if (entry & 0x8000) return kd::rvd::illegal(c, 0x20, 0, 0, 7, err);
    const Row *row = (entry & 0x100) ? &c->table[entry & 0xFF] : &kCommon[entry & 0xFF];
    int n = cdb_length(code);
    for (int i = 0; i < n; ++i) {
        // Any reserved bit that is set refuses the command before the handler runs. INQUIRY with
        // 0x06 in byte 1 leaves 0x06 after the mask, so the sense data point to byte 1, bit 2.
        int bad = c->cdb[i] & row->masks[i];
        if (bad != 0) {
            int bit = 7;
            while (!(bad & (1 << bit)))
                --bit;
            return kd::rvd::illegal(c, 0x24, 0, i, bit, err);
        }
    }
    if (row->flags & kd::rvd::kResetSense) kd::rvd::reset_sense(c);
    uint32_t length = 0;
    for (int i = 0; i < row->length_width; ++i)
        length = length << 8 | c->cdb[row->length_at + i];
    // Extends the sign of a count shorter than four bytes. The three bytes FF FF FE have bit 23
    // set, so the upper byte is filled and the length becomes -2. Four bytes already fill the 32
    // bits.
    if ((row->flags & kd::rvd::kSigned) && row->length_width > 0 && row->length_width < 4) {
        uint32_t sign = 1u << (row->length_width * 8 - 1);
        if (length & sign) length |= ~((sign << 1) - 1);
    }
    c->length = int32_t(length);
    c->buf = static_cast<unsigned char *>(buf);
    // A null buffer gets length 0 whatever count says, so reply copies nothing.
    c->buf_len = buf != nullptr ? count : 0;
    c->row = row;
    return c->exec(c, err);
}

int rvd__wst_set_mode(int handle, int, int flags, int *err)
{
    *err = 0;
    Context *c = slot(handle, err);
    if (c == nullptr) return 0;
    c->trace = flags & 0xF;
    if (c->trace == 0) {
        if (c->trace_file != nullptr) std::fclose(c->trace_file);
        c->trace_file = nullptr;
        return 1;
    }
    // With the file already open, only the switches change and later lines go to the same file.
    if (c->trace_file != nullptr) return 1;
    char tmp[CS_PATH_MAX] = {};
    int terr = 0;
    if (!cvcf__local_tmp_dir(tmp, sizeof tmp, &terr)) tmp[0] = '\0';
    const char *last = std::strrchr(c->raw, '/');
    last = last != nullptr ? last + 1 : c->raw;
    char path[2048];
    int n = std::snprintf(path, sizeof path, "%s/%s.db", tmp, last);
    // The limit is well below the size of path, so a name that passes has not been cut by
    // snprintf.
    if (n < 0 || n > 1023) return fail(err, RVD_ERR_PATH_TOO_LONG);
    c->trace_file = std::fopen(path, "a");
    // Without buffering, the lines written so far are in the file even if the process dies. If the
    // file cannot be opened, the call still succeeds and rvd__wt writes nothing.
    if (c->trace_file != nullptr) std::setvbuf(c->trace_file, nullptr, _IONBF, 0);
    return 1;
}

// Answers 0 both for a device that is not virtual and for a name that cannot be resolved. The
// resolve error stays in a local variable, so err remains 0.
int rvd__wst_test(const char *name, int *err)
{
    *err = 0;
    qde_device *d = nullptr;
    int e = 0;
    if (!resolve(name, &d, &e)) return 0;
    int virt = (d->flags & RVD_FLAG_VIRTUAL) ? 1 : 0;
    qob__free(&d->header);
    return virt;
}
