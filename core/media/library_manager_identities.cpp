// Volume identities: what the library manager records of the cartridge in
// one element after it was labelled, identified, given a barcode, made or
// removed; a virtual library's cartridges are made and removed in its
// changer first, so the stored state never names a cartridge the changer
// lacks.
#include "core/media/library_manager.h"
#include "core/media/internal/library_manager_internal.h"

#include <cstdlib>
#include <cstring>

namespace
{

using namespace kd::lm;

// Volume reference kinds of the library protocol.
constexpr int kRefUnknown = 1;
constexpr int kRefUnlabeled = 5;
// Handed to find_vol unchanged as its kind, which compares volume ids for exactly this value and
// barcodes for others.
constexpr int kRefVolume = 6;
constexpr int kRefBarcode = 7;
constexpr int kRefCleaning = 9;
constexpr int kRefScratch = 11;
// Source reference kinds: found by volume, named, named cleaning slot.
constexpr int kSourceByVolume = 0;
constexpr int kSourceNormal = 2;
constexpr int kSourceCleaning = 9;

// Send-volume-tag actions of the changer.
constexpr int kTagCreate = 1;
constexpr int kTagRemove = 4;
constexpr int kTagRemoveKeep = 5;

// Must be asked with the operation as it was passed in; after plain() the difference is gone.
bool stealth(int op)
{
    return op == LM_VID_STEALTH_NEW_TAPE || op == LM_VID_STEALTH_REMOVE ||
           op == LM_VID_STEALTH_REMKEEP;
}

// The plain operation a stealth one acts like.
int plain(int op)
{
    switch (op) {
    case LM_VID_STEALTH_NEW_TAPE:
        return LM_VID_NEW_TAPE;
    case LM_VID_STEALTH_REMOVE:
        return LM_VID_REMOVE;
    case LM_VID_STEALTH_REMKEEP:
        return LM_VID_REMKEEP;
    default:
        return op;
    }
}

// Expects the result of plain(); a stealth removal passed directly would not be recognised.
bool removing(int op)
{
    return op == LM_VID_REMOVE || op == LM_VID_REMKEEP;
}

// Whether another element holds text as its volume id (or barcode).
bool held_elsewhere(const char *text, int kind, const lm_element_state *self)
{
    // The position found is of no interest here, only that there is one. An empty text is held by
    // nobody, so it is no duplicate.
    int t = 0;
    uint32_t n = 0;
    return text != nullptr && *text != '\0' && find_vol(text, kind, self, &t, &n);
}

// Finds the element an operation is meant for. The name "0" stands for the session's own drive,
// whatever the source kind. Next come named elements, and last a search by volume id or barcode,
// which is open to removals alone.
int find_element(lm_session *session, int op, int vkind, const char *text, int skind,
                 const char *name, int *type, uint32_t *number, int *err)
{
    if (name != nullptr && std::strcmp(name, "0") == 0) {
        lm_handle *d = get_drive(session, err);
        if (d == nullptr) return 0;
        *type = LM_DTE;
        *number = d->dte;
        return 1;
    }
    if (skind == kSourceNormal || skind == kSourceCleaning) {
        if (name == nullptr || !simple_decode_element(name, type, number))
            return fail(err, LM_ERR_SE_REQUIRED);
        return 1;
    }
    if (skind == kSourceByVolume && (vkind == kRefVolume || vkind == kRefBarcode) &&
        removing(plain(op))) {
        if (!find_vol(text, vkind, nullptr, type, number))
            return fail(err,
                        vkind == kRefVolume ? LM_ERR_VOLUME_NOT_FOUND : LM_ERR_BARCODE_NOT_FOUND);
        // A cartridge found by volume must lie in a slot; one found in a drive or another element
        // is refused.
        if (*type != LM_SE) return fail(err, LM_ERR_SE_REQUIRED);
        return 1;
    }
    return fail(err, LM_ERR_SE_REQUIRED);
}

// The changer's half for a virtual library: the cartridge made or removed
// by a send-volume-tag. *ended is set for a stealth operation, which stops
// here.
int virtual_tag(int op, int vkind, char *text, int type, uint32_t number, lm_element_state *w,
                int32_t value, int32_t value2, int *err)
{
    // Taken before anything changes, since the choice of action rests on what was known of the
    // element on entry.
    const bool known = (w->flags & LM_ES_VALID) != 0;
    const bool vacant = (w->flags & LM_ES_VACANT) != 0;
    int action = 0;
    switch (plain(op)) {
    case LM_VID_APPLY_LABEL:
    case LM_VID_FORCE_LABEL:
    case LM_VID_SET_BARCODE:
        // Labelling a slot known to be empty makes the cartridge first. An occupied or unknown
        // element needs no action from the changer, and the stored state alone is changed later. A
        // forced label skips the duplicate check.
        if (known && vacant) {
            if (op != LM_VID_FORCE_LABEL && held_elsewhere(text, kRefVolume, w))
                return fail(err, LM_ERR_DUPLICATE_VOLUME);
            action = kTagCreate;
        }
        break;
    case LM_VID_REMOVE:
    case LM_VID_REMKEEP:
        // Nothing is asked of the changer when the element is unknown or already empty.
        if (known && !vacant) action = plain(op) == LM_VID_REMOVE ? kTagRemove : kTagRemoveKeep;
        break;
    case LM_VID_NEW_TAPE:
        // A new cartridge needs a known state, as its place must be shown to be free.
        if (!known) return fail(err, LM_ERR_INVENTORY_INVALID);
        if (vkind == kRefUnlabeled || vacant) {
            if (held_elsewhere(text, kRefBarcode, w)) return fail(err, LM_ERR_DUPLICATE_BARCODE);
            action = kTagCreate;
        } else {
            return fail(err, LM_ERR_ELEMENT_OCCUPIED);
        }
        break;
    default:
        break;
    }
    if (action == 0) return 1;
    char tag[LM_ID_MAX + 1] = "";
    if (plain(op) == LM_VID_NEW_TAPE) {
        // For a new tape the text is the barcode to create. It moves into the tag and the caller's
        // text is emptied, so apply() does not pass it on as a volume id. For the other operations
        // the tag stays empty.
        copy_id(tag, text);
        if (text != nullptr) text[0] = '\0';
    }
    lm_handle *lib = library();
    if (!open_device(lib, err)) return 0;
    if (!th__send_voltag(lib->dev, action, type, int(number), tag, uint32_t(value),
                         uint32_t(value2), err))
        return 0;
    // The stored state is left alone for a stealth operation, so this return comes before the
    // updates below.
    if (stealth(op)) return 1;
    // The tag is empty for everything but a new tape, so the old barcode is cleared when a
    // cartridge is made by labelling or removed.
    if (lib->read_barcodes) copy_id(w->barcode, tag);
    if (action == kTagCreate) w->flags &= uint16_t(~LM_ES_VACANT);
    if (action == kTagRemove) w->flags |= LM_ES_VACANT;
    return 1;
}

// Two values are special: -1 clears the stored information and 0 leaves it as it was. Any other
// value replaces it.
void store_mediainfo(lm_element_state *w, int32_t value2)
{
    if (value2 == -1)
        w->mediainfo = 0;
    else if (value2 != 0)
        w->mediainfo = uint32_t(value2);
}

// Records a label in the element state, then in the databases through adjust_dbs. For a volume
// reference, text is input and output: it brings the volume id and returns the barcode, so its
// buffer must be able to take one.
int label(lm_handle *lib, int op, int vkind, char *text, int type, uint32_t number,
          lm_element_state *w, int32_t value, int32_t value2, int *err)
{
    uint16_t flags = LM_ES_VALID;
    switch (vkind) {
    case kRefUnknown:
        break;
    case kRefUnlabeled:
        flags |= LM_ES_UNLABELED;
        break;
    case kRefVolume:
        // A forced label may repeat a volume id that another element holds; an ordinary one may
        // not.
        if (op == LM_VID_APPLY_LABEL && held_elsewhere(text, kRefVolume, w))
            return fail(err, LM_ERR_DUPLICATE_VOLUME);
        break;
    case kRefCleaning:
        if (w->volume_id[0] != '\0') return fail(err, LM_ERR_MUST_EXTRACT);
        flags |= LM_ES_CLEANING;
        break;
    default:
        return fail(err, LM_ERR_BAD_VOLUME_SPEC);
    }
    // The old fields of an unknown element mean nothing, so they are reset before the state is
    // declared valid below.
    if (!(w->flags & LM_ES_VALID)) {
        w->lastse = 0;
        w->barcode[0] = '\0';
        w->mediainfo = 0;
    }
    // Replaces the flags as a whole, which also clears a vacant, unlabeled or cleaning mark left
    // from before.
    w->flags = flags;
    copy_id(w->volume_id, vkind == kRefVolume ? text : "");
    w->u.oid = uint32_t(value);
    store_mediainfo(w, value2);
    if (type == LM_DTE) refresh_mh_display();
    lib->dirty = true;
    int ok = adjust_dbs(type, number, vkind == kRefVolume ? text : nullptr, w->barcode,
                        uint32_t(value), uint32_t(value2), err);
    if (ok && vkind == kRefVolume && text != nullptr) copy_id(text, w->barcode);
    return ok;
}

// Changes the stored state. The operation must already be a plain one, and manip has done the
// occupancy checks and the changer's part by now.
int apply(int op, int vkind, char *text, int type, uint32_t number, lm_element_state *w,
          int32_t value, int32_t value2, int *err)
{
    lm_handle *lib = library();
    switch (op) {
    case LM_VID_APPLY_LABEL:
    case LM_VID_FORCE_LABEL:
        return label(lib, op, vkind, text, type, number, w, value, value2, err);
    case LM_VID_REMOVE:
    case LM_VID_REMKEEP:
        if (vkind == kRefCleaning && !(w->flags & LM_ES_CLEANING))
            return fail(err, LM_ERR_NOT_CLEANING_TAPE);
        // The element stays valid but becomes vacant: it is known to be empty, which is different
        // from not being known.
        w->flags = LM_ES_VALID | LM_ES_VACANT;
        w->volume_id[0] = w->barcode[0] = '\0';
        w->u.oid = 0;
        w->mediainfo = 0;
        lib->dirty = true;
        return 1;
    case LM_VID_GET_BARCODE:
        if (text != nullptr) copy_id(text, w->barcode);
        // Sets *err and still returns 1; lm__manip_vid knows this pair as success with a warning.
        if (w->flags & LM_ES_BCQ) *err = LM_ERR_BARCODE_QUESTIONABLE;
        return 1;
    case LM_VID_SET_BARCODE:
    case LM_VID_FORCE_BARCODE:
        if (vkind != kRefBarcode) return fail(err, LM_ERR_BAD_BARCODE_SPEC);
        // A different barcode already recorded is not replaced: the caller gets it back in text
        // together with the error. LM_VID_FORCE_BARCODE skips this test.
        if (op == LM_VID_SET_BARCODE && w->barcode[0] != '\0' && text != nullptr &&
            std::strcmp(w->barcode, text) != 0) {
            copy_id(text, w->barcode);
            return fail(err, LM_ERR_BARCODE_DIFFERS);
        }
        w->flags |= LM_ES_VALID;
        w->u.oid = uint32_t(value);
        lib->dirty = true;
        if (!adjust_dbs(type, number, w->volume_id, text, uint32_t(value), uint32_t(value2), err))
            return 0;
        // The text that brought the barcode goes back with the volume id of the same cartridge.
        if (text != nullptr) copy_id(text, w->volume_id);
        return 1;
    case LM_VID_ASSIGN_OID:
        if (value != 0) {
            // A value other than 0 names a volume, whose id and barcode are looked up into the
            // element. The oid is stored only after the lookup succeeded.
            if (!inq_vol_db(uint32_t(value), w->volume_id, w->barcode, err)) return 0;
            w->u.oid = uint32_t(value);
            lib->dirty = true;
            return 1;
        } else {
            // A value of 0 takes the identity away: the element is marked unlabeled, its ids are
            // cleared, and it is then sensed again to pick up what the changer reports.
            w->flags = LM_ES_VALID | LM_ES_UNLABELED;
            w->volume_id[0] = w->barcode[0] = '\0';
            w->u.oid = 0;
            bool reread_all = false;
            int ok = sense_element(type, number, false, true, &reread_all, err);
            refresh_mh_display();
            lib->dirty = true;
            return ok;
        }
    case LM_VID_NEW_TAPE:
        if (vkind == kRefUnlabeled) w->flags |= LM_ES_UNLABELED;
        lib->dirty = true;
        return adjust_dbs(type, number, vkind == kRefUnlabeled ? nullptr : text, w->barcode,
                          uint32_t(value), uint32_t(value2), err);
    case LM_VID_SET_SCRATCHID: {
        // No changer of this system takes a scratch pool id: the handler
        // refuses it.
        char *end = nullptr;
        if (vkind != kRefScratch || text == nullptr || *text == '\0' ||
            (std::strtol(text, &end, 10), *end != '\0'))
            return fail(err, LM_ERR_BAD_VOLUME_SPEC);
        lib->dirty = true;
        return open_device(lib, err) && th__cap_geometry(lib->dev, err);
    }
    default:
        return 1;
    }
}

// Makes the refusals that depend on the arguments and the present state alone, and changes no
// element. Duplicate checks are left to virtual_tag and label.
int precheck(int op, int vkind, char *text, const lm_element_state *w, int *err)
{
    switch (op) {
    case LM_VID_APPLY_LABEL:
    case LM_VID_FORCE_LABEL:
        if (vkind != kRefUnknown && vkind != kRefUnlabeled && vkind != kRefVolume &&
            vkind != kRefCleaning)
            return fail(err, LM_ERR_BAD_VOLUME_SPEC);
        if (vkind == kRefCleaning && w->volume_id[0] != '\0') return fail(err, LM_ERR_MUST_EXTRACT);
        return 1;
    case LM_VID_REMOVE:
    case LM_VID_REMKEEP:
        if (vkind == kRefCleaning && !(w->flags & LM_ES_CLEANING))
            return fail(err, LM_ERR_NOT_CLEANING_TAPE);
        return 1;
    case LM_VID_SET_BARCODE:
    case LM_VID_FORCE_BARCODE:
        if (vkind != kRefBarcode) return fail(err, LM_ERR_BAD_BARCODE_SPEC);
        if (op == LM_VID_SET_BARCODE && w->barcode[0] != '\0' && text != nullptr &&
            std::strcmp(w->barcode, text) != 0) {
            // As in apply(), the caller learns the recorded barcode through text when the new one
            // differs.
            copy_id(text, w->barcode);
            return fail(err, LM_ERR_BARCODE_DIFFERS);
        }
        return 1;
    default:
        return 1;
    }
}

// Runs one operation in a fixed order: find the element, get its state, refuse what does not fit,
// let a virtual changer act, then record the result.
int manip(lm_session *session, int op, int vkind, char *text, int skind, const char *name,
          int32_t value, int32_t value2, int *err)
{
    lm_handle *lib = library();
    if (lib == nullptr) return fail(err, LM_ERR_NO_LIBRARY);
    int type = 0;
    uint32_t number = 0;
    if (!find_element(session, op, vkind, text, skind, name, &type, &number, err)) return 0;

    // A stealth operation works on this temporary state, filled from the changer itself, so the
    // checks see the real occupancy and the stored state stays untouched.
    lm_element_state scratch{};
    lm_element_state *w = nullptr;
    if (stealth(op)) {
        if (!open_device(lib, err)) return 0;
        th_element_status es{};
        int code = 0;
        if (!int_sense_element(type, number, &es, &code)) return fail(err, code);
        scratch.flags = LM_ES_VALID | ((es.flags & TH_EL_FULL) ? 0 : LM_ES_VACANT);
        w = &scratch;
    } else {
        w = get_element_state_p(type, number);
        if (w == nullptr) return fail(err, TH_ERR_BAD_ELEMENT);
    }

    const int p = plain(op);
    // Occupancy is tested only where it is known, and drives are exempt. LM_VID_FORCE_LABEL is not
    // in the list, so it can relabel a cartridge in place.
    if (type != LM_DTE && (w->flags & LM_ES_VALID)) {
        const bool vacant = (w->flags & LM_ES_VACANT) != 0;
        if ((p == LM_VID_APPLY_LABEL || p == LM_VID_SET_BARCODE || p == LM_VID_NEW_TAPE) && !vacant)
            return fail(err, LM_ERR_ELEMENT_OCCUPIED);
        if (removing(p) && vacant) return fail(err, LM_ERR_ELEMENT_NOT_OCCUPIED);
    }
    // Refusals come before the changer is asked, so that a refused
    // operation never makes or removes a virtual cartridge.
    if (!precheck(p, vkind, text, w, err)) return 0;
    // The changer acts before apply(), so if it refuses, the element is not recorded as filled or
    // emptied.
    if (lib->virtual_lib && !virtual_tag(op, vkind, text, type, number, w, value, value2, err))
        return 0;
    if (stealth(op)) return 1;
    return apply(op, vkind, text, type, number, w, value, value2, err);
}

} // namespace

// Entry point for all volume identity operations. It ends the session's work on every path,
// successful or not, and returns 1 for success, including the questionable-barcode warning, which
// stays in *err.
int lm__manip_vid(lm_session *session, int op, int vkind, char *text, int skind, const char *name,
                  int32_t value, int32_t value2, int *err)
{
    *err = 0;
    int ok = 1;
    // Assigning an oid may sense the element or look up a volume, so the library is initialized
    // first; if that fails, manip is skipped.
    if (op == LM_VID_ASSIGN_OID) ok = initialize(session, kInitLibrary, 0, err);
    if (ok) ok = manip(session, op, vkind, text, skind, name, value, value2, err);
    // The barcode warning fills the text and counts as success.
    const int first = *err;
    // terminate reports into its own variable, so the operation's error takes precedence and a
    // failure to end is returned only when the operation itself went well.
    int e = 0;
    int ended = terminate(session, &e);
    if (first != 0) {
        *err = first;
        return first == LM_ERR_BARCODE_QUESTIONABLE ? 1 : 0;
    }
    if (!ok) return 0;
    if (!ended) {
        *err = e;
        return 0;
    }
    return 1;
}
