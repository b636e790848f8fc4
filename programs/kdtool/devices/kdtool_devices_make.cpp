// mkdev: checks every option against the kind of device and the devices
// already there, then makes each named device with its attachments, its
// virtual files, its library-manager attributes and its location.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/config/configuration.h"
#include "core/devices/devices.h"
#include "core/devices/virtual_devices.h"
#include "core/media/library_client.h"
#include "core/media/library_manager.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"
#include "programs/kdtool/devices/kdtool_devices.h"
#include "programs/kdtool/hosts/kdtool_hosts.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// The one host os_type that cvt__zantu_os_ok accepts; check_attachments refuses a ZANTU library
// attached to a host of another type.
constexpr int kLinuxOs = 15;
// The se count build_device gives a virtual library when the option was not seen; the iee count
// falls back to 0 instead.
constexpr int kDefaultSes = 16;

const char *text_of(const char *t)
{
    return t != nullptr ? t : "";
}

// The cast relies on a device record beginning with its generic object part, so it may be used
// only on objects of type QOB_TYPE_DEVICE.
qde_device *as_device(qob_object *o)
{
    return reinterpret_cast<qde_device *>(o);
}

std::string uuid_text(const uu_uuid &u)
{
    char t[UU_STRING_SIZE];
    uu__to_string(&u, t);
    return t;
}

// Clearing the flag is what makes later code treat the option as not given; a value stored beside
// a "seen" flag is left in place and no longer read.
void drop(uint8_t *flag, const char *warning)
{
    if (!*flag) return;
    cvt__error(0, "%s", warning);
    *flag = 0;
}
// Frees the option text and nulls the pointer, so later tests against nullptr see the option as
// absent and the text can't be freed a second time.
void drop_text(char **text, const char *warning)
{
    if (*text == nullptr) return;
    cvt__error(0, "%s", warning);
    mm__free("CVcvtool/device option text", *text);
    *text = nullptr;
}
// A yes/no forced to yes; a warning when no was given.
void force_yes(uint8_t *state, const char *warning)
{
    if (*state == CVT_NO) cvt__error(0, "%s", warning);
    *state = CVT_YES;
}

// Packs the drive's position into one number: lsm in bits 0-4, panel in bits 5-9, drive in bits
// 10-14, on top of CVT_DTE_ZANTU. With lsm 1, panel 2 and drive 3 the fields give 1 + 64 + 3072 =
// 0xC41. The masks keep one field from spilling into the next.
uint32_t zantu_drive_dte(const cvt_device_options *o)
{
    return CVT_DTE_ZANTU | (static_cast<uint32_t>(o->lsm) & 0x1f) |
           ((static_cast<uint32_t>(o->panel) & 0x1f) << 5) |
           ((static_cast<uint32_t>(o->drive) & 0x1f) << 10);
}
// A cap uses the same lsm bits as a drive but puts capid in bits 15-18 and leaves the panel and
// drive bits zero. With lsm 1 and capid 2 the fields give 0x10001.
uint32_t zantu_cap_dte(const cvt_device_options *o)
{
    return CVT_DTE_ZANTU | (static_cast<uint32_t>(o->lsm) & 0x1f) |
           ((static_cast<uint32_t>(o->capid) & 0xf) << 15);
}

// Tries the text as a host name first and as a uuid second, so a host whose name looks like a uuid
// is still found by name. On success the caller owns *out and must free it; on failure *out is
// null.
bool fetch_host(const char *name, qho_host **out, int *err)
{
    qob_object *h = nullptr;
    *out = nullptr;
    if (qob__fetch_by_name(QOB_TYPE_HOST, name, &h, err)) {
        *out = reinterpret_cast<qho_host *>(h);
        return true;
    }
    uu_uuid u{};
    if (cvt__parse_uuid_spec(name, &u) && qob__fetch_by_uuid(QOB_TYPE_HOST, &u, &h, err)) {
        *out = reinterpret_cast<qho_host *>(h);
        return true;
    }
    return false;
}

// Every name a device may take and none taken: checked before anything is
// made, so that a refused command leaves no device of its list behind.
bool names_free(const tx_text_list *names)
{
    bool ok = true;
    for (int i = 0; i < names->count; ++i) {
        const char *name = names->entries[i];
        // An empty name fails here because its first character is the terminator, and the loop
        // below then never steps past the end of the text. "drive-1.a" passes; "-drive" and "a b"
        // don't.
        bool valid =
            std::strlen(name) <= QOB_NAME_MAX && std::isalnum(static_cast<unsigned char>(name[0]));
        for (const char *p = name + 1; valid && *p != '\0'; ++p) {
            const unsigned char c = static_cast<unsigned char>(*p);
            valid = c < 0x80 && (std::isalnum(c) || c == '-' || c == '_' || c == '.');
        }
        if (!valid) {
            cvt__error(QDE_ERR_INVALID_NAME, "Error: can't make device %s\n", name);
            ok = false;
            continue;
        }
        bool repeated = false;
        // Looks back through the earlier entries, since a name given twice isn't in the store yet:
        // for "t1 t1" the second one is reported as already existing.
        for (int j = 0; j < i; ++j)
            if (std::strcmp(names->entries[j], name) == 0) repeated = true;
        qob_object *o = nullptr;
        int err = 0;
        if (repeated || qob__fetch_by_name(QOB_TYPE_DEVICE, name, &o, &err)) {
            cvt__error(0, "Error: can't make device %s - it already exists.\n", name);
            ok = false;
        }
        qob__free(o);
    }
    return ok;
}

// Caps: only in ZANTU libraries.
int cvt__make_caps(cvt_device_options *o)
{
    // The missing options are all reported before the function gives up, so one run shows the user
    // everything to add. Returns 1 when every cap was made and 0 otherwise.
    bool ok = true;
    const bool have_library = o->library_name != nullptr && o->library_name[0] != '\0';
    if (!have_library) {
        cvt__error(0, "Error: must specify a library for CAP.\n");
        ok = false;
    } else if (!o->library_is_zantu) {
        cvt__error(0, "Error: specified library is not defined as an ZANTU library type.\n");
        ok = false;
    }
    if (!o->capid_seen) {
        cvt__error(0, "Error: must specify capid.\n");
        ok = false;
    }
    if (!(o->zantu_position & CVT_ZPOS_LSM)) {
        cvt__error(0, "Error: must specify lsm.\n");
        ok = false;
    }
    if (!ok) return 0;
    // For a cap this can only drop the ZAN definition, with a warning; it doesn't refuse the
    // command.
    cvt__check_zantu_options(1, CVT_DEV_CAP, o);
    // The last argument makes the check compare against caps instead of tape drives. No device is
    // exempted, because these caps don't exist yet.
    if (!cvt__check_dte_unique(static_cast<int>(zantu_cap_dte(o)), &o->library_uuid, nullptr, 1))
        return 0;
    for (int i = 0; i < o->names->count; ++i) {
        const char *name = o->names->entries[i];
        qob_object *shell = cvt__make_shell(QOB_TYPE_DEVICE, name);
        qde_device *d = as_device(shell);
        d->flags = QDE_KIND_CAP;
        // Service state 2 is the one value that takes the device out of service; an option left
        // out gives a device in service.
        d->in_service = o->service_state == 2 ? 0 : 1;
        d->dte = zantu_cap_dte(o);
        d->library = o->library_uuid;
        d->zantu_port = d->zan_id = -1;
        int err = 0;
        // The created object isn't asked for, as a cap gets no virtual files, library attributes
        // or location afterwards. The first failure ends the loop, and caps already made stay.
        const int made = cvt__exec_object(shell, nullptr, QOB_OP_CREATE, nullptr, &err);
        qob__free(shell);
        if (!made) {
            cvt__error(err, "Error: can't make device %s\n", name);
            return 0;
        }
    }
    return 1;
}

// The attach points checked and their hosts looked up.
bool check_attachments(cvt_device_options *o, cvt_attachment *list, bool zantu_library)
{
    // Goes through the whole list even after a failure, so that each bad attachment gets its
    // message. It also fills in host_uuid, which build_device hands to qde__add_attachment, so it
    // must run before a device is built.
    bool ok = true;
    for (cvt_attachment *a = list; a != nullptr; a = a->next) {
        // The ZAN id is passed only for a ZANTU library; -1 turns off the comparison of ids, and
        // then an equal attach point on the same host is a conflict by itself.
        if (!cvt__check_attach_unique(a, o->wwn, zantu_library ? o->zanid : -1, nullptr))
            ok = false;
        qho_host *h = nullptr;
        int err = 0;
        // cvt__check_attach_unique lets an unknown host pass without a word, so this is the place
        // where it is reported, once.
        if (!fetch_host(a->host, &h, &err)) {
            cvt__error(0, "Error: unable to find host %s\n", a->host);
            ok = false;
            continue;
        }
        a->host_uuid = h->header.uuid;
        if (zantu_library && !cvt__zantu_os_ok(static_cast<int>(h->os_type))) {
            cvt__error(0, "Error: ZANTU not supported for the OS on %s\n", a->host);
            ok = false;
        }
        if (!(h->roles & QHO_ROLE_MEDIASERVER)) {
            cvt__error(0, "Error: host %s is not a media server.\n", a->host);
            ok = false;
        }
        qob__free(&h->header);
    }
    return ok;
}

// The device object of name as the options describe it; null after the
// message (the object freed).
qob_object *build_device(cvt_device_options *o, const char *name, bool zantu, uint32_t dte,
                         const cvt_attachment *attachments)
{
    // Fills an unsaved object from options that the two option checks have already adjusted. The
    // caller owns the result and frees it after the create call. Warnings leave the build going;
    // errors free the object and return null.
    qob_object *shell = cvt__make_shell(QOB_TYPE_DEVICE, name);
    qde_device *d = as_device(shell);
    const uint32_t kind = o->device_type;
    const bool library = kind == CVT_DEV_LIBRARY;
    const bool zantu_library = library && o->zantu_class;
    // The device type doubles as the kind bits of the flags word; make_one reads it back through
    // QDE_KIND_MASK.
    uint32_t flags = kind;
    if (zantu) flags |= QDE_FLAG_ZAN;
    if (o->vtl_class) flags |= CVT_DEVF_VTL;
    if (o->barcodesrequired == CVT_YES) flags |= CVT_DEVF_BARCODES_REQUIRED;
    if (o->autoclean == CVT_YES) flags |= CVT_DEVF_AUTOCLEAN;
    if (o->cleanemptiest == CVT_YES) flags |= CVT_DEVF_CLEAN_EMPTIEST;
    if (o->auditmoves == CVT_YES) flags |= CVT_DEVF_AUDIT_MOVES;
    // Automount works the other way round from its neighbours: it is on unless the user said no,
    // while the others need an explicit yes.
    if (o->automount != CVT_NO) flags |= CVT_DEVF_AUTOMOUNT;
    if (o->debug == CVT_YES) flags |= CVT_DEVF_DEBUG;
    // Keeps three cases apart: option absent sets neither flag, no sets just the explicit flag,
    // and yes sets both. So an explicit no can be told from silence.
    if (o->unloadrequired != 0) {
        flags |= CVT_DEVF_UNLOAD_EXPLICIT;
        if (o->unloadrequired == CVT_YES) flags |= CVT_DEVF_UNLOAD_REQUIRED;
    }
    // -1 stands for "not set" and stays unless the port or zanid options were seen;
    // cvt__check_attach_unique compares ids only from 0 up, so 0 must not be the default.
    d->zantu_port = d->zan_id = -1;
    if (kind == CVT_DEV_TAPE) {
        d->erate = static_cast<uint32_t>(o->erate_seen ? o->error_rate : cvt__default_error_rate());
        // Zero for a drive outside a library. cvt__set_drive_lm_attrs takes a zero here to mean
        // there are no library attributes to write.
        d->dte = dte;
        d->blocking = static_cast<uint32_t>(o->blocking_factor);
        d->max_blocking = static_cast<uint32_t>(o->max_blocking_factor);
    }
    if (library) {
        if (o->barcodereader_seen) d->barcodes = o->barcode_reader;
        d->clean_count = static_cast<uint32_t>(o->clean_count);
        d->clean_unit = o->clean_unit;
        // Set whatever the options say, as a ZANTU library must have both; this matches what
        // cvt__check_zantu_options forces in the options.
        if (zantu_library) {
            flags |= CVT_DEVF_UNLOAD_REQUIRED;
            d->barcodes = QDE_BARCODES_ENABLED;
        }
    }
    d->in_service = o->service_state == 2 ? 0 : 1;
    if (o->queryfreq_seen) {
        if (library) {
            cvt__error(0, "Warning: query frequency valid only for drives, ignored.\n");
        } else {
            // The option is scaled by 1024 before it is stored, so 60 becomes 61440. A value of 0
            // is stored without the flag, the same as no frequency at all.
            d->query_freq = static_cast<uint32_t>(o->query_frequency) * 1024u;
            if (d->query_freq != 0) flags |= QDE_FLAG_QUERY_FREQ;
        }
    }
    if (o->ejection_seen && !library)
        cvt__error(0, "Warning: ejection type is valid only for libraries, ignored.\n");
    // A given type wins; without one a ZANTU library gets manual ejection and other libraries
    // automatic. Devices that aren't libraries keep the field untouched.
    if (library)
        d->ejection =
            o->ejection_seen ? o->ejection : (zantu_library ? QDE_EJECT_MANUAL : QDE_EJECT_AUTO);
    if (o->minwritable_seen) {
        if (!library)
            cvt__error(0, "Warning: minwritablevolumes is valid only for libraries, ignored.\n");
        else
            d->min_writable = static_cast<uint32_t>(o->min_writable_volumes);
    }
    std::snprintf(d->wwn, sizeof d->wwn, "%s", text_of(o->wwn));
    std::snprintf(d->zantu_userid, sizeof d->zantu_userid, "%s", text_of(o->zantu_userid));
    if (o->port_seen) d->zantu_port = o->zantu_port;
    if (o->zanid_seen) d->zan_id = o->zanid;
    std::snprintf(d->model, sizeof d->model, "%s", text_of(o->model));
    std::snprintf(d->serial, sizeof d->serial, "%s", text_of(o->serial));
    for (const cvt_attachment *a = attachments; a != nullptr; a = a->next) {
        qde_hardware hw{};
        // Hardware details are passed on only if at least one was given. A controller, target or
        // lun of 0 counts as given; a negative one means it was left out.
        const bool has_hw = a->scsi_device[0] != '\0' || a->st_device[0] != '\0' ||
                            a->st_controller >= 0 || a->st_target >= 0 || a->st_lun >= 0;
        std::snprintf(hw.bus_name, sizeof hw.bus_name, "%s", a->scsi_device);
        std::snprintf(hw.device_name, sizeof hw.device_name, "%s", a->st_device);
        hw.bus_number = a->st_controller;
        hw.scsi_target = a->st_target;
        hw.scsi_lun = a->st_lun;
        int err = 0;
        if (qde__add_attachment(d, &a->host_uuid, a->raw, has_hw ? &hw : nullptr, &err) ==
            nullptr) {
            // A repeat within the command's own list is skipped with a warning and the device is
            // still made; other failures give up on the device.
            if (err == QDE_ERR_DUPLICATE_ATTACHMENT) {
                cvt__error(0, "Warning: duplicate attachments on command line ignored.\n");
                continue;
            }
            cvt__error(err, "Error: can't add attachment\n");
            qob__free(shell);
            return nullptr;
        }
        // The first attachment of the list also becomes the ZANTU host of the library, so the
        // order of the user's list matters here.
        if (zantu_library && a == attachments)
            std::snprintf(d->zantu_host, sizeof d->zantu_host, "%s", a->raw);
    }
    if (o->library_name != nullptr && o->library_name[0] != '\0') d->library = o->library_uuid;
    if (o->virtual_dev) {
        flags |= CVT_DEVF_VIRTUAL;
        // Without a vsn option the number is generated inside this call, so devices of one list
        // get one each.
        if (o->vsn != nullptr)
            std::snprintf(d->vsn, sizeof d->vsn, "%s", o->vsn);
        else
            cvt__make_vsn(d->vsn, sizeof d->vsn);
        bool ok = true;
        if (o->encryption == CVT_YES) {
            if (kind == CVT_DEV_TAPE) {
                flags |= CVT_DEVF_HW_ENCRYPT;
            } else {
                cvt__error(0, "Error: hardware encryption applies only to virtual tape drives\n");
                ok = false;
            }
        }
        // The counts belong to virtual libraries. They are refused here for other virtual devices,
        // because cvt__check_virtual_options refuses them only for devices that aren't virtual.
        if (library) {
            d->n_ses = static_cast<uint32_t>(o->secount_seen ? o->se_count : kDefaultSes);
            d->n_iees = static_cast<uint32_t>(o->ieecount_seen ? o->iee_count : 0);
        } else {
            if (o->secount_seen) {
                cvt__error(0, "Error: se count applies only to virtual libraries\n");
                ok = false;
            }
            if (o->ieecount_seen) {
                cvt__error(0, "Error: iee count applies only to virtual libraries\n");
                ok = false;
            }
        }
        if (attachments == nullptr) {
            cvt__error(0, "Error: virtual device requires attach pt\n");
            ok = false;
        }
        if (!ok) {
            qob__free(shell);
            return nullptr;
        }
    }
    // Stored last because the blocks above keep adding bits to the local copy; d->flags must not
    // be relied on earlier in this function.
    d->flags = flags;
    return shell;
}

// Undoes a finished create: the virtual configuration goes first, while the device object that
// describes it still exists, and the object after it. Failures aren't reported, as the caller has
// already printed the error that led here.
void delete_device(const qob_object *made, bool is_virtual)
{
    int err = 0;
    if (is_virtual)
        rvd__configure(RVD_CONFIG_REMOVE, reinterpret_cast<const qde_device *>(made), &err);
    cvt__exec_object(made, nullptr, QOB_OP_DELETE, nullptr, &err);
}

// Creates one device; false after the message (and any undo).
bool make_one(cvt_device_options *o, const char *name, bool zantu, uint32_t dte,
              const cvt_attachment *attachments)
{
    // Order matters: the object is created, then the virtual files, then the library attributes,
    // then the location, and last the object is updated with the location. A failed virtual
    // configuration, location or update undoes what came before it.
    qob_object *shell = build_device(o, name, zantu, dte, attachments);
    if (shell == nullptr) return false;
    qob_object *made = nullptr;
    int err = 0;
    const int ok = cvt__exec_object(shell, &made, QOB_OP_CREATE, nullptr, &err);
    qob__free(shell);
    if (!ok) {
        cvt__error(err, "Error: can't make device %s\n", name);
        return false;
    }
    if (made == nullptr) return true; // --dryrun
    const bool is_virtual = o->virtual_dev != 0;
    // A device of another host is configured through that host's daemon:
    // the connection tells this host from others by the session's host data.
    if (is_virtual) cvt__register_host_data();
    if (is_virtual && !rvd__configure(RVD_CONFIG_CREATE, as_device(made), &err)) {
        cvt__error(err, "Error: couldn't configure virtual device\n");
        // Deletes just the object and not through delete_device, since the configuration failed
        // and there is none to remove.
        cvt__exec_object(made, nullptr, QOB_OP_DELETE, nullptr, &err);
        qob__free(made);
        return false;
    }
    // Needs the created object, because the attribute file is named from the device's uuid. Its
    // result isn't used: a failure prints its own message and the device stays.
    cvt__set_drive_lm_attrs(o, made, 1);
    const qde_device *d = as_device(made);
    // A library gets a location of its own, and so does a drive that stands alone, which shows as
    // a nil library uuid. A drive inside a library and the other kinds skip this step.
    const bool owns_location =
        (d->flags & QDE_KIND_MASK) == QDE_KIND_LIBRARY ||
        ((d->flags & QDE_KIND_MASK) == QDE_KIND_TAPE && uu__compare(&d->library, &uu__nil) == 0);
    if (owns_location) {
        uu_uuid location{};
        if (!cvt__make_device_location(name, made, &location)) {
            cvt__error(0, "Error: couldn't create associated location object\n");
            delete_device(made, is_virtual);
            qob__free(made);
            return false;
        }
        // The location can be made only after the device exists, so its uuid has to be written
        // back with a second store operation.
        as_device(made)->location = location;
        if (!cvt__exec_object(made, nullptr, QOB_OP_UPDATE, nullptr, &err)) {
            cvt__error(err, "Error: couldn't update the location uuid in device\n");
            // Undo runs in reverse: the location just made goes first, then the device, so no
            // location is left without its device.
            cvt__remove_location(name);
            delete_device(made, is_virtual);
            qob__free(made);
            return false;
        }
    }
    qob__free(made);
    return true;
}

// The database name of a drive's attribute file.
std::string db_name(const qob_object *device)
{
    // The path is built from the uuid and not the name. cvt__set_drive_lm_attrs uses it when it
    // has to write the attribute files itself.
    char rel[UU_STRING_SIZE + 2];
    cvcf__make_obj_rel_path(&device->uuid, nullptr, rel);
    return rel;
}

// Gives the factor that turns a usage count into seconds. An unknown unit gives 0, which the
// caller takes as a reason to refuse the usage.
uint64_t unit_seconds(uint32_t unit)
{
    switch (unit) {
    case CVU_UNIT_SECOND:
        return 1;
    case CVU_UNIT_MINUTE:
        return 60;
    case CVU_UNIT_HOUR:
        return 3600;
    case CVU_UNIT_DAY:
        return 86400;
    case CVU_UNIT_WEEK:
        return 604800;
    case CVU_UNIT_MONTH:
        return 2631600;
    case CVU_UNIT_YEAR:
        return 31536000;
    default:
        return 0;
    }
}

} // namespace

extern "C" {

int cvt__zantu_os_ok(int ostype)
{
    return ostype == kLinuxOs ? 1 : 0;
}

// Takes the first eight characters of a new uuid's text, or fewer if the buffer is short: size 5
// gives four characters. Clearing the buffer first guarantees the terminator, and a size of 0 or
// less writes nothing.
void cvt__make_vsn(char *buf, int size)
{
    if (size <= 0) return;
    std::memset(buf, 0, static_cast<size_t>(size));
    uu_uuid u{};
    int err = 0;
    uu__create(&u, &err);
    char t[UU_STRING_SIZE];
    uu__to_string(&u, t);
    std::memcpy(buf, t, static_cast<size_t>(size - 1 < 8 ? size - 1 : 8));
}

// Adjusts the options in place, with warnings, and returns 1 on every path. It must run before the
// attachments are checked and the device is built, because both read the fields changed here.
int cvt__check_zantu_options(int zantu, uint32_t kind, cvt_device_options *o)
{
    if (!zantu) {
        // Clearing the position matters beyond the warning: cvt__mkdev and the cap code read these
        // bits to tell which parts of the position were given.
        if (o->zantu_position != 0) {
            cvt__error(0, "Warning: lsm, panel, and drive not supported for non ZANTU libraries; "
                          "ignored\n");
            o->zantu_position = 0;
        }
        drop_text(&o->zantu_userid, "Warning: userid valid only for ZANTU libraries; ignored\n");
        drop(&o->port_seen, "Warning: port valid only for ZANTU libraries; ignored\n");
        drop(&o->zanid_seen, "Warning: zanid valid only for ZANTU libraries; ignored\n");
        return 1;
    }
    if (kind == CVT_DEV_LIBRARY) {
        drop(&o->autoclean, "Warning: autoclean not supported for ZANTU libraries; ignored\n");
        drop(&o->cleanemptiest,
             "Warning: cleanemptiest not supported for ZANTU libraries; ignored\n");
        drop(&o->cleaninterval_seen,
             "Warning: cleaning interval not supported for ZANTU libraries; ignored\n");
        // Warns only if the user asked for value 1; the two lines after it then set the reader
        // option regardless of what was given.
        if (o->barcodereader_seen && o->barcode_reader == 1)
            cvt__error(0, "Warning: barcode reader required for ZANTU libraries; ignored\n");
        o->barcode_reader = 2;
        o->barcodereader_seen = 1;
        force_yes(&o->barcodesrequired,
                  "Warning: barcodes are required for ZANTU libraries; ignored\n");
        if (o->serial != nullptr || o->vsn != nullptr || o->updateserial) {
            cvt__error(0, "Warning: serial numbers not supported for ZANTU libraries; option "
                          "ignored\n");
            char **t = o->serial != nullptr ? &o->serial : &o->vsn;
            mm__free("CVcvtool/device option text", *t);
            *t = nullptr;
            o->updateserial = 0;
        }
        drop_text(&o->model, "Warning: model not supported for ZANTU libraries; ignored\n");
        drop_text(&o->wwn, "Warning: wwn not supported for ZANTU libraries; ignored\n");
        force_yes(&o->unloadrequired,
                  "Warning: unloadrequired must be enabled for ZANTU libraries; ignored\n");
    } else if (kind == CVT_DEV_TAPE) {
        drop(&o->zantu_class, "Warning: ZAN definition not required for drive definition; "
                              "ignored\n");
        drop_text(&o->uselist, "Warning: uselist not supported for ZANTU libraries; ignored\n");
        force_yes(&o->automount,
                  "Warning: automount required for devices in ZANTU library; ignored\n");
        drop_text(&o->current, "Warning: current not supported for ZANTU libraries; ignored\n");
        drop(&o->usage_seen, "Warning: usage not supported for ZANTU libraries; ignored\n");
        drop_text(&o->model, "Warning: model not supported for ZANTU libraries; ignored\n");
    } else if (kind == CVT_DEV_CAP) {
        drop(&o->zantu_class, "Warning: ZAN definition not required for CAP definition; "
                              "ignored\n");
    }
    return 1;
}

// The two sides differ: for a virtual device unsuitable options are dropped with a warning and the
// result is 1, while for a real device the virtual-only options are errors and the result is 0.
// The se and iee counts of a virtual drive are left for build_device to refuse.
int cvt__check_virtual_options(int is_virtual, int is_library, cvt_device_options *o)
{
    if (is_virtual) {
        drop_text(&o->wwn, "Warning: WWN not supported for virtual devices; ignored\n");
        if (is_library) {
            drop(&o->autoclean,
                 "Warning: autoclean not supported for virtual libraries; ignored\n");
            drop(&o->cleanemptiest,
                 "Warning: cleanemptiest not supported for virtual libraries; ignored\n");
            drop(&o->cleaninterval_seen,
                 "Warning: cleaning interval not supported for virtual libraries; ignored\n");
        } else {
            drop(&o->erate_seen, "Warning: error rate not supported for virtual drives; ignored\n");
        }
        return 1;
    }
    int ok = 1;
    if (o->secount_seen) {
        cvt__error(0, "Error: se count applies only to virtual libraries\n");
        ok = 0;
    }
    if (o->ieecount_seen) {
        cvt__error(0, "Error: iee count applies only to virtual libraries\n");
        ok = 0;
    }
    if (o->vsn != nullptr) {
        cvt__error(0, "Error: \"vsn\" option applies only to virtual devices\n");
        ok = 0;
    }
    return ok;
}

// Looks for another device with the same raw attach point on the same host. Returns 1 when there
// is none and 0 on a conflict or a failed query. The optional device uuid is skipped, so an
// existing device doesn't clash with itself.
int cvt__check_attach_unique(const cvt_attachment *a, const char *wwn, int zan_id,
                             const uu_uuid *device)
{
    std::string raw = a->raw;
    const size_t at = raw.find("$WWN");
    // The placeholder is replaced before the search so that the real path is compared. With no wwn
    // given the text is searched as it stands.
    if (at != std::string::npos && wwn != nullptr && *wwn != '\0') raw.replace(at, 4, wwn);
    std::string shown = raw;
    wst__unmap(shown.data());
    const std::string point = std::string(a->host) + ":" + shown;
    qho_host *h = nullptr;
    int err = 0;
    // An unknown host is reported where its object is looked up.
    if (!fetch_host(a->host, &h, &err)) return 1;
    const std::string selection = "attach.raw " + raw + " attach.host " + uuid_text(h->header.uuid);
    qob__free(&h->header);
    qob_object_list *list = nullptr;
    if (!qob__enum(QOB_TYPE_DEVICE, selection.c_str(), 0, &list, &err)) {
        cvt__error(err, "Error: couldn't check attach %s\n", point.c_str());
        return 0;
    }
    int ok = 1;
    for (int i = 0; list != nullptr && i < list->count; ++i) {
        const qob_list_entry &e = list->entries[i];
        if (device != nullptr && uu__compare(&e.uuid, device) == 0) continue;
        // With a ZAN id, sharing an attach point is allowed between devices of different ids: id 3
        // here conflicts with an existing 3 but not with a 4. A device that can't be fetched is
        // passed over.
        if (zan_id >= 0) {
            qob_object *o = nullptr;
            if (!qob__fetch_by_uuid(QOB_TYPE_DEVICE, &e.uuid, &o, &err)) continue;
            const int theirs = as_device(o)->zan_id;
            qob__free(o);
            if (theirs != zan_id) continue;
        }
        cvt__error(0, "Error: \"%s\" matches existing attach point for device \"%s\"\n",
                   point.c_str(), e.name != nullptr ? e.name : uuid_text(e.uuid).c_str());
        ok = 0;
    }
    qob__free_object_list(list);
    return ok;
}

// Compares the number with each device of the same kind in the library: a cap with caps, a drive
// with tape drives. Returns 1 when it is free. If the library can't be listed or a device can't be
// read it returns 0, so an unfinished check counts as a refusal.
int cvt__check_dte_unique(int number, const uu_uuid *library, const uu_uuid *device, int cap)
{
    const std::string selection =
        std::string(cap ? "type cap in.mc " : "type tape in.mc ") + uuid_text(*library);
    qob_object_list *list = nullptr;
    int err = 0;
    if (!qob__enum(QOB_TYPE_DEVICE, selection.c_str(), 0, &list, &err)) {
        // Looks the library up just to name it in the message; the lookup has its own error
        // variable so that the enumeration error is still the one reported.
        qob_object *lib = nullptr;
        int e2 = 0;
        if (qob__fetch_by_uuid(QOB_TYPE_DEVICE, library, &lib, &e2)) {
            cvt__error(err, "Error: can't enumerate devices in %s\n", text_of(lib->name));
            qob__free(lib);
        } else {
            cvt__error(err, "Error: can't enumerate devices in containing library\n");
        }
        return 0;
    }
    int ok = 1;
    for (int i = 0; ok && list != nullptr && i < list->count; ++i) {
        const qob_list_entry &e = list->entries[i];
        if (device != nullptr && uu__compare(&e.uuid, device) == 0) continue;
        qob_object *o = nullptr;
        if (!qob__fetch_by_uuid(QOB_TYPE_DEVICE, &e.uuid, &o, &err)) {
            cvt__error(err, "Error: can't resolve device %s to check for duplicate dte\n",
                       e.name != nullptr ? e.name : uuid_text(e.uuid).c_str());
            ok = 0;
            break;
        }
        if (static_cast<int>(as_device(o)->dte) == number) {
            cvt__error(0, "Error: dte number %d already assigned to drive %s\n", number,
                       text_of(o->name));
            ok = 0;
        }
        qob__free(o);
    }
    qob__free_object_list(list);
    return ok;
}

// Writes the current tape, use list and usage of a drive in a library. With a daemon connection (h
// at 0 or above) each value goes through it; without one the same values go straight into the
// attribute files. Returns 1 on success or when there is nothing to do.
int cvt__set_drive_lm_attrs(const cvt_device_options *o, const qob_object *device,
                            int new_in_library)
{
    const auto *d = reinterpret_cast<const qde_device *>(device);
    if ((d->flags & QDE_KIND_MASK) != QDE_KIND_TAPE || d->dte == 0) return 1;
    const bool wanted = o->current != nullptr || o->uselist != nullptr || o->usage_seen;
    // A drive new to its library goes on even without such options, because it must get its first
    // use list.
    if (!wanted && !new_in_library) return 1;
    int err = 0;
    const int h = qlm__open(nullptr, d, nullptr, &err);
    const std::string db = db_name(device);
    // Shown only in verbose mode, since a missing daemon isn't a failure here: the file path takes
    // over.
    if (h < 0 && kd::cvt::session().verbose)
        cvt__error(err, "Warning: unable to connect to kdrobotd\n");
    bool ok = true;
    if (o->current != nullptr) {
        int kind = 0;
        char element[64] = "";
        // The text must decode to an element of kind 2. If it decodes to another kind there may be
        // no error code yet, so one is supplied for the message.
        if (!qlm__decode_element(o->current, 0, &kind, element, &err) || kind != 2) {
            if (err == 0) err = LM_ERR_SE_REQUIRED;
            cvt__error(err, "Error: decoding element\n");
            ok = false;
        } else if (h >= 0 ? !qlm__set_attr(h, LM_ATTR_CURRENT_TAPE, o->current, &err)
                          : !cvcf__set_dev_attr(&cvd__admin_cdesc, db.c_str(), LM_ATTR_CURRENT_TAPE,
                                                0, o->current, 0, &err)) {
            cvt__error(err, "Error: setting current\n");
            ok = false;
        }
    }
    if (ok) {
        // The use list is rewritten even when it wasn't asked for. A given list wins and a new
        // drive gets "all"; an existing drive keeps its present list, except that an empty,
        // unreadable or "none" list becomes "all".
        std::string use = "all";
        if (o->uselist != nullptr) {
            use = o->uselist;
        } else if (!new_in_library) {
            char present[512] = "";
            int e = 0;
            const bool read = h >= 0
                                  ? qlm__inq_attr(h, LM_ATTR_USE, 0, nullptr, present,
                                                  sizeof present, nullptr, &e) != 0
                                  : cvcf__inq_dev_attr(&cvd__admin_cdesc, db.c_str(), LM_ATTR_USE,
                                                       0, present, sizeof present, &e) != 0;
            // A missing parameter or missing database just means no list was stored yet, so it
            // isn't an error; other read failures stop the work only when they came through the
            // daemon.
            if (!read && e != CVCF_ERR_PARAM_NOT_FOUND && e != CVCF_ERR_NO_DEVICE_DB && h >= 0) {
                cvt__error(e, "Error: reading uselist\n");
                ok = false;
            }
            use = read && present[0] != '\0' && std::strcmp(present, "none") != 0 ? present : "all";
        }
        if (ok && (h >= 0 ? !qlm__set_uselist(h, LM_UL_REPLACE, use.c_str(), &err)
                          : !cvcf__set_dev_attr(&cvd__admin_cdesc, db.c_str(), LM_ATTR_USE, 0,
                                                use.c_str(), 0, &err))) {
            cvt__error(err, "Error: setting uselist\n");
            ok = false;
        }
    }
    if (ok && o->usage_seen) {
        if (h >= 0) {
            // The daemon takes the count and its unit as a pair and needs no conversion, unlike
            // the file branch below.
            int32_t v[2] = {o->usage_count, static_cast<int32_t>(o->usage_unit)};
            if (!qlm__set_attr(h, LM_ATTR_DRIVE_USAGE, v, &err)) {
                cvt__error(err, "Error: setting drive usage\n");
                ok = false;
            }
        } else {
            // The file keeps seconds in 32 bits: a longer usage is refused
            // rather than stored wrapped.
            const uint64_t per = unit_seconds(o->usage_unit);
            // Multiplied in 64 bits so the range test below sees the true product. 68 years is
            // 2144448000 seconds and fits; 69 years is 2175984000, above 0x7fffffff, and is
            // refused. A negative count is taken as 0.
            const uint64_t seconds =
                per * static_cast<uint64_t>(o->usage_count < 0 ? 0 : o->usage_count);
            int32_t value = static_cast<int32_t>(seconds);
            if (per == 0 || seconds > 0x7fffffffu) {
                cvt__error(CVCF_ERR_BAD_PARAM, "Error: setting drive usage\n");
                ok = false;
            } else if (!cvcf__set_dev_attr(&cvd__admin_cdesc, db.c_str(), LM_ATTR_TIME_USED, 0,
                                           &value, 0, &err)) {
                cvt__error(err, "Error: setting drive usage\n");
                ok = false;
            }
        }
    }
    // Runs after failures too, so an open connection is closed on every path. Without one, the
    // databases are marked dirty and dropped after the direct writes.
    if (h >= 0) {
        if (!qlm__close(h, &err)) ok = false;
    } else if (!cvcf__tweak_dev_dbs(CVCF_DEVDB_DIRTY | CVCF_DEVDB_DROP, &err)) {
        cvt__error(err, "Error: updating database\n");
        ok = false;
    }
    return ok ? 1 : 0;
}

// Returns 0 when every device was made and 1 otherwise. The checks collect their errors in ok, and
// nothing is created until all of them have passed.
int cvt__mkdev(int argc, char **argv)
{
    cvt_device_options o;
    if (!cvt__parse_device_options(argc, argv, cvt__mkdev_options, &o)) return 1;
    bool ok = true;
    const uint32_t kind = o.device_type;
    if (o.names == nullptr || o.names->count == 0) {
        cvt__error(0, "Error: at least one device name is required.\n");
        ok = false;
    }
    if (kind == 0) {
        cvt__error(0, "Error: --type option is required.\n");
        ok = false;
    }
    if (o.names != nullptr && !names_free(o.names)) ok = false;
    if (o.zantu_class && kind == CVT_DEV_LIBRARY && !o.zanid_seen) {
        cvt__error(0, "Error: --zanid required for ZANTU libraries.\n");
        ok = false;
    }
    if (!ok) {
        cvt__free_device_options(&o);
        return 1;
    }
    // Caps leave here because cvt__make_caps does its own checks and takes no attachments or
    // virtual options.
    if (kind == CVT_DEV_CAP) {
        const int made = cvt__make_caps(&o);
        cvt__free_device_options(&o);
        return made ? 0 : 1;
    }
    const bool have_library = o.library_name != nullptr && o.library_name[0] != '\0';
    // Must be worked out before the option check below, which clears zantu_class for a tape drive;
    // taken afterwards, a ZAN drive without a library would lose its ZAN flag.
    const bool zantu = o.library_is_zantu || o.zantu_class;
    cvt__check_zantu_options(zantu, kind, &o);
    const bool zantu_library = kind == CVT_DEV_LIBRARY && o.zantu_class;
    uint32_t dte = 0;
    if (zantu && kind == CVT_DEV_TAPE) {
        if (have_library) {
            // The three low bits record lsm, panel and drive, and all must be set: lsm and panel
            // alone would leave a drive number that was never given.
            if ((o.zantu_position & 7) != 7) {
                cvt__error(0, "Error: must specify --lsm, --panel, and --drive when adding drive "
                              "to ZAN library.\n");
                ok = false;
            } else if (!o.library_is_zantu) {
                cvt__error(0, "Error: specified library is not defined as an ZAN library type.\n");
                ok = false;
            } else {
                // An explicit dte number takes precedence over the one packed from the position.
                dte = o.dte_seen ? static_cast<uint32_t>(o.dte) : zantu_drive_dte(&o);
                if (!cvt__check_dte_unique(static_cast<int>(dte), &o.library_uuid, nullptr, 0))
                    ok = false;
            }
        } else if (o.zantu_position != 0) {
            cvt__error(0, "Error: zan tape device description also requires a library "
                          "specification.\n");
            ok = false;
        }
    } else if (!zantu) {
        // Outside ZANTU the library and the dte number go together: either both are given, and the
        // number must be free in that library, or neither is.
        if (have_library && !o.dte_seen) {
            cvt__error(0, "Error: library specification also requires a dte number.\n");
            ok = false;
        } else if (o.dte_seen && !have_library) {
            cvt__error(0, "Error: dte number also requires a library specification.\n");
            ok = false;
        } else if (o.dte_seen) {
            dte = static_cast<uint32_t>(o.dte);
            if (!cvt__check_dte_unique(o.dte, &o.library_uuid, nullptr, 0)) ok = false;
        }
    }
    // Has to come before the attachments: both option checks may drop the wwn, and the attach
    // check puts that wwn into the paths it compares.
    if (!cvt__check_virtual_options(o.virtual_dev, kind == CVT_DEV_LIBRARY, &o)) ok = false;
    cvt_attachment *attachments = nullptr;
    if (zantu_library && o.aspec == nullptr) {
        cvt__error(0, "Error: Must specify --attach information for ZANTU library.\n");
        ok = false;
    } else if (o.aspec != nullptr) {
        if (!cvt__parse_aspec_list(o.aspec, &attachments)) {
            cvt__error(0, "Error: Unable to create device attachment.  Check <aspec> format.\n");
            ok = false;
        } else if (!check_attachments(&o, attachments, zantu_library)) {
            ok = false;
        }
    }
    // The attachment list is shared by all the devices, so it is freed only after the loop. The
    // loop ends at the first failure; devices made before it stay.
    for (int i = 0; ok && i < o.names->count; ++i)
        ok = make_one(&o, o.names->entries[i], zantu, dte, attachments);
    cvt__free_aspec_list(&attachments);
    cvt__free_device_options(&o);
    // Only noted in the session here, and only when the whole list succeeded.
    if (ok) kd::cvt::session().pending_notify |= CVT_NOTIFY_SERVICED_CONFIG;
    return ok ? 0 : 1;
}

} // extern "C"
