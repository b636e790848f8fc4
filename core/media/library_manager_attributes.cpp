/* Drive attributes, modes, use lists, virtual-library volume attributes
 * and drive usage, each one request of a session. */
#include "core/media/internal/library_manager_internal.h"

#include "core/devices/devices.h"

#include <cstdio>
#include <cstring>

namespace kd::lm
{

namespace
{

// Attribute codes kept in the drive db.
bool drive_attr(int code)
{
    // Decides whether lm__inq_attr must resolve the session's drive first. Codes outside this
    // range are answered from the library alone or end in the default case, so a new case that
    // reads d needs its code inside the range.
    return code >= LM_ATTR_USE && code <= 17;
}

constexpr uint64_t kMaxUsageSeconds = 2000000000;
constexpr int kSendDiagnostic = 29;
constexpr int kSelfTest = 4;

} // namespace

} // namespace kd::lm

// Looks up the attribute's descriptor row, then the library, then the drive where one is needed,
// and copies the value out. The name and type are already set when a too small buffer or an
// unhandled code makes the call fail, so callers must go by the return value.
int lm__inq_attr(lm_session *session, int code, int, const char **name, void *value, int size,
                 int *type, int *err)
{
    using namespace kd::lm;
    *err = 0;
    const cvcf_dev_attr *row = cvcf__inq_attr(nullptr, code, CVCF_DA_QUERY_CURRENT);
    if (row == nullptr) return fail(err, LM_ERR_BAD_ATTR_NAME);
    lm_handle *lib = library();
    if (lib == nullptr) return fail(err, LM_ERR_NO_LIBRARY);
    lm_handle *d = nullptr;
    if (drive_attr(code) && (d = get_drive(session, err)) == nullptr) return 0;
    *name = row->name;
    *type = int(row->type);
    auto put_int = [&](int32_t v) {
        if (size < int(sizeof v)) return fail(err, LM_ERR_VALUE_TOO_LARGE);
        std::memcpy(value, &v, sizeof v);
        return 1;
    };
    // The buffer must also hold the terminator: "[none]" has 6 characters and needs a size of at
    // least 7.
    auto put_text = [&](const std::string &t) {
        if (size <= int(t.size())) return fail(err, LM_ERR_VALUE_TOO_LARGE);
        std::memcpy(value, t.c_str(), t.size() + 1);
        return 1;
    };
    switch (code) {
    case LM_ATTR_DBHANDLER:
        return put_int(lib->debug);
    case LM_ATTR_BARCODES_REQUIRED:
        return put_int(lib->barcodes_required);
    case LM_ATTR_USE:
        return put_text(ul_to_text(d->uselist));
    case LM_ATTR_CURRENT_TAPE: {
        // A slot is reported only when the drive is known to be loaded and the tape's home slot is
        // known. An unchecked drive, an empty one and an unknown slot all read as "[none]".
        if (!(d->loaded_known && d->loaded) || d->current_se == LM_SE_UNKNOWN)
            return put_text("[none]");
        char slot[48];
        encode_se_ref(d->current_se, slot, sizeof slot);
        return put_text(slot);
    }
    case LM_ATTR_TAPE_LOADED_NOW:
        return put_int(d->loaded);
    case LM_ATTR_DRIVE_USAGE: {
        lm_usage u{int32_t(d->time_used), 1};
        if (size < int(sizeof u)) return fail(err, LM_ERR_VALUE_TOO_LARGE);
        std::memcpy(value, &u, sizeof u);
        return 1;
    }
    case LM_ATTR_CLEANING_REQUIRED:
        return put_int(d->cleaning_required);
    case LM_ATTR_DEBUG:
        return put_int(d->debug);
    default:
        return fail(err, LM_ERR_BAD_ATTR_NAME);
    }
}

// Checks and decodes the value by its type first, then assigns it by attribute code. The change is
// made in memory and the drive marked dirty; a refused value leaves the drive's attributes as they
// were.
int lm__set_attr(lm_session *session, int code, int type, const void *value, int kind, int *err)
{
    using namespace kd::lm;
    *err = 0;
    if (library() == nullptr) return fail(err, LM_ERR_NO_LIBRARY);
    lm_handle *d = nullptr;
    // LM_ATTR_DBHANDLER gets past without a drive, but no case below accepts it, so it ends in the
    // default. That is why d can be used unchecked in the cases and at the dirty mark.
    if (code != LM_ATTR_DBHANDLER && (d = get_drive(session, err)) == nullptr) return 0;
    int32_t flag = 0;
    if (type == CVCF_PT_BOOL || type == CVCF_PT_INT) std::memcpy(&flag, value, sizeof flag);
    uint32_t slot = 0;
    if (type == LM_VT_ELEMENT) {
        int t = 0;
        const char *text = static_cast<const char *>(value);
        if (kind != LM_REF_NORMAL || text == nullptr || !simple_decode_element(text, &t, &slot) ||
            t != LM_SE)
            return fail(err, LM_ERR_SE_REQUIRED);
        // The call may replace the slot number, and it can refuse a slot that is not in the
        // drive's use list. The drive is therefore resolved before the element is decoded.
        if (!get_drive_se(d, slot, &slot, 0, err)) return 0;
    }
    switch (code) {
    case LM_ATTR_CURRENT_TAPE:
        if (type != LM_VT_ELEMENT) return fail(err, LM_ERR_SE_REQUIRED);
        d->current_se = slot;
        break;
    case LM_ATTR_TAPE_LOADED_NOW:
        d->loaded = flag != 0;
        // Setting the state by hand also makes it known; without this, readers that test
        // loaded_known would go on ignoring the new value.
        d->loaded_known = true;
        break;
    case LM_ATTR_DRIVE_USAGE: {
        const auto *u = static_cast<const lm_usage *>(value);
        uint32_t unit = unit_seconds(uint32_t(u->unit));
        if (unit == 0) return fail(err, LM_ERR_BAD_ATTR_VALUE);
        // The product is taken in 64 bits so that it cannot wrap before the comparison. With a
        // unit of 3600 seconds, a count of 500000 gives 1800000000 and passes, while 600000 gives
        // 2160000000 and is refused. What passes fits the 32-bit time_used.
        if (u->count < 0 || uint64_t(u->count) * unit > kMaxUsageSeconds)
            return fail(err, LM_ERR_VALUE_TOO_LARGE);
        d->time_used = uint32_t(u->count) * unit;
        break;
    }
    case LM_ATTR_CLEANING_REQUIRED:
        d->cleaning_required = flag != 0;
        break;
    default:
        return fail(err, LM_ERR_BAD_ATTR_NAME);
    }
    d->dirty = true;
    return 1;
}

// Passes the mode on to devices that are already open. A closed device is not opened for it, and
// an error from the device layer stays in e and does not change the result.
int lm__set_mode(lm_session *session, int mode, int value, int *err)
{
    using namespace kd::lm;
    *err = 0;
    lm_handle *d = get_drive(session, err);
    if (d == nullptr) return 0;
    lm_handle *lib = library();
    int e = 0;
    switch (mode) {
    case LM_MODE_DEBUG:
        if (d->device_open) wst__set_mode(d->dev, WST_MODE_DEBUG, value, &e);
        return 1;
    case LM_MODE_DBHAND:
        if (lib == nullptr) return fail(err, LM_ERR_NO_LIBRARY);
        // The library keeps its own debug flag, so it is set even when the device is closed;
        // lm__inq_attr reports it for LM_ATTR_DBHANDLER.
        lib->debug = value != 0;
        if (lib->device_open) th__set_mode(lib->dev, TH_MODE_DEBUG, value, &e);
        return 1;
    case LM_MODE_HANDLE:
        return fail(err, LM_ERR_BAD_HANDLE);
    default:
        return fail(err, LM_ERR_BAD_MODE);
    }
}

// Builds the new list as a bit mask and installs it only if a loaded tape keeps its home slot. A
// null text stands for all slots: remove then leaves none, the other operations set every bit. An
// empty text with remove means the slot the drive's tape came from.
int lm__set_uselist(lm_session *session, int op, const char *text, int *err)
{
    using namespace kd::lm;
    *err = 0;
    lm_handle *lib = library();
    if (lib == nullptr) return fail(err, LM_ERR_NO_LIBRARY);
    lm_handle *d = get_drive(session, err);
    if (d == nullptr) return 0;
    // For such a library the request succeeds and changes nothing.
    if (lib->zantu) return 1;
    char slot_name[48];
    if (op == LM_UL_REMOVE && text != nullptr && *text == '\0') {
        if (d->current_se == LM_SE_UNKNOWN) return fail(err, LM_ERR_SE_REQUIRED);
        // Taking away the home slot of a tape still in the drive would leave it nowhere to go back
        // to.
        if (d->loaded_known && d->loaded) return fail(err, LM_ERR_WOULD_STRAND);
        encode_se_ref(d->current_se, slot_name, sizeof slot_name);
        text = slot_name;
    }
    std::vector<uint32_t> old = d->uselist;
    // The stored list may be shorter than the library now needs; padding with zero words keeps
    // old[i] within bounds in the loop below.
    old.resize(uselist_words(), 0);
    std::vector<uint32_t> given;
    if (text != nullptr) {
        if (!get_uselist_int(text, &given, err)) return 0;
    } else {
        given.assign(uselist_words(), op == LM_UL_REMOVE ? 0 : 0xffffffffu);
    }
    std::vector<uint32_t> next(uselist_words(), 0);
    for (size_t i = 0; i < next.size(); ++i) {
        // Per word, with old 0111 and given 0010, remove gives 0101, replace gives 0010, and
        // otherwise the two are joined to 0111.
        if (text == nullptr || op == LM_UL_REPLACE)
            next[i] = given[i];
        else if (op == LM_UL_REMOVE)
            next[i] = old[i] & ~given[i];
        else
            next[i] = old[i] | given[i];
    }
    // The new list must be in place before the check below, because get_drive_se judges the slot
    // by the drive's own list. If a loaded tape would be stranded, the old list is put back.
    d->uselist = next;
    if (d->current_se != LM_SE_UNKNOWN) {
        uint32_t s = 0;
        int e = 0;
        if (!get_drive_se(d, d->current_se, &s, 0, &e) && e == LM_ERR_SE_NOT_IN_USE_LIST) {
            if (d->loaded_known && d->loaded) {
                d->uselist = old;
                return fail(err, LM_ERR_WOULD_STRAND);
            }
            // With no tape known to be in the drive, a home slot outside the new list is simply
            // forgotten.
            d->current_se = LM_SE_UNKNOWN;
        }
    }
    d->dirty = true;
    return 1;
}

// Works on an element of a virtual library through a volume-tag command, or on the session's drive
// when element is null or "0". Each branch pairs its initialize with a terminate, and so collects
// its result in rc instead of returning early.
int lm__set_vol(lm_session *session, int op, uint32_t arg, const char *element, int *err)
{
    using namespace kd::lm;
    *err = 0;
    lm_handle *lib = library();
    if (lib == nullptr) return fail(err, LM_ERR_NO_LIBRARY);
    if (!lib->virtual_lib) return fail(err, LM_ERR_VIRTUAL_ONLY);
    if (op != 0 && op != 1) return fail(err, LM_ERR_BAD_ATTR_NAME);
    int action = op == 0 ? 2 : 3;
    if (element != nullptr && std::strcmp(element, "0") != 0) {
        if (!initialize(session, kInitLibrary, 0, err)) return 0;
        int rc = 1;
        int type = 0;
        uint32_t number = 0;
        const lm_element_state *e = nullptr;
        if (!simple_decode_element(element, &type, &number)) {
            rc = fail(err, LM_ERR_SE_REQUIRED);
        } else if ((e = get_element_state_p(type, number)) == nullptr) {
            rc = fail(err, TH_ERR_BAD_ELEMENT);
        } else if (!(e->flags & LM_ES_VALID) || (e->flags & LM_ES_VACANT)) {
            rc = fail(err, TH_ERR_DESTINATION_IS_EMPTY);
        } else if (!th__send_voltag(lib->dev, action, type, int(number), nullptr, arg, arg, err)) {
            rc = 0;
        } else if (op == 1 && arg != 0) {
            // Copies are needed because adjust_dbs writes its arguments into this same element's
            // volume_id and barcode fields.
            char vid[LM_ID_MAX + 1], bar[LM_ID_MAX + 1];
            copy_id(vid, e->volume_id);
            copy_id(bar, e->barcode);
            rc = adjust_dbs(type, number, vid, bar, e->u.oid, arg, err);
            lib->dirty = true;
        }
        // Terminate runs whatever happened before, but its error is reported only if nothing
        // failed earlier, so the first cause is kept.
        int e2 = 0;
        if (!terminate(session, &e2) && rc) rc = fail(err, e2);
        return rc;
    }
    if (op == 1) {
        wt(1, "    LMsvtl: must specify a specific SE\n");
        return fail(err, LM_ERR_SE_REQUIRED);
    }
    // The session's drive: a send-diagnostic command whose self-test bit
    // carries the value (the virtual drive takes it as write protection).
    if (!initialize(session, kInitDrive, 0, err)) return 0;
    lm_handle *d = session->drive;
    wst_status st{};
    // The command code goes in the top byte and the flag in the next: a nonzero arg gives
    // 0x1D040000, zero gives 0x1D000000.
    uint32_t b0 = uint32_t(kSendDiagnostic) << 24 | uint32_t(arg != 0 ? kSelfTest : 0) << 16;
    int rc = 1;
    if (wst_raw_cmd(d->dev, WST_RAW_NONE, b0, 0, 0, nullptr, 0, &st) != 0 || st.code != 0)
        rc = fail(err, st.code != 0 ? st.code : LM_ERR_BAD_COMMAND);
    int e2 = 0;
    if (!terminate(session, &e2) && rc) rc = fail(err, e2);
    return rc;
}

// Adds to the drive's usage and tells the caller when cleaning is due. The time is recorded even
// when this returns failure: with an interval of 360000, 359000 used and 1500 more, 360500 is
// stored and LM_ERR_NEEDS_CLEANING returned. That repeats on later calls until the usage is reset,
// as lm__clean does.
int lm__time_used(lm_session *session, uint32_t seconds, int *err)
{
    using namespace kd::lm;
    *err = 0;
    lm_handle *d = get_drive(session, err);
    if (d == nullptr) return 0;
    d->time_used += seconds;
    d->dirty = true;
    lm_handle *lib = library();
    // An interval of 0 means no limit. With auto_clean set, or no library, the usage is counted
    // without a signal from here.
    if (lib != nullptr && !lib->auto_clean && d->clean_interval != 0 &&
        d->time_used >= d->clean_interval)
        return fail(err, LM_ERR_NEEDS_CLEANING);
    return 1;
}
