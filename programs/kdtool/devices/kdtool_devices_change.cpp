// chdev: each named device rebuilt from its stored object and the options,
// with its attachments, library, dte and own location kept consistent.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/config/configuration.h"
#include "core/devices/virtual_devices.h"
#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "platform/processes/option_parsing.h"
#include "platform/text/text.h"
#include "programs/kdtool/devices/kdtool_devices.h"
#include "programs/kdtool/hosts/kdtool_hosts.h"
#include "programs/kdtool/media/kdtool_media.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Applies one set of parsed options to each named device in turn, after resolving the attachment
// hosts once for the whole command. For a device the stored record is fetched twice: one copy
// stays as it was for comparison, the other is edited, and Changing carries both through the steps
// along with the flags being built. The steps run in a fixed order, because the flags gathered in
// g.flags reach the record in set_fields and later steps read or alter them there. A step that
// returns false skips the device before its update is sent, while a failed update ends the
// command. Location, daemon and reason updates follow only once the main record is stored.
constexpr unsigned kValue = GO_TAKES_VALUE;
// Cleared in set_common whenever a service state is given, whichever state it is.
constexpr uint32_t kAutoOutOfService = 0x200000;
constexpr int kReasonItem = 5105;

// The letters of chdev: E is --secount and R --rmattach here.
constexpr go__option kChdevOptions[] = {
    {'o', "inservice", 3, CVT_DEVOPT_INSERVICE},
    {'O', "notinservice", 6, CVT_DEVOPT_NOTINSERVICE},
    {'a', "attach", 0, kValue | CVT_DEVOPT_ATTACH},
    {'A', "addattach", 0, kValue | CVT_DEVOPT_ADDATTACH},
    {'R', "rmattach", 0, kValue | CVT_DEVOPT_RMATTACH},
    {'d', "dte", 0, kValue | CVT_DEVOPT_DTE},
    {'D', "debug", 3, kValue | CVT_DEVOPT_DEBUG},
    {'e', "erate", 0, kValue | CVT_DEVOPT_ERATE},
    {'E', "secount", 2, kValue | CVT_DEVOPT_SECOUNT},
    {'-', "encryption", 3, kValue | CVT_DEVOPT_ENCRYPTION},
    {'I', "ieecount", 2, kValue | CVT_DEVOPT_IEECOUNT},
    {'l', "library", 3, kValue | CVT_DEVOPT_LIBRARY},
    {'t', "type", 0, kValue | CVT_DEVOPT_TYPE},
    {'m', "automount", 0, kValue | CVT_DEVOPT_AUTOMOUNT},
    {'b', "barcodesrequired", 0, kValue | CVT_DEVOPT_BARCODESREQUIRED},
    {'C', "autoclean", 0, kValue | CVT_DEVOPT_AUTOCLEAN},
    {'-', "cleanemptiest", 0, kValue | CVT_DEVOPT_CLEANEMPTIEST},
    {'W', "wwn", 0, kValue | CVT_DEVOPT_WWN},
    {'M', "auditmoves", 0, kValue | CVT_DEVOPT_AUDITMOVES},
    {'B', "barcodereader", 0, kValue | CVT_DEVOPT_BARCODEREADER},
    {'i', "cleaninterval", 0, kValue | CVT_DEVOPT_CLEANINTERVAL},
    {'f', "blockingfactor", 0, kValue | CVT_DEVOPT_BLOCKINGFACTOR},
    {'F', "maxblockingfactor", 0, kValue | CVT_DEVOPT_MAXBLOCKINGFACTOR},
    {'T', "current", 0, kValue | CVT_DEVOPT_CURRENT},
    {'u', "uselist", 0, kValue | CVT_DEVOPT_USELIST},
    {'U', "usage", 0, kValue | CVT_DEVOPT_USAGE},
    {'q', "queryfreq", 3, kValue | CVT_DEVOPT_QUERYFREQ},
    {'Q', "unloadrequired", 0, kValue | CVT_DEVOPT_UNLOADREQUIRED},
    {'L', "model", 3, kValue | CVT_DEVOPT_MODEL},
    {'N', "serial", 3, kValue | CVT_DEVOPT_SERIAL},
    {'S', "updateserialnumber", 4, CVT_DEVOPT_UPDATESERIAL},
    {'w', "vsn", 3, kValue | CVT_DEVOPT_VSN},
    {'j', "ejection", 3, kValue | CVT_DEVOPT_EJECTION},
    {'V', "minwritablevolumes", 4, kValue | CVT_DEVOPT_MINWRITABLE},
    {'x', "class", 3, kValue | CVT_DEVOPT_CLASS},
    {'s', "lsm", 2, kValue | CVT_DEVOPT_LSM},
    {'p', "panel", 2, kValue | CVT_DEVOPT_PANEL},
    {'r', "drive", 2, kValue | CVT_DEVOPT_DRIVE},
    {'c', "capid", 4, kValue | CVT_DEVOPT_CAPID},
    {'P', "port", 0, kValue | CVT_DEVOPT_PORT},
    {'n', "userid", 0, kValue | CVT_DEVOPT_USERID},
    {'g', "zanid", 0, kValue | CVT_DEVOPT_ZANID},
    {0, nullptr, 0, 0},
};

// The cast checks nothing, so the object must have been fetched as QOB_TYPE_DEVICE. The result
// points into the same object and dies with it.
qde_device *dev(qob_object *o) { return reinterpret_cast<qde_device *>(o); }

// The state has three outcomes: a value that is neither CVT_YES nor CVT_NO leaves the bit alone,
// which is how an option that was not given keeps the stored setting.
void set_bit(uint32_t *flags, uint32_t bit, uint8_t state)
{
    if (state == CVT_YES) *flags |= bit;
    if (state == CVT_NO) *flags &= ~bit;
}

// Packs the position into five-bit fields: lsm in bits 0 to 4, panel in 5 to 9, drive in 10 to 14.
// Lsm 1, panel 2, drive 3 from zero gives 1 + 64 + 3072 = 3137. A field whose position bit is
// unset keeps its old value, so panel 4 alone turns 3137 into 3201. The masks cut larger values to
// five bits: 33 is stored as 1.
uint32_t with_position(const cvt_device_options *o, uint32_t dte)
{
    if (o->zantu_position & CVT_ZPOS_LSM)
        dte = (dte & ~0x1fu) | (static_cast<uint32_t>(o->lsm) & 0x1f);
    if (o->zantu_position & CVT_ZPOS_PANEL)
        dte = (dte & ~(0x1fu << 5)) | ((static_cast<uint32_t>(o->panel) & 0x1f) << 5);
    if (o->zantu_position & CVT_ZPOS_DRIVE)
        dte = (dte & ~(0x1fu << 10)) | ((static_cast<uint32_t>(o->drive) & 0x1f) << 10);
    return dte;
}

// A library has a location of its own, and so does a drive that belongs to no library. A drive
// inside a library and a CAP do not, which is what follow_location acts on.
bool owns_location_kind(const qde_device *d)
{
    const uint32_t k = d->flags & QDE_KIND_MASK;
    return k == QDE_KIND_LIBRARY ||
           (k == QDE_KIND_TAPE && uu__compare(&d->library, &uu__nil) == 0);
}

// Outcome of one device: go on, skip it, or end the command.
enum Outcome { kDone, kSkip, kEnd };

// Shared by the devices of one command. The options are held by reference, not copied, so whatever
// a helper writes into them for one device is seen by the next one too.
struct Change {
    cvt_device_options &o;
    cvt_attachment *attachments; // parsed aspec, hosts resolved
    bool library_given;          // --library (empty or not)
};

// The attachments of the aspec applied to d; false after an error.
bool apply_attachments(const Change &c, qde_device *d, bool zantu_library, const char *name)
{
    if (c.o.aspec == nullptr) return true;
    // The warning returns true on purpose: only the attachment option is dropped, and the other
    // changes to the virtual device still go through.
    if (d->flags & CVT_DEVF_VIRTUAL) {
        cvt__error(0, "Warning: changing virtual attach points is not allowed; option "
                      "ignored.\n");
        return true;
    }
    int err = 0;
    // Only --attach replaces the list, so it empties it first. --addattach and --rmattach work on
    // the list as it stands.
    if (c.o.attach_option == CVT_DEVOPT_ATTACH && !qde__free_all_attachments(d, &err)) {
        cvt__error(err, "Error: can't free all attachments to %s\n", name);
        return false;
    }
    for (const cvt_attachment *a = c.attachments; a != nullptr; a = a->next) {
        const char *raw = a->raw;
        if (c.o.attach_option == CVT_DEVOPT_RMATTACH) {
            qde_attachment *found = nullptr;
            // An entry to remove is matched on both the raw device name and the host. A lookup
            // that succeeds but finds nothing is treated like a failed one.
            if (!qde__find_attachment(d, &found, raw, &a->host_uuid, &err) || found == nullptr) {
                cvt__error(0, "Error: can't find attachment for %s.\n", name);
                return false;
            }
            if (!qde__free_attachment(d, found, &err)) {
                cvt__error(err, "Error: can't remove attachment for %s\n", name);
                return false;
            }
            continue;
        }
        qde_hardware hw{};
        // Hardware details are optional. A negative controller, target or lun means not given, so
        // zero counts as a real value; if none of the five parts is present, a null pointer is
        // passed instead of an empty structure.
        const bool has_hw = a->scsi_device[0] != '\0' || a->st_device[0] != '\0' ||
                            a->st_controller >= 0 || a->st_target >= 0 || a->st_lun >= 0;
        std::snprintf(hw.bus_name, sizeof hw.bus_name, "%s", a->scsi_device);
        std::snprintf(hw.device_name, sizeof hw.device_name, "%s", a->st_device);
        hw.bus_number = a->st_controller;
        hw.scsi_target = a->st_target;
        hw.scsi_lun = a->st_lun;
        if (qde__add_attachment(d, &a->host_uuid, raw, has_hw ? &hw : nullptr, &err) == nullptr) {
            // Adding an attachment the device already has is harmless, so --addattach goes on to
            // the next entry. With --attach the list was emptied just before, so a duplicate must
            // come from the aspec itself and is an error.
            if (err == QDE_ERR_DUPLICATE_ATTACHMENT && c.o.attach_option == CVT_DEVOPT_ADDATTACH) {
                cvt__error(0, "Warning: duplicate attachment ignored for %s.\n", name);
                continue;
            }
            cvt__error(err, "Error: can't add attachment to %s\n", name);
            return false;
        }
        // The ZANTU host name comes from the first entry of the aspec only, which fits the rule in
        // set_attachments that such a library has exactly one attachment.
        if (zantu_library && a == c.attachments)
            std::snprintf(d->zantu_host, sizeof d->zantu_host, "%s", raw);
    }
    return true;
}

// One device's change in progress: the stored record, the copy being
// changed, and what the steps work out on the way.
struct Changing {
    // cur and d are views of current and updated, which change_one owns and frees. kind and
    // zantu_device describe the device as stored, while flags and zantu describe it as it will be,
    // so after --type or a change of library the two pairs can disagree. Pick the one that matches
    // the question being asked.
    const Change &c;
    cvt_device_options &o;
    const char *name;
    qob_object *current;
    qob_object *updated;
    const qde_device *cur;
    qde_device *d;
    uint32_t kind;
    bool zantu_device;
    uint32_t flags;
    bool zantu;
    bool new_in_library;
};

// The settings every kind of device takes.
void set_common(Changing &g)
{
    cvt_device_options &o = g.o;
    qde_device *d = g.d;
    // Flag changes are collected here, starting from the stored flags, and d->flags is not touched
    // until set_fields copies them over.
    g.flags = g.cur->flags;
    set_bit(&g.flags, CVT_DEVF_DEBUG, o.debug);
    if (o.service_state != 0) {
        // State 1 means in service and any other nonzero state means out of service. Both ways the
        // return-to-service time and interval are reset, so an earlier timed setting does not
        // outlive an explicit choice.
        d->in_service = o.service_state == 1 ? 1 : 0;
        d->rts_time = d->rts_interval = 0;
        g.flags &= ~kAutoOutOfService;
    }
    if (o.vtl_class) g.flags |= CVT_DEVF_VTL;
    const bool was_in_library = uu__compare(&g.cur->library, &uu__nil) != 0;
    g.new_in_library = false;
    if (g.c.library_given) {
        d->library = o.library_uuid;
        // True only for a device that had no library and now gets one. A move from one library to
        // another leaves it false. store hands the result to cvt__set_drive_lm_attrs.
        g.new_in_library = !was_in_library && uu__compare(&d->library, &uu__nil) != 0;
    }
    if (o.dte_seen) d->dte = static_cast<uint32_t>(o.dte);
}

// A drive's or library's own settings (not a CAP's).
bool set_drive_or_library(Changing &g)
{
    cvt_device_options &o = g.o;
    qde_device *d = g.d;
    uint32_t &flags = g.flags;
    // The virtual check looks at the stored flags and kind, before --type is applied below.
    if (!cvt__check_virtual_options((g.cur->flags & CVT_DEVF_VIRTUAL) != 0,
                                    g.kind == QDE_KIND_LIBRARY, &o))
        return false;
    // Only the kind bits are replaced. g.kind keeps the old kind, so the tests on g.kind below
    // still speak of the stored device, whereas set_fields and later checks take the new kind from
    // the flags.
    if (o.device_type != 0) flags = (flags & ~QDE_KIND_MASK) | o.device_type;
    // A plain dte number and a packed ZANTU position are not interchangeable, so when a drive
    // crosses between the two library types the old value is dropped. A drive with dte 3 that
    // moves into a ZANTU library starts again from 0 unless --dte was given, and the position
    // options are then packed into that 0. check_library_and_dte rejects a drive that is given a
    // library but still has 0.
    if (g.kind == QDE_KIND_TAPE && g.c.library_given) {
        if (g.zantu_device && !o.library_is_zantu) {
            flags &= ~QDE_FLAG_ZAN;
            d->dte = o.dte_seen ? static_cast<uint32_t>(o.dte) : 0;
        } else if (!g.zantu_device && o.library_is_zantu) {
            flags |= QDE_FLAG_ZAN;
            d->dte = o.dte_seen ? static_cast<uint32_t>(o.dte) : 0;
        }
    }
    // Worked out again because the block above may have set or cleared QDE_FLAG_ZAN. A drive that
    // has just left a ZANTU library no longer counts as one, although set_by_kind had said so.
    g.zantu = o.library_is_zantu || (flags & QDE_FLAG_ZAN) != 0;
    cvt__check_zantu_options(g.zantu, g.kind, &o);
    set_bit(&flags, CVT_DEVF_AUTOMOUNT, o.automount);
    set_bit(&flags, CVT_DEVF_BARCODES_REQUIRED, o.barcodesrequired);
    set_bit(&flags, CVT_DEVF_AUTOCLEAN, o.autoclean);
    set_bit(&flags, CVT_DEVF_CLEAN_EMPTIEST, o.cleanemptiest);
    set_bit(&flags, CVT_DEVF_AUDIT_MOVES, o.auditmoves);
    if (o.unloadrequired != 0) {
        // The explicit bit records that a choice was made at all, so a stored no can be told from
        // a setting nobody has made.
        flags |= CVT_DEVF_UNLOAD_EXPLICIT;
        set_bit(&flags, CVT_DEVF_UNLOAD_REQUIRED, o.unloadrequired);
    }
    if (o.erate_seen) d->erate = static_cast<uint32_t>(o.error_rate);
    if (o.blocking_seen) d->blocking = static_cast<uint32_t>(o.blocking_factor);
    if (o.max_blocking_seen) d->max_blocking = static_cast<uint32_t>(o.max_blocking_factor);
    if (o.cleaninterval_seen) {
        // Count and unit are replaced together, since the count has no meaning under another unit.
        d->clean_count = static_cast<uint32_t>(o.clean_count);
        d->clean_unit = o.clean_unit;
    }
    if (g.zantu) {
        if (o.zantu_userid != nullptr)
            std::snprintf(d->zantu_userid, sizeof d->zantu_userid, "%s", o.zantu_userid);
        if (o.port_seen) d->zantu_port = o.zantu_port;
        if (o.zanid_seen) d->zan_id = o.zanid;
        // An explicit --dte wins over the position options. Otherwise the given parts are laid
        // over the existing dte, so one part can be changed alone, and the ZANTU mark is set on
        // the result.
        if (g.kind == QDE_KIND_TAPE && !o.dte_seen && o.zantu_position != 0)
            d->dte = with_position(&o, d->dte) | CVT_DTE_ZANTU;
    }
    return true;
}

// The settings that depend on the kind of device.
bool set_by_kind(Changing &g)
{
    cvt_device_options &o = g.o;
    qde_device *d = g.d;
    // This must come before the edits, since a running library daemon can forbid them. A plain
    // device that stays outside ZANTU libraries skips the query.
    if (o.library_is_zantu || g.zantu_device || g.kind == QDE_KIND_CAP) {
        int err = 0;
        if (!cvt__check_zantu_change(g.current, &o, &err)) {
            // A refusal with err still zero has already been reported by the check itself, so a
            // second message is printed only for a nonzero error.
            if (err != 0)
                cvt__error(err, "Error: problem checking library-dependent attributes for '%s'\n",
                           g.name);
            return false;
        }
    }
    // For a CAP this value is final; set_drive_or_library works it out afresh for the other kinds.
    g.zantu = o.library_is_zantu || g.zantu_device;
    if (g.kind != QDE_KIND_CAP) return set_drive_or_library(g);
    // A CAP can be placed only in a ZANTU library, so naming any other library fails the device.
    if (g.c.library_given && !o.library_is_zantu) {
        cvt__error(0, "Error: specified library is not defined as an ZANTU library type.\n");
        return false;
    }
    // A CAP shares the low five lsm bits with drives but keeps its capid in bits 15 to 18. From
    // zero, lsm 2 and capid 1 give 2 + 32768 = 32770. Panel and drive are not applied to a CAP.
    if (o.zantu_position & CVT_ZPOS_LSM)
        d->dte = (d->dte & ~0x1fu) | (static_cast<uint32_t>(o.lsm) & 0x1f);
    if (o.capid_seen)
        d->dte = (d->dte & ~(0xfu << 15)) | ((static_cast<uint32_t>(o.capid) & 0xf) << 15);
    return true;
}

// The settings valid for drives only or libraries only, and the texts.
bool set_fields(Changing &g)
{
    cvt_device_options &o = g.o;
    qde_device *d = g.d;
    // Taken from the new flags, so a --type in the same command already decides which of the
    // options below are valid.
    const bool library_kind = (g.flags & QDE_KIND_MASK) == QDE_KIND_LIBRARY;
    // Options for the wrong kind are dropped with a warning here, and the device is still changed.
    if (o.queryfreq_seen) {
        if (library_kind) {
            cvt__error(0, "Warning: query frequency valid only for drives, ignored\n");
        } else {
            // Stored as the given number times 1024, so 2 becomes 2048. The flag follows the
            // value: zero switches it off and leaves no stale setting behind.
            d->query_freq = static_cast<uint32_t>(o.query_frequency) * 1024u;
            if (d->query_freq != 0)
                g.flags |= QDE_FLAG_QUERY_FREQ;
            else
                g.flags &= ~QDE_FLAG_QUERY_FREQ;
        }
    }
    if (o.ejection_seen) {
        if (library_kind)
            d->ejection = o.ejection;
        else
            cvt__error(0, "Warning: ejection type is valid only for libraries, ignored.\n");
    }
    if (o.minwritable_seen) {
        if (library_kind)
            d->min_writable = static_cast<uint32_t>(o.min_writable_volumes);
        else
            cvt__error(0, "Warning: minwritablevolumes is valid only for libraries, ignored.\n");
    }
    if (o.wwn != nullptr) std::snprintf(d->wwn, sizeof d->wwn, "%s", o.wwn);
    if (o.model != nullptr) std::snprintf(d->model, sizeof d->model, "%s", o.model);
    // A serial typed by the user takes precedence and the device is not probed, even with
    // --updateserialnumber.
    if (o.serial != nullptr) {
        std::snprintf(d->serial, sizeof d->serial, "%s", o.serial);
    } else if (o.updateserial) {
        cvcf_device_info info{};
        int cached = 0;
        int err = 0;
        // The probe uses the stored record, not the edited copy, so a new attachment in the same
        // command does not influence it. A probe that succeeds without a serial number also fails
        // the device, which keeps a known serial from being replaced by an empty one.
        if (!cvt__probe_device(CVT_PROBE_OPEN | CVT_PROBE_NO_CACHED, g.current, &info, &cached,
                               nullptr, nullptr, nullptr, &err) ||
            info.serial[0] == '\0') {
            cvt__error(err, "Error: couldn't get serial number for \"%s\"\n", g.name);
            return false;
        }
        std::snprintf(d->serial, sizeof d->serial, "%s", info.serial);
    }
    if (o.barcodereader_seen) d->barcodes = o.barcode_reader;
    // From here on d->flags is what gets stored. A later change made only to g.flags would be
    // lost, which is why set_virtual writes to the record directly.
    d->flags = g.flags;
    return true;
}

// The attachments, and a ZANTU library's one attachment on a host that
// can run it.
bool set_attachments(Changing &g)
{
    qde_device *d = g.d;
    const bool library_kind = (g.flags & QDE_KIND_MASK) == QDE_KIND_LIBRARY;
    const bool zantu_library = library_kind && (g.flags & QDE_FLAG_ZAN);
    // A dry run leaves the attachments alone, so the count below then sees the stored list and not
    // the one asked for.
    if (!kd::cvt::session().flags.dryrun && !apply_attachments(g.c, d, zantu_library, g.name))
        return false;
    if (!zantu_library) return true;
    int n = 0;
    for (const qde_attachment *a = d->attachments; a != nullptr; a = a->next)
        ++n;
    // Checked whether or not attachments were changed, so any edit of a ZANTU library also
    // requires its existing list to hold exactly one entry. It also guarantees that d->attachments
    // is not null in the host lookup.
    if (n != 1) {
        cvt__error(0, "Error: zantu libraries must have exactly one attachment (%s)\n", g.name);
        return false;
    }
    qob_object *h = nullptr;
    int err = 0;
    if (!qob__fetch_by_uuid(QOB_TYPE_HOST, &d->attachments->host, &h, &err)) {
        cvt__error(err, "Error: unable to find host specified in library %s\n", g.name);
        return false;
    }
    const bool os_ok =
        cvt__zantu_os_ok(static_cast<int>(reinterpret_cast<qho_host *>(h)->os_type)) != 0;
    // The message needs the host's name, so it has to come before the free.
    if (!os_ok) cvt__error(0, "Error: ZANTU not supported for the OS on %s\n", h->name);
    qob__free(h);
    return os_ok;
}

// A drive's library and dte number go together.
bool check_library_and_dte(Changing &g)
{
    cvt_device_options &o = g.o;
    qde_device *d = g.d;
    const char *name = g.name;
    // The new kind decides. Libraries and CAPs pass here without any check of their dte.
    if ((g.flags & QDE_KIND_MASK) != QDE_KIND_TAPE) return true;
    const bool has_library = uu__compare(&d->library, &uu__nil) != 0;
    // The ZANTU mark is masked out so that a dte holding nothing but the mark counts as having no
    // number.
    const uint32_t dte_number = d->dte & ~CVT_DTE_ZANTU;
    if (has_library && dte_number == 0) {
        // The same gap is handled in two ways. If the user named a library, the missing number is
        // an error. If the drive was already in the library and its dte has become 0, for example
        // through --dte 0, the library is removed along with it.
        if (g.c.library_given) {
            if (g.zantu)
                cvt__error(0, "Error: must specify --lsm, --panel, and --drive when adding "
                              "drive to ZANTU library.\n");
            else
                cvt__error(0, "Error: dte number also required for %s.\n", name);
            return false;
        }
        cvt__error(0, "Warning: library also removed for %s.\n", name);
        d->library = uu__nil;
        d->dte = 0;
    } else if (has_library && (g.flags & QDE_FLAG_ZAN)) {
        // A drive that was not a ZANTU one has no earlier position to fall back on, so lsm, panel
        // and drive must all be given. One that already was may change a single part.
        if (!g.zantu_device && (o.zantu_position & 7) != 7) {
            cvt__error(0, "Error: must specify --lsm, --panel, and --drive when adding drive "
                          "to ZANTU library.\n");
            return false;
        }
        if (g.c.library_given && !o.library_is_zantu) {
            cvt__error(0, "Error: %s library is not defined as an ZANTU library type.\n",
                       o.library_name);
            return false;
        }
    } else if (!has_library && dte_number != 0) {
        // A dte without a library is an error if the user asked for it. A number left over from a
        // library the drive has just left is cleared with a warning instead.
        if (o.dte_seen) {
            cvt__error(0, "Error: library name also required for %s.\n", name);
            return false;
        }
        cvt__error(0, "Warning: %s also removed for %s.\n",
                   (d->dte & CVT_DTE_ZANTU) ? "zantu drive information" : "dte number", name);
        d->dte = 0;
    }
    // Uniqueness matters only when a library and a dte are both left after the corrections above.
    // The full dte is compared, ZANTU mark included, and the device's own uuid is passed along
    // with it.
    return uu__compare(&d->library, &uu__nil) == 0 || d->dte == 0 ||
           cvt__check_dte_unique(static_cast<int>(d->dte), &d->library, &g.current->uuid, 0);
}

// A virtual device's own settings.
bool set_virtual(Changing &g)
{
    cvt_device_options &o = g.o;
    qde_device *d = g.d;
    // Whether a device is virtual is read from the stored flags, and for other devices nothing
    // below applies.
    if (!(g.cur->flags & CVT_DEVF_VIRTUAL)) return true;
    if (o.encryption_seen) {
        if (g.kind == QDE_KIND_TAPE) {
            set_bit(&d->flags, CVT_DEVF_HW_ENCRYPT, o.encryption);
        } else {
            // Unlike the warnings in set_fields, an option for the wrong kind fails the device
            // here.
            cvt__error(0, "Error: hardware encryption applies only to virtual tape drives\n");
            return false;
        }
    }
    if (g.kind == QDE_KIND_LIBRARY) {
        if (o.secount_seen) d->n_ses = static_cast<uint32_t>(o.se_count);
        if (o.ieecount_seen) d->n_iees = static_cast<uint32_t>(o.iee_count);
    } else if (o.secount_seen || o.ieecount_seen) {
        cvt__error(0, o.secount_seen ? "Error: se count applies only to virtual libraries\n"
                                     : "Error: iee count applies only to virtual libraries\n");
        return false;
    }
    if (o.vsn != nullptr) std::snprintf(d->vsn, sizeof d->vsn, "%s", o.vsn);
    return true;
}

// The device's own location follows its membership.
void follow_location(Changing &g)
{
    // Runs after the main update, so each change of the location uuid needs a second update of the
    // record. Failures are printed but do not alter the device's outcome. If ownership and the
    // stored uuid already agree, nothing is done.
    qde_device *d = g.d;
    const char *name = g.name;
    int err = 0;
    const bool now_owns = owns_location_kind(d);
    const bool has_location = uu__compare(&d->location, &uu__nil) != 0;
    if (!now_owns && has_location) {
        // The location goes first and the uuid is cleared only if that worked, so the record keeps
        // pointing at a location that could not be removed.
        if (cvt__remove_location(name)) {
            d->location = uu__nil;
            if (!cvt__exec_object(g.updated, nullptr, QOB_OP_UPDATE, nullptr, &err))
                cvt__error(err, "Error: can't remove location uuid from device %s\n", name);
        } else {
            cvt__error(0, "Warning: can't remove location %s\n", name);
        }
    } else if (now_owns && !has_location) {
        uu_uuid location{};
        if (!cvt__make_device_location(name, g.updated, &location)) {
            cvt__error(0, "Error: can't create location for the device %s\n", name);
        } else {
            d->location = location;
            if (!cvt__exec_object(g.updated, nullptr, QOB_OP_UPDATE, nullptr, &err))
                cvt__error(err, "Error:  can't update location uuid in the device %s\n", name);
        }
    }
}

// The changed record stored, and what follows from it.
Outcome store(Changing &g)
{
    cvt_device_options &o = g.o;
    qde_device *d = g.d;
    int err = 0;
    // Hosts left without this device: seen before the update goes out.
    std::vector<uu_uuid> left;
    // Collects hosts on the stored list that are missing from the new one, each once. With stored
    // attachments on host1, host1 and host2 and a new list of host2 only, host1 is added the first
    // time and found in left the second time.
    for (const qde_attachment *a = g.cur->attachments; a != nullptr; a = a->next) {
        bool kept = false;
        for (const qde_attachment *b = d->attachments; b != nullptr; b = b->next)
            if (uu__compare(&a->host, &b->host) == 0) kept = true;
        for (const uu_uuid &u : left)
            if (uu__compare(&u, &a->host) == 0) kept = true;
        if (!kept) left.push_back(a->host);
    }
    if (!cvt__exec_object(g.updated, nullptr, QOB_OP_UPDATE, nullptr, &err)) {
        cvt__error(err, "Error: can't change %s %s\n", cvt__device_kind_word(g.current), g.name);
        // Ends the whole command, whereas the failures found before this point only skip the one
        // device.
        return kEnd;
    }
    // Reported only after the update succeeded, since until then the hosts still have the device.
    for (const uu_uuid &u : left)
        cvt__note_host_without_devices(&u);
    // The update call above is also made in a dry run; what follows acts outside the record and is
    // left out.
    if (kd::cvt::session().flags.dryrun) return kDone;
    // Another host's directory is checked through its daemon, which the
    // connection tells from this host by the session's host data.
    if (d->flags & CVT_DEVF_VIRTUAL) cvt__register_host_data();
    // The record is already stored, so a failed reconfiguration is reported and the remaining
    // steps still run.
    if ((d->flags & CVT_DEVF_VIRTUAL) && !rvd__configure(RVD_CONFIG_CHECK, d, &err))
        cvt__error(err, "Error: couldn't reconfigure device\n");
    cvt__set_drive_lm_attrs(&o, g.updated, g.new_in_library);
    follow_location(g);
    if (o.service_state != 0) {
        tx_text_list *none = nullptr;
        // Runs for both service states and passes a null list for the reason item, so a reason
        // kept from before is not carried over to the new state.
        if (!qob__set_supp(QOB_TYPE_DEVICE, &g.current->uuid, kReasonItem, none, &err))
            cvt__error(err, "Error: can't update out-of-service reason for %s\n", g.name);
    }
    return kDone;
}

// Returns kSkip for trouble with this device alone, so the caller can go on to the next name; kEnd
// can come only from store.
Outcome change_one(const Change &c, const char *name)
{
    cvt_device_options &o = c.o;
    qob_object *current = nullptr;
    int err = 0;
    if (!qob__fetch_by_name(QOB_TYPE_DEVICE, name, &current, &err)) {
        cvt__error(err, "Error: can't fetch device %s\n", name);
        return kSkip;
    }
    qob_object *updated = nullptr;
    // Holds the addresses of the two pointers, not their values, because updated is fetched later.
    // It covers every return below, including those where updated is still null.
    struct Free {
        qob_object **a, **b;
        ~Free()
        {
            qob__free(*a);
            qob__free(*b);
        }
    } release{&current, &updated};
    const qde_device *cur = dev(current);
    const uint32_t kind = cur->flags & QDE_KIND_MASK;
    const bool zantu_device = (cur->flags & QDE_FLAG_ZAN) != 0;
    // Such a library must keep exactly one attachment, so only a full replacement with --attach is
    // accepted.
    if (zantu_device && kind == QDE_KIND_LIBRARY &&
        (o.attach_option == CVT_DEVOPT_ADDATTACH || o.attach_option == CVT_DEVOPT_RMATTACH)) {
        cvt__error(0, "Error: add/remove attachment not permitted for ZANTU library.\n");
        return kSkip;
    }
    // The new object: a copy of the stored one, changed.
    if (!qob__fetch_by_name(QOB_TYPE_DEVICE, name, &updated, &err)) {
        cvt__error(err, "Error: can't fetch device %s\n", name);
        return kSkip;
    }
    // Initialised by position, so the order must match the fields of Changing. flags, zantu and
    // new_in_library are placeholders that the first steps fill in.
    Changing g{c, o,     name, current, updated, cur, dev(updated), kind, zantu_device,
               0, false, false};
    set_common(g);
    if (!set_by_kind(g) || !set_fields(g) || !set_attachments(g) || !check_library_and_dte(g) ||
        !set_virtual(g))
        return kSkip;
    return store(g);
}

} // namespace

extern "C" {

// Returns 0 when all devices were changed, 1 for wrong usage or a device that failed, and 2 when
// the aspec cannot be parsed or names an unknown host.
int cvt__chdev(int argc, char **argv)
{
    cvt_device_options o{};
    if (!cvt__parse_device_options(argc, argv, kChdevOptions, &o)) return 1;
    struct Release {
        cvt_device_options *o;
        cvt_attachment **list;
        ~Release()
        {
            cvt__free_aspec_list(list);
            cvt__free_device_options(o);
        }
    };
    cvt_attachment *attachments = nullptr;
    // Takes the address of the list, which is still null here and is filled in further down, so
    // the early returns after parsing also free it.
    Release release{&o, &attachments};
    const int names = o.names != nullptr ? o.names->count : 0;
    if (names == 0) {
        cvt__error(0, "Error: at least one device name is required.\n");
        return 1;
    }
    if (o.zantu_class) {
        cvt__error(0, "Error: change to class zantu not permitted.\n");
        return 1;
    }
    if (o.aspec != nullptr) {
        if (!cvt__parse_aspec_list(o.aspec, &attachments)) {
            cvt__error(0, "Error: unable to change device attachment; check <aspec> syntax.\n");
            return 2;
        }
        // Hosts are resolved before the first device is touched, so a misspelt host name stops the
        // command with nothing changed.
        for (cvt_attachment *a = attachments; a != nullptr; a = a->next) {
            qob_object *h = nullptr;
            int err = 0;
            if (!qob__fetch_by_name(QOB_TYPE_HOST, a->host, &h, &err)) {
                cvt__error(0, "Error: unable to find host %s\n", a->host);
                return 2;
            }
            a->host_uuid = h->uuid;
            // The role has to be read before the host object is freed.
            const bool media = (reinterpret_cast<qho_host *>(h)->roles & QHO_ROLE_MEDIASERVER) != 0;
            qob__free(h);
            // Removal is allowed for a host that is not a media server, so attachments can still
            // be taken off one that has lost the role.
            if (!media && o.attach_option != CVT_DEVOPT_RMATTACH) {
                cvt__error(0, "Error: host %s is not a media server.\n", a->host);
                return 1;
            }
        }
    }
    Change c{o, attachments, o.library_name != nullptr};
    int status = 0;
    for (int i = 0; i < names; ++i) {
        const Outcome r = change_one(c, o.names->entries[i]);
        // One skipped device makes the final status 1 even if the later ones succeed.
        if (r == kSkip) status = 1;
        if (r == kEnd) {
            status = 1;
            break;
        }
    }
    // Set even if devices failed, since others may have been changed before them. The early
    // returns above do not reach it.
    kd::cvt::session().pending_notify |= CVT_NOTIFY_SCHED_RUN_READY;
    return status;
}

} // extern "C"
