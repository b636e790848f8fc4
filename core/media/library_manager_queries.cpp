// Queries that move no tape: element counts, the inventory, the library
// information block, where a volume is, drive borrowing and the port door.
#include "core/media/library_manager.h"
#include "core/media/internal/library_manager_internal.h"

#include "core/objects/object_store.h"
#include "platform/memory/memory.h"

#include <cstdio>
#include <cstring>

namespace
{

using namespace kd::lm;

// Answers questions about the library mostly from the handle and element states held in memory.
// lm__info and lm__ctl_door talk to the changer and therefore run between initialize and
// terminate, while the other queries use the library handle as they find it. Volume lookups go
// through find, and a volume found in a drive is then matched to its device object by an object
// store query on the library's uuid and the drive's dte.
constexpr const char *kInventoryTag = "LMII";
constexpr int kInfoVersion = 4;

// Copies text into a fixed field without its trailing blanks and NULs.
void copy_trimmed(char *field, size_t width, const char *text)
{
    // The length is bounded by width, so text may run on past the field. A value that fills the
    // whole field is left without a closing NUL: in a field of 8, "ABC" followed by blanks becomes
    // 3 characters and 5 NULs.
    size_t n = strnlen(text, width);
    while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\0'))
        --n;
    std::memset(field, 0, width);
    std::memcpy(field, text, n);
}

// The tape drive objects of the library, with a dte when dte > 0.
int drives_of(const lm_handle *lib, uint32_t dte, qob_object_list **list, int *err)
{
    char uuid[UU_STRING_SIZE];
    uu__to_string(&lib->uuid, uuid);
    char selection[128];
    if (dte > 0) {
        std::snprintf(selection, sizeof selection, "type tape in.mc %s in.dte %u", uuid, dte);
        if (trace_level() != 0)
            wt(1, "    LMfv: selection string for locating dte in %s: %s\n", uuid, selection);
    } else {
        std::snprintf(selection, sizeof selection, "type tape in.mc %s", uuid);
        if (trace_level() != 0)
            wt(1, "    LMfv: selection string for all drives in %s: %s\n", uuid, selection);
    }
    if (!qob__enum(QOB_TYPE_DEVICE, selection, 0, list, err)) return 0;
    if (trace_level() != 0)
        wt(1, "Drive enumeration succeeded; %d match(es) returned\n",
           *list != nullptr ? int((*list)->count) : 0);
    return 1;
}

// The one drive object of the library at dte.
int drive_at(const lm_handle *lib, uint32_t dte, uu_uuid *uuid, int *err)
{
    qob_object_list *list = nullptr;
    if (!drives_of(lib, dte, &list, err)) return 0;
    if (list == nullptr) return fail(err, LM_ERR_DRIVE_NOT_IN_HANDLER);
    // Exactly one object must match, since any other count would leave the choice of drive open.
    // The uuid is copied out before the list is freed.
    int ok = list->count == 1;
    if (ok) *uuid = list->entries[0].uuid;
    qob__free_object_list(list);
    return ok ? 1 : fail(err, LM_ERR_CONFLICTING_DTE);
}

// The type and number are cleared first, so a failed search leaves 0 in both.
int find(const char *text, int kind, int *type, uint32_t *number, int *err)
{
    *type = 0;
    *number = 0;
    if (library() == nullptr) return fail(err, LM_ERR_NO_LIBRARY);
    if (!find_vol(text, kind, nullptr, type, number)) return fail(err, LM_ERR_VOLUME_NOT_FOUND);
    return 1;
}

} // namespace

int lm__counts(const void *, lm_counts *counts, int *err)
{
    *err = 0;
    std::memset(counts, 0, sizeof *counts);
    const lm_handle *lib = library();
    if (lib == nullptr) return fail(err, LM_ERR_NO_LIBRARY);
    for (int t = 0; t < 4; ++t)
        counts->counts[t] = lib->counts[t];
    counts->row_size = uint8_t(lib->row_size);
    counts->exb120 = lib->exb120;
    counts->fake_mte = lib->fake_mte;
    counts->fake_iee = lib->fake_iee;
    return 1;
}

// Returns one array with the elements of all four types, one type after the other, in the order of
// the type constants. The array is newly allocated, and the caller owns it once it is stored in
// *states.
int lm__inq_inventory(lm_session *session, lm_element_state **states, int *count, lm_counts *counts,
                      int *err)
{
    *err = 0;
    *states = nullptr;
    *count = 0;
    const lm_handle *lib = library();
    if (lib == nullptr) return fail(err, LM_ERR_NO_LIBRARY);
    size_t n = 0;
    for (int t = 0; t < 4; ++t)
        n += lib->elems[t].size();
    auto *out = static_cast<lm_element_state *>(
        mm__calloc(kInventoryTag, int(n == 0 ? 1 : n), int(sizeof(lm_element_state))));
    if (out == nullptr) return fail(err, LM_ERR_NO_MEMORY);
    const lm_handle *drive = session != nullptr ? session->drive : nullptr;
    size_t at = 0;
    for (int t = 0; t < 4; ++t)
        for (size_t i = 0; i < lib->elems[t].size(); ++i, ++at) {
            // The row is a copy, so the use flag set below belongs to this session's answer and
            // does not reach the library's own state. Slots are numbered from 1 while the vector
            // starts at 0, hence i + 1.
            out[at] = lib->elems[t][i];
            if (t == LM_SE && drive != nullptr && se_usable(drive, uint32_t(i + 1)))
                out[at].flags |= LM_ES_USE;
        }
    *states = out;
    *count = int(n);
    return lm__counts(nullptr, counts, err);
}

// Fills the block from the changer's identity, the library handle and, if the session has one, its
// drive.
int lm__info(lm_session *session, lm_info_block *info, int *err)
{
    *err = 0;
    std::memset(info, 0, sizeof *info);
    if (!initialize(session, kInitLibrary, 0, err)) return 0;
    lm_handle *lib = library();
    int ok = 1;
    if (lib == nullptr) {
        ok = fail(err, LM_ERR_NO_LIBRARY);
    } else {
        info->version = kInfoVersion;
        info->kind = uint8_t(lib->kind);
        char id[31] = {};
        // A failed identity read makes the call fail, but the remaining fields are still filled in
        // from the handle.
        if (!th__get_id(lib->dev, id, err)) {
            ok = 0;
        } else {
            // The three texts sit at fixed offsets 0, 9 and 26 in one string, and each copy is
            // limited by the width of its own field.
            copy_trimmed(info->vendor, sizeof info->vendor, id);
            copy_trimmed(info->product, sizeof info->product, id + 9);
            copy_trimmed(info->revision, sizeof info->revision, id + 26);
        }
        // The block has its own order of element types, so the counts are assigned by name and not
        // copied in a loop.
        info->counts[0] = lib->counts[LM_MTE];
        info->counts[1] = lib->counts[LM_SE];
        info->counts[2] = lib->counts[LM_IEE];
        info->counts[3] = lib->counts[LM_DTE];
        info->row_size = uint16_t(lib->row_size);
        // Takes bits 2 to 4 of the flags: 0x14 shifted right by 2 is 5, and the mask keeps 5.
        info->barcode_state = uint8_t((lib->geo.flags >> 2) & 0x7);
        info->display = display_lines(lib) > 0;
        info->zantu = lib->zantu;
        info->exb120 = lib->exb120;
        info->names_2d = (lib->geo.flags & 0x20) != 0;
        std::memcpy(info->ops, lib->ops, sizeof info->ops);
        std::memcpy(info->moves, lib->moves, sizeof info->moves);
        const lm_handle *d = session != nullptr ? session->drive : nullptr;
        if (d != nullptr) {
            info->current_se = d->current_se;
            info->dte = d->dte;
            // A drive whose state is not known is reported as not loaded.
            info->loaded = d->loaded_known && d->loaded;
            info->debug = d->debug;
            info->qfreq_set = d->qfreq_set;
            info->qfreq = d->qfreq;
            std::string use = ul_to_text(d->uselist);
            std::snprintf(info->use_list, sizeof info->use_list, "%s", use.c_str());
        }
    }
    int e = 0;
    // terminate runs after success and failure alike once initialize has worked. Its error is
    // returned only if nothing failed earlier, so the first error is the one the caller sees.
    if (!terminate(session, &e) && ok) return fail(err, e);
    return ok;
}

int lm__drive_info(lm_session *session, unsigned char out[4], int *err)
{
    *err = 0;
    std::memset(out, 0, 4);
    lm_handle *d = get_drive(session, err);
    if (d == nullptr) return 0;
    out[0] = d->debug;
    return 1;
}

// The drive stays nil unless the volume is in a drive. If that drive's object cannot be found the
// call fails, but type and number still tell where the volume is.
int lm__find_vid(lm_session *, const char *text, int kind, uu_uuid *drive, int *type,
                 uint32_t *number, int *err)
{
    *err = 0;
    *drive = uu__nil;
    if (!find(text, kind, type, number, err)) return 0;
    if (*type != LM_DTE) return 1;
    return drive_at(library(), *number, drive, err);
}

// For a volume in a drive the list gets that drive; for one in a slot it gets each drive whose use
// list admits the slot. A volume anywhere else succeeds with a count of 0.
int lm__find_vid2(lm_session *, const char *text, int kind, const void *, uu_list **drives,
                  int *count, int *type, uint32_t *number, int *err)
{
    *err = 0;
    *count = 0;
    if (!find(text, kind, type, number, err)) return 0;
    const lm_handle *lib = library();
    if (*type == LM_DTE) {
        uu_uuid u{};
        if (!drive_at(lib, *number, &u, err) || !uu__add_to_uuid_list(drives, &u, 0, err)) return 0;
        *count = 1;
        return 1;
    }
    if (*type != LM_SE) return 1;
    qob_object_list *list = nullptr;
    if (!drives_of(lib, 0, &list, err)) return 0;
    for (int i = 0; list != nullptr && i < int(list->count); ++i) {
        lm_handle *h = nullptr;
        int e = 0;
        // The drive's use list as its drive db holds it, through its handle.
        if (!lm__get_handle(&list->entries[i].uuid, LM_WHICH_DRIVE, LM_ANY, &h, &e) ||
            !se_usable(h, *number))
            continue;
        // A drive whose handle cannot be had was skipped above, but failing to extend the list
        // ends the query. Drives added before that remain in the caller's list.
        if (!uu__add_to_uuid_list(drives, &list->entries[i].uuid, 0, err)) {
            qob__free_object_list(list);
            return 0;
        }
        ++*count;
    }
    qob__free_object_list(list);
    return 1;
}

// Marks a drive's reservation as open to borrowing, or hands out its value. That value is the
// cookie the drive's first session presented, which lm__reserve_drive accepts from a further
// session wanting to join.
int lm__borrow(const void *, const uu_uuid *drive, int op, uint32_t *value, int *err)
{
    *err = 0;
    State *s = state();
    if (s == nullptr) return fail(err, LM_ERR_NOT_INITIALIZED);
    for (size_t i = 1; i < s->handles.size(); ++i) {
        lm_handle *h = s->handles[i];
        if (h == nullptr || uu__compare(&h->uuid, drive) != 0) continue;
        switch (op) {
        case LM_BORROW_CLEAR:
            h->borrowed = false;
            break;
        case LM_BORROW_SET:
            h->borrowed = true;
            break;
        case LM_BORROW_VALUE:
            // The value is given out only while the drive is marked as borrowed, because whoever
            // holds it can attach to the drive.
            if (!h->borrowed) return fail(err, LM_ERR_CANNOT_BORROW);
            *value = h->rsv_value;
            break;
        default:
            return fail(err, LM_ERR_BAD_MODE);
        }
    }
    return 1;
}

// A port operation that fails is tried once more, and the second result stands. terminate follows
// in either case.
int lm__ctl_door(lm_session *session, int op, uint32_t iee, int *err)
{
    *err = 0;
    if (!initialize(session, kInitLibrary, 0, err)) return 0;
    lm_handle *lib = library();
    int ok = lib != nullptr ? 1 : fail(err, LM_ERR_NO_LIBRARY);
    // The operation is the changer's own: the door commands of the library
    // client send 0 to open and 1 to close.
    if (ok && !th__ctl_port(lib->dev, 1, int(iee), op, err))
        ok = th__ctl_port(lib->dev, 1, int(iee), op, err);
    int e = 0;
    if (!terminate(session, &e) && ok) return fail(err, e);
    return ok;
}

int lm__get_cap_size(lm_session *, int *err)
{
    return fail(err, LM_ERR_MALFORMED_COMMAND);
}

int lm__export_to_cap(lm_session *, int *err)
{
    return fail(err, LM_ERR_MALFORMED_COMMAND);
}
