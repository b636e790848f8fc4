/* The media-changer handler's module: per-thread context, the handle table,
 * open (element layout and operation masks), close and the small requests
 * on a handle. */
#include "core/devices/changer_handler.h"
#include "core/devices/internal/changer_handler_internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/config/configuration.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/object_repository.h"
#include "core/objects/object_store.h"
#include "platform/internal/module_init.h"
#include "platform/memory/memory.h"

namespace
{

using kd::th::Handle;
using kd::th::State;
using ThModule = kd::Module<State, TLS_CONSUMER_TH, TH_VERSION>;

// Opens SCSI media changers and keeps them in a per-thread table, where a handle is simply an
// index. th__open puts the new Handle in the lowest free slot, then open_steps opens the device,
// finds its robot entry, reads the element layout and masks and picks the status mode; on failure
// th__open undoes it all. The other requests mostly look the number up through handle(), work from
// the stored Handle or call the device layer, and report a failure as a code in *err. th__init
// must have run on the thread, since without its State no handle can be opened or found.
const er_table_row kThErrors[] = {TH_ERRORS(ER_TABLE_ROW){0, nullptr}};

const char kHandleTag[] = "thopen";
const char kCloseTag[] = "THCLOSE";

// Indexed by element type, so the order must match TH_TRANSPORT (0) to TH_DATA_TRANSFER (3).
const char *const kTypeNames[4] = {"medium transport", "storage", "import export", "data transfer"};

// The constant 0 lets a request set its code and return failure in one statement. Functions whose
// failure value is -1 override it with a comma expression.
int fail(int *err, int code)
{
    *err = code;
    return 0;
}

// Does not close the device; callers do that first. The slot is cleared while t is still alive
// because its index comes from t->number, and the destructor is called by hand because th__open
// builds the Handle with placement new in mm__calloc memory.
void free_handle(State &s, Handle *t)
{
    mm__free(kCloseTag, t->status);
    s.handles[t->number] = nullptr;
    t->~Handle();
    mm__free(kCloseTag, t);
}

// The element layout from page 0x1D, read with default and current values;
// differences are traced once per thread.
int read_geometry(Handle *t, int *err)
{
    using kd::th::be16;
    // The fake numbers come in pairs, first address then count, per element type: "x 0 1 16 40 8 2
    // 500 4" gives storage first 16, count 40, and data transfer first 500, count 4. No command is
    // sent for the layout.
    if (t->flags & kd::th::kFake) {
        for (int i = 0; i < 4; ++i) {
            t->first[i] = uint32_t(t->fake[2 * i]);
            t->count[i] = uint32_t(t->fake[2 * i + 1]);
        }
    } else {
        unsigned char pages[2][24] = {};
        int codes[2] = {};
        for (int i = 0; i < 2; ++i) {
            // MODE SENSE(6) for page 0x1D with block descriptors disabled, so the page starts
            // right after the 4-byte header. Pass 0 asks for default values (0x80), pass 1 for
            // current ones; 24 bytes are the header plus the 20-byte page.
            unsigned char cdb[12] = {0x1A, 0x08, uint8_t((i == 0 ? 0x80 : 0) | 0x1D), 0, 24};
            codes[i] = kd::th::do_scsi(t, cdb, WST_RAW_IN, pages[i], 24);
        }
        // Only the current values are required. If the default read fails, the comparison below is
        // skipped and the open goes on.
        if (codes[1] != 0) return fail(err, codes[1]);
        const unsigned char *p = pages[1] + 4;
        // A page that does not say what it is has no layout in it.
        if ((p[0] & 0x3F) != 0x1D) return fail(err, TH_ERR_NO_GEOMETRY);
        // Each type takes 4 big-endian bytes after the 2-byte page header: storage (i = 1) has its
        // first address at p + 6 and its count at p + 8.
        for (int i = 0; i < 4; ++i) {
            t->first[i] = be16(p + 2 + 4 * i);
            t->count[i] = be16(p + 4 + 4 * i);
        }
        State *s = kd::th::state();
        if (codes[0] == 0 && !s->geometry_warned) {
            const unsigned char *d = pages[0] + 4;
            bool warned = false;
            for (int i = 0; i < 4; ++i) {
                if (be16(d + 2 + 4 * i) != t->first[i]) {
                    kd::th::trace(
                        t,
                        "warning: first %s element addr default (%d) differs from current (%d)\n",
                        kTypeNames[i], int(be16(d + 2 + 4 * i)), int(t->first[i]));
                    warned = true;
                }
                if (be16(d + 4 + 4 * i) != t->count[i]) {
                    kd::th::trace(
                        t,
                        "warning: number of %s elements default (%d) differs from current (%d)\n",
                        kTypeNames[i], int(be16(d + 4 + 4 * i)), int(t->count[i]));
                    warned = true;
                }
            }
            // Stays false when nothing differed, so a later open on this thread still compares.
            // Once true, it silences the comparison for every further changer on the thread.
            s->geometry_warned = warned;
        }
    }
    // Counts that particular robot types override, whatever the page or the fake geometry said.
    // First addresses are left alone.
    switch (t->robot_type) {
    case 8:
        t->count[TH_DATA_TRANSFER] = 4;
        break;
    case 12:
    case 33:
        t->count[TH_TRANSPORT] = 1;
        break;
    case 25:
        if (t->count[TH_IMPORT_EXPORT] == 3)
            t->count[TH_IMPORT_EXPORT] = 1;
        else if (t->count[TH_IMPORT_EXPORT] == 5)
            t->count[TH_IMPORT_EXPORT] = 2;
        break;
    default:
        break;
    }
    return 1;
}

// FAKEGEOMETRY: a name and eight non-negative numbers, nothing else.
int fake_geometry(Handle *t, const char *text, int *err)
{
    char name[128];
    int n = 0;
    int *f = t->fake;
    // The blank before %n swallows trailing white space, so text[n] is the terminator only if
    // nothing follows the eighth number. %n is not counted in the result, hence 9 for the name and
    // eight numbers.
    if (std::sscanf(text, "%127s %d %d %d %d %d %d %d %d %n", name, &f[0], &f[1], &f[2], &f[3],
                    &f[4], &f[5], &f[6], &f[7], &n) != 9 ||
        text[n] != '\0')
        return fail(err, TH_ERR_NO_GEOMETRY);
    for (int i = 0; i < 8; ++i)
        if (f[i] < 0) return fail(err, TH_ERR_NO_GEOMETRY);
    kd::th::trace(t, "open: fake dtype, geometry: %s\n", text);
    t->flags |= kd::th::kFake;
    return 1;
}

// Runs the whole open on a Handle already in the table. Returns 1, or 0 with *err set; it releases
// nothing itself, as th__open looks at the flags and dev to decide what to close.
int open_steps(th_open_request *req, Handle *t, int *err)
{
    using namespace kd::th;
    // A caller's device handle is marked so that neither a failed open nor a later close closes
    // it.
    if (req->flags & TH_OPEN_CALLER_HANDLE) {
        t->dev = req->dev_handle;
        t->flags |= kCallerHandle;
    } else {
        t->zan_flag = (req->flags & TH_OPEN_LIBRARY_SERVER) != 0;
        if (!t->zan_flag) {
            int e = 0;
            t->dev = wst__open(&req->uuid, req->name, 02 /* O_RDWR */, &e);
            if (t->dev < 0) return fail(err, e);
        }
    }
    t->flags |= kOpen;
    if (req->flags & TH_OPEN_LIBRARY_SERVER) return fail(err, TH_ERR_ZANTU_VERSION);
    int e = 0;
    if (!wst__info(t->dev, WST_INFO_SIZE, t->info, &e)) return fail(err, e);
    if (t->info[WST_INFO_FLAGS1] & WST_F1_TRACE_CALLS) t->flags |= kTrace;
    if (t->info[WST_INFO_FLAGS1] & WST_F1_TRACE_ERRORS) t->flags |= kReport;
    // The request can only add to what the device information already turned on, and the device
    // layer is told only when something was added. TH_OPEN_TRACE and TH_OPEN_REPORT_ERRORS are
    // bits 0 and 1, hence the mask 3.
    bool more_trace = (req->flags & TH_OPEN_TRACE) && !(t->flags & kTrace);
    bool more_report = (req->flags & TH_OPEN_REPORT_ERRORS) && !(t->flags & kReport);
    if (more_trace) t->flags |= kTrace;
    if (more_report) t->flags |= kReport;
    if (more_trace || more_report) wst__set_mode(t->dev, WST_MODE_DEBUG, req->flags & 3, &e);
    if (const char *fake = std::getenv("FAKEGEOMETRY"); fake != nullptr)
        if (!fake_geometry(t, fake, err)) return 0;

    char devname[129];
    std::memcpy(devname, t->info + WST_INFO_DEVNAME, 128);
    // The 128-byte field may be full with no terminator of its own, so one is added before the
    // string calls.
    devname[128] = '\0';
    char vendor[129] = {}, product[129] = {}, revision[129] = {};
    // The name reads "vendor,product,revision": "V,P,R" gives V, P and R, and "V,P" leaves the
    // revision empty. Without a comma the whole name serves as both vendor and product.
    if (char *c1 = std::strchr(devname, ','); c1 == nullptr) {
        std::snprintf(vendor, sizeof vendor, "%s", devname);
        std::snprintf(product, sizeof product, "%s", devname);
    } else {
        *c1 = '\0';
        std::snprintf(vendor, sizeof vendor, "%s", devname);
        char *c2 = std::strchr(c1 + 1, ',');
        // The second comma must be cut before product is copied, or the product would carry the
        // revision with it.
        if (c2 != nullptr) {
            *c2 = '\0';
            std::snprintf(revision, sizeof revision, "%s", c2 + 1);
        }
        std::snprintf(product, sizeof product, "%s", c1 + 1);
    }
    trace(t, "open: to wst__find: vendid='%s\", prodid=\"%s\"\n", vendor, product);
    if (!wst__find(t->dev, WST_TABLE_ROBOTS, vendor, product, &t->entry, &e)) return fail(err, e);
    t->robot_type = t->entry->field[0];
    // Shortened to the 8, 16 and 4 characters that th__get_id hands out; the lookup above used the
    // full strings.
    std::snprintf(t->vendor, sizeof t->vendor, "%.8s", vendor);
    std::snprintf(t->product, sizeof t->product, "%.16s", product);
    std::snprintf(t->revision, sizeof t->revision, "%.4s", revision);
    // A wanted type of 0 accepts any changer. The type found is written back only after this
    // check, so a mismatch leaves the request as it was.
    if (req->robot_type != 0 && req->robot_type != t->robot_type)
        return fail(err, TH_ERR_TYPE_MISMATCH);
    req->robot_type = t->robot_type;

    // Type 25 gets this command before its geometry is read, and a failure here fails the open.
    if (t->robot_type == 25) {
        const unsigned char load[12] = {0x1B, 0, 0, 0, 1};
        if (int c = do_scsi(t, load, WST_RAW_NONE, nullptr, 0); c != 0) return fail(err, c);
    }
    if (field(t, 1) != 0) t->flags |= kRows;
    if (!read_geometry(t, err)) return 0;
    // A unit attention (a reset, a door opened) is the changer's news, not
    // a failed open: the capability masks are then read at their first use,
    // where the caller can ask again.
    if (int c = read_masks(t); c != 0 && c != TH_ERR_ATTENTION) return fail(err, c);

    // The open flags win over the robot entry, and TH_OPEN_MODE4 over TH_OPEN_MODE3. Only field 9
    // equal to 2 asks the device: INQUIRY byte 55 bit 0 gives mode 2, and a clear bit or a failed
    // command gives mode 1 without failing the open.
    if (req->flags & TH_OPEN_MODE4)
        t->mode = 4;
    else if (req->flags & TH_OPEN_MODE3)
        t->mode = 3;
    else if (field(t, 9) == 2) {
        unsigned char inq[56] = {};
        const unsigned char cdb[12] = {0x12, 0, 0, 0, 56};
        int c = do_scsi(t, cdb, WST_RAW_IN, inq, 56);
        t->mode = c == 0 && (inq[55] & 0x01) ? 2 : 1;
    } else if (field(t, 9) == 1 || field(t, 9) == 3) {
        t->mode = 2;
    } else {
        t->mode = 1;
    }
    t->panel = field(t, 5) != 0;
    t->panel_lines = field(t, 7);
    t->panel_chars = field(t, 8);
    // Bits 0 and 1 hold fields 11 and 12, the mode sits above them: both fields set with mode 2
    // gives 0x0B. th__upd_bcr_state rebuilds the mode part and relies on this layout.
    t->panel_flags = (field(t, 11) ? 0x01 : 0) | (field(t, 12) ? 0x02 : 0) | (t->mode << 2);
    t->flags |= kComplete;
    if (field(t, 20) != 0) {
        th_element_status es{};
        int code = 0;
        // Takes the handle by number, which works because th__open stored it in the table before
        // calling open_steps. Status and codes are dropped, so a failure does not affect the open.
        th__sense_element(t->number, TH_DATA_TRANSFER, 1, &es, &code, &e);
    }
    return 1;
}

} // namespace

namespace kd::th
{

State *state()
{
    return ThModule::state();
}

// The common entry check of the requests: clears *err, then returns the Handle or null with the
// reason set. A Handle with zan_flag is refused while its zan is 0.
Handle *handle(int h, int *err)
{
    *err = 0;
    State *s = state();
    if (h < 0 || h >= TH_MAX_HANDLES || s == nullptr) {
        *err = TH_ERR_BAD_DEVICE_HANDLE;
        return nullptr;
    }
    Handle *t = s->handles[h];
    if (t == nullptr) {
        *err = TH_ERR_DEVICE_NOT_OPEN;
        return nullptr;
    }
    if (t->zan_flag && t->zan == 0) {
        *err = TH_ERR_ZANTU_NOT_OPEN;
        return nullptr;
    }
    return t;
}

// Without a robot entry every field reads as 0, so callers need no null check. The index n is not
// checked.
int field(const Handle *t, int n)
{
    return t->entry != nullptr ? t->entry->field[n] : 0;
}

// A null t prints unconditionally, as handle -1; otherwise tracing or error reporting must be on.
// Text beyond 2048 characters is cut.
void trace(const Handle *t, const char *format, ...)
{
    if (t != nullptr && !(t->flags & (kTrace | kReport))) return;
    char text[2049];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    wst__wt(-1, "th%d: %s", t != nullptr ? t->number : -1, text);
}

// Passes ok through unchanged, so a request can end with "return finish(...)". Only a failure on a
// handle with kReport is reported, followed by the device's log entry if there is one. The log
// calls use their own e, which keeps the caller's *err intact.
int finish(Handle *t, const char *name, int ok, int *err)
{
    if (ok || t == nullptr || !(t->flags & kReport)) return ok;
    char text[256];
    trace(t, "%s returned %s\n", name, er__text(*err, text, sizeof text));
    if (t->robot_type != kNoScsi && t->dev >= 0) {
        unsigned char entry[WST_LOG_ENTRY_MAX];
        int length = 0, e = 0;
        if (wst__dump_log(t->dev, WST_DUMP_NO_SEND, entry, sizeof entry, &length, &e) &&
            length > 0) {
            int done = 0;
            wst__format_log(-1, entry, length, 1, &done, 0, t->entry, &e);
        }
    }
    return ok;
}

} // namespace kd::th

using namespace kd::th;

int th__init(void)
{
    return ThModule::init([](State &) {
        er__init();
        mm__init();
        er__register("th", "SCSI library", kThErrors);
        qob__init();
        qor__init();
        cvcf__init();
        cvd__init();
        wst__init();
    });
}

void th__term(void)
{
    // Open handles go first, since closing them needs the device layer and freeing them the memory
    // module. The modules then end in the reverse of the order in th__init.
    ThModule::term([](State &s) {
        for (Handle *t : s.handles) {
            if (t == nullptr) continue;
            int e = 0;
            if (!(t->flags & kCallerHandle) && t->dev >= 0) wst__close(t->dev, &e);
            free_handle(s, t);
        }
        mm__free(kCloseTag, s.panel);
        s.panel = nullptr;
        wst__term();
        cvd__term();
        cvcf__term();
        qor__term();
        qob__term();
        mm__term();
        er__term();
    });
}

int th__open(th_open_request *req, int *out1, int *out2, int *out3, int zan_handle, int *err)
{
    *err = 0;
    *out1 = 1;
    *out2 = *out3 = 0;
    State *s = state();
    // Failure is -1 here because 0 is a valid handle; the comma sets *err and discards fail's 0.
    if (s == nullptr) return fail(err, TH_ERR_BAD_DEVICE_HANDLE), -1;
    int n = 0;
    while (n < TH_MAX_HANDLES && s->handles[n] != nullptr)
        ++n;
    if (n == TH_MAX_HANDLES) return fail(err, TH_ERR_MAX_OPEN), -1;
    void *mem = mm__calloc(kHandleTag, 1, sizeof(Handle));
    if (mem == nullptr) return fail(err, TH_ERR_NO_MEMORY), -1;
    Handle *t = new (mem) Handle;
    t->number = n;
    t->zan = zan_handle;
    s->handles[n] = t;
    if (open_steps(req, t, err)) return n;
    trace(t, "open: failed with 0x%x\n", *err);
    int e = 0;
    // Closes only a device that open_steps opened itself: not the caller's, not one with zan_flag,
    // and not when wst__open failed and left dev negative.
    if (!(t->flags & kCallerHandle) && !t->zan_flag && t->dev >= 0) wst__close(t->dev, &e);
    free_handle(*s, t);
    return -1;
}

int th__close(int h, int *err)
{
    Handle *t = handle(h, err);
    if (t == nullptr) return 0;
    trace(t, "close: h=0x%x\n", h);
    int e = 0;
    if (!(t->flags & kCallerHandle) && !t->zan_flag && t->dev >= 0) wst__close(t->dev, &e);
    free_handle(*state(), t);
    return 1;
}

// Searches the table itself, because handle() would refuse a zan_flag Handle whose zan is still 0.
// The previous value may be 0 as well, so only *err tells a failure apart.
int th__set_zanhandle(int h, int zan, int *err)
{
    *err = 0;
    State *s = state();
    if (h < 0 || h >= TH_MAX_HANDLES || s == nullptr) return fail(err, TH_ERR_BAD_DEVICE_HANDLE);
    Handle *t = s->handles[h];
    if (t == nullptr) return fail(err, TH_ERR_DEVICE_NOT_OPEN);
    int old = t->zan;
    t->zan = zan;
    return old;
}

int th__geometry(int h, th_geometry *g, int *err)
{
    Handle *t = handle(h, err);
    if (t == nullptr) return 0;
    std::memset(g, 0, sizeof *g);
    for (int i = 0; i < 4; ++i) {
        g->first[i][0] = t->first[i];
        g->first[i][1] = t->count[i];
    }
    // Field 3 replaces the count only here; first[TH_STORAGE][1] keeps the count from the layout.
    g->storage_count = uint16_t(field(t, 3) != 0 ? field(t, 3) : int(t->count[TH_STORAGE]));
    g->field5 = uint16_t(field(t, 5));
    g->field6 = uint16_t(field(t, 6));
    g->field7 = uint16_t(field(t, 7));
    g->field8 = uint16_t(field(t, 8));
    // Example: field 11 set, mode 2 and rows naming give 0x01 | 0x08 | 0x20 = 0x29. The mask 7
    // keeps the mode inside bits 2 to 4.
    g->flags = uint8_t((field(t, 11) ? 0x01 : 0) | (field(t, 12) ? 0x02 : 0) |
                       ((t->mode & 7) << 2) | ((t->flags & kRows) ? 0x20 : 0) |
                       (t->robot_type == 8 ? 0x40 : 0) | (field(t, 13) ? 0x80 : 0));
    // The one-target switch rides in the free bit 0x02, where the geometry
    // displays read it.
    g->flags2 = uint8_t((field(t, 14) ? 0x01 : 0) | (field(t, 15) ? 0x02 : 0) |
                        (field(t, 23) ? 0x04 : 0) | (field(t, 27) ? 0x08 : 0));
    g->slots_per_row = uint16_t(field(t, 2));
    return 1;
}

int th__element_counts(int h, int *m, int *st, int *i, int *d, int *err)
{
    Handle *t = handle(h, err);
    if (t == nullptr) return 0;
    *m = int(t->count[0]);
    *st = int(t->count[1]);
    *i = int(t->count[2]);
    *d = int(t->count[3]);
    trace(t, "element_counts: h=0x%x, counts=m%d/s%d/i%d/d%d\n", h, *m, *st, *i, *d);
    return 1;
}

int th__get_entry(int h, const wst_entry **entry, int *err)
{
    *entry = nullptr;
    Handle *t = handle(h, err);
    if (t == nullptr) return 0;
    *entry = t->entry;
    return 1;
}

int th__get_id(int h, char *id, int *err)
{
    Handle *t = handle(h, err);
    if (t == nullptr) return 0;
    // The parts sit at offsets 0, 9 and 26, each with its terminator: 9 + 17 + 5 = 31 bytes.
    std::memset(id, 0, 31);
    std::memcpy(id, t->vendor, 9);
    std::memcpy(id + 9, t->product, 17);
    std::memcpy(id + 26, t->revision, 5);
    return 1;
}

int th__set_mode(int h, int mode, int arg, int *err)
{
    Handle *t = handle(h, err);
    if (t == nullptr) return 0;
    switch (mode) {
    case TH_MODE_DEBUG: {
        // Trace hides report: with both on the answer is 1. A 0 can mean that nothing was on or
        // that the handle was bad, so callers must look at *err.
        int was = (t->flags & kTrace) ? 1 : (t->flags & kReport) ? 2 : 0;
        // Both bits are replaced, so arg 0 turns off tracing and reporting alike.
        t->flags =
            (t->flags & ~(kTrace | kReport)) | ((arg & 1) ? kTrace : 0) | ((arg & 2) ? kReport : 0);
        int e = 0;
        if (t->dev >= 0) wst__set_mode(t->dev, WST_MODE_DEBUG, arg, &e);
        return was;
    }
    case TH_MODE_VALUE:
        t->value = arg;
        return 1;
    case TH_MODE_DEVICE_HANDLE:
        return t->dev;
    case 3:
    case 4:
        return 1;
    default:
        return fail(err, TH_ERR_UNRECOGNIZED_MODE_PARAMETER);
    }
}

int th__reset(int h, int *err)
{
    Handle *t = handle(h, err);
    if (t == nullptr) return 0;
    // There is no device to send a reset to for this type, so it is refused before wst__exec.
    if (t->robot_type == kNoScsi)
        return finish(t, "reset", fail(err, TH_ERR_UNSUPPORTED_INTERFACE), err);
    wst_status st{};
    wst__exec(t->dev, WST_OP_RESET, nullptr, 0, 0, &st);
    if (st.code != 0) return finish(t, "reset", fail(err, gcode(t, st.code)), err);
    return 1;
}

int th__wait(int h, int timeout, int poll, int *err)
{
    Handle *t = handle(h, err);
    if (t == nullptr) return 0;
    wst_status st{};
    if (!wst__wait(t->dev, WST_WAIT_READY, timeout, poll, &st) && st.code != 0)
        return finish(t, "wait", fail(err, gcode(t, st.code)), err);
    return st.code == 0 ? 1 : finish(t, "wait", fail(err, gcode(t, st.code)), err);
}

int th__dump_log(int h, int sw, void *buf, int size, int *length, int *err)
{
    Handle *t = handle(h, err);
    if (t == nullptr) return 0;
    *length = 0;
    // Counts as success with *length 0, as there is no log to fetch.
    if (t->robot_type == kNoScsi) return 1;
    return wst__dump_log(t->dev, sw, buf, size, length, err);
}

int th__format_log(int fd_in, const void *buf, int size, int fd_out, int *done, int64_t earliest,
                   const wst_entry *entry, int *err)
{
    // Needs no handle: the caller supplies the robot entry, for example the one from
    // th__get_entry.
    return wst__format_log(fd_in, buf, size, fd_out, done, earliest, entry, err);
}

int th__upd_bcr_state(int h, int on, int *err)
{
    Handle *t = handle(h, err);
    if (t == nullptr) return 0;
    // Turning off changes mode 2 only; modes 1, 3 and 4 stay as they are.
    if (on)
        t->mode = 2;
    else if (t->mode == 2)
        t->mode = 3;
    // Keeps the two field bits and replaces the mode: 0x0B with mode 2 turned off becomes 0x03 |
    // 0x0C = 0x0F.
    t->panel_flags = (t->panel_flags & 0x03) | (t->mode << 2);
    return 1;
}

int th__export_cap(int, int *err)
{
    return fail(err, TH_ERR_NOT_SUPPORTED);
}
int th__cap_geometry(int, int *err)
{
    return fail(err, TH_ERR_NOT_SUPPORTED);
}
int th__set_scratch_id(int h, int *err)
{
    return th__cap_geometry(h, err);
}
