// lsdev: the device objects as names, one line each or a long block each,
// with their reservations, mounted volumes, borrowed state and the
// description read from the hardware.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

#include "core/config/configuration.h"
#include "core/devices/ndmp_interface_manager.h"
#include "core/media/device_manager.h"
#include "core/media/library_manager.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/processes/option_parsing.h"
#include "programs/kdtool/devices/kdtool_devices.h"
#include "programs/kdtool/media/kdtool_media.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

namespace
{

// Device objects are gathered into one list, by attach point or by name, and walked once under the
// filters for type, reservation and service state. A device that passes may be probed for its
// hardware description, then comes out as a bare name, a single line or a long block, the last
// followed by a library's geometry if asked for. Reservations are read once before the walk and
// shared through the Listing, which also remembers the current library. The order of the list
// matters: a drive or cap is indented only if it follows its own library.
constexpr unsigned kValue = GO_TAKES_VALUE;
constexpr int kRightQueryDevs = 13;
constexpr int kKdtoolComponent = 51;
constexpr int kReasonItem = 5105;
// This bit of the device flags has a meaning only while in_service is off: it tells a device taken
// out automatically from one taken out by request.
constexpr uint32_t kAutoOutOfService = 0x200000;

constexpr go__option kLsdevOptions[] = {
    {'a', "attach", 0, kValue | CVT_DEVOPT_ATTACH},
    {'d', "description", 2, CVT_DEVOPT_DESCRIPTION},
    {'g', "geometry", 3, CVT_DEVOPT_GEOMETRY},
    {'e', "me", 0, CVT_DEVOPT_ME},
    {'H', "nohierarchy", 3, CVT_DEVOPT_NOHIERARCHY},
    {'l', "long", 0, CVT_DEVOPT_LONG},
    {'m', "mounted", 3, CVT_DEVOPT_MOUNTED},
    {'N', "nocomm", 0, CVT_DEVOPT_NOCOMM},
    {'s', "short", 0, CVT_DEVOPT_SHORT},
    {'o', "inservice", 3, CVT_DEVOPT_INSERVICE},
    {'O', "notinservice", 6, CVT_DEVOPT_NOTINSERVICE},
    {'r', "reserved", 7, CVT_DEVOPT_RESERVED},
    {'b', "borrowed", 7, CVT_DEVOPT_BORROWED},
    {'T', "notype", 3, CVT_DEVOPT_NOTYPE},
    {'t', "type", 0, kValue | CVT_DEVOPT_TYPE},
    {'v', "reservations", 7, CVT_DEVOPT_RESERVATIONS},
    {'V', "verbose", 0, CVT_DEVOPT_VERBOSE},
    {0, nullptr, 0, 0},
};

const qde_device *dev(const qob_object *o) { return reinterpret_cast<const qde_device *>(o); }
uint32_t kind(const qob_object *o) { return dev(o)->flags & QDE_KIND_MASK; }
const char *name_of(const qob_object *o) { return o->name != nullptr ? o->name : ""; }
const char *yes_no(bool b) { return b ? "yes" : "no"; }
// True for a GUI session or a positive key flag. It adds a colon to names in the one-line form,
// shortens the WWN label, repeats the reason label on each reason line and drops the closing
// pingdev hint.
bool short_messages()
{
    const auto &s = kd::cvt::session();
    return s.gui || s.flags.key > 0;
}

// A host whose name can't be looked up is shown by its uuid text, so a reservation or attachment
// can still be told apart from others.
std::string host_name(const uu_uuid &host)
{
    char buf[256] = "";
    int err = 0;
    if (!qob__host_u2n(&host, buf, &err)) {
        char t[UU_STRING_SIZE];
        uu__to_string(&host, t);
        return t;
    }
    return buf;
}

// Everything one listing shares.
struct Listing {
    cvt_device_options o{};
    qsd_res *reservations = nullptr;
    // This points into the device list that cvt__lsdev walks and frees; the Listing doesn't own
    // it, so the destructor leaves it alone.
    const qob_object *library = nullptr; // the current library
    bool missing_description = false;
    // The destructor releases the reservations and the parsed options on each return from
    // cvt__lsdev, so the early returns there need no cleanup of their own for these two.
    ~Listing()
    {
        qsd__free_res(&reservations);
        cvt__free_device_options(&o);
    }
};

// The probe's outcome for one device.
struct Described {
    // have says that the probe returned inquiry data. probed says only that talking to the device
    // was allowed, and it is set even when the probe failed, so hw may still hold its zero values
    // while probed is true.
    bool have = false, probed = false;
    int cached = 0;
    cvcf_device_info info{};
    cvt_hw_state hw{};
};

const char *mode_word(int mode)
{
    static const char *const words[] = {"unmounted", "read", "write", "overwrite", "overwrite*"};
    return mode >= 0 && mode <= 4 ? words[mode] : "??";
}

// The mount record of a drive; false when it cannot be read.
bool mount_of(const qob_object *d, qdv_mount_info *m)
{
    *m = qdv_mount_info{};
    // The record was cleared just above, so a read that fails without filling it leaves mode 0,
    // which the printers take as unmounted.
    int err = 0;
    return qdv__read_mount_db(&d->uuid, m, &err) != 0;
}

} // namespace

extern "C" {

// Turns seconds into at most two units, largest first; text must hold CVT_USAGE_TEXT_SIZE bytes.
// 90061 seconds is one day, one hour and 61 seconds over: the day and the hour are given and the
// rest is dropped, not rounded.
char *cvt__usage_text(int seconds, char *text)
{
    static const struct {
        // The table has to stay in descending order, because the loop takes the largest unit first
        // and carries the remainder down. A year counts as 365 days and a month as 30.
        int seconds, unit;
    } units[] = {{31536000, CVU_UNIT_YEAR}, {2592000, CVU_UNIT_MONTH}, {604800, CVU_UNIT_WEEK},
                 {86400, CVU_UNIT_DAY},     {3600, CVU_UNIT_HOUR},      {60, CVU_UNIT_MINUTE},
                 {1, CVU_UNIT_SECOND}};
    if (seconds <= 0) {
        std::strcpy(text, "none");
        return text;
    }
    std::string out;
    int left = seconds, parts = 0;
    for (const auto &u : units) {
        if (parts == 2 || left <= 0) break;
        // A unit that doesn't fit is passed over without using up one of the two parts, so 86460
        // seconds gives one day and one minute, with no zero hours between.
        if (left < u.seconds) continue;
        char buf[CVU_TIMEUNITS_TEXT_MAX];
        if (!out.empty()) out += ", ";
        out += cvu__timeunits_to_text(left / u.seconds, u.unit, buf);
        left %= u.seconds;
        ++parts;
    }
    std::snprintf(text, CVT_USAGE_TEXT_SIZE, "%s", out.c_str());
    return text;
}

// Has two forms. With a line buffer it fills in fixed-width columns and prints nothing, and the
// buffer must hold CVT_MOUNT_LINE_SIZE bytes; with a null buffer it prints the rows of the long
// block.
void cvt__print_mount_state(const qob_object *device, const qdv_mount_info *m, char *line)
{
    (void)device;
    char format[QDV_LFMT_TEXT_MAX] = "";
    // The format is converted only for a mounted volume; for mode 0 the text stays empty and the
    // column is blank.
    if (m->rw_mode != 0) qdv__lfmt_to_text(m->lformat, format);
    // The length is bounded by the field, so a volume id that fills it without a terminating zero
    // is still read correctly.
    const std::string volume(m->volume_id, strnlen(m->volume_id, sizeof m->volume_id));
    if (line != nullptr) {
        std::snprintf(line, CVT_MOUNT_LINE_SIZE, " %-10s %-7s %-12s %-12s", mode_word(m->rw_mode),
                      format, volume.c_str(), "");
        return;
    }
    if (m->rw_mode == 0) {
        cvt__print("    Mount state:            unmounted\n");
        return;
    }
    cvt__print("    Mount state:            mounted\n");
    cvt__print("        Mount mode:             %s\n", mode_word(m->rw_mode));
    cvt__print("        Volume format:          %s\n", format);
    if (!volume.empty()) cvt__print("        Volume ID:              %s\n", volume.c_str());
}

// Prints what the administrative server's drive database knows, one request for each attribute.
// Failures don't return early: none records that the drive has no database, failed that a real
// error was reported, and later rows look at both.
void cvt__print_drive_attrs(const qob_object *device)
{
    char rel[UU_STRING_SIZE + 2];
    cvcf__make_obj_rel_path(&device->uuid, nullptr, rel);
    const bool zantu = (dev(device)->flags & QDE_FLAG_ZAN) != 0;
    char value[512] = "";
    int err = 0;
    bool none = false;
    // Fetches one text attribute. A missing database sets none, so later calls answer with the
    // placeholder without asking the server again; a missing parameter gives the placeholder for
    // this attribute alone. Any other error gives an empty string and leaves its code in err for
    // fail_if.
    auto text = [&](int code, const char *unset) -> std::string {
        if (none) return code == LM_ATTR_CURRENT_TAPE ? "[unknown]" : unset;
        value[0] = '\0';
        if (cvcf__inq_dev_attr(&cvd__admin_cdesc, rel, code, 0, value, sizeof value, &err))
            return value;
        if (err == CVCF_ERR_NO_DEVICE_DB) {
            none = true;
            return code == LM_ATTR_CURRENT_TAPE ? "[unknown]" : unset;
        }
        if (err == CVCF_ERR_PARAM_NOT_FOUND) return unset;
        return std::string();
    };
    bool failed = false;
    // Must be called right after text, because the two share err. It returns false from the first
    // real error on, which keeps the remaining rows from being printed and the same message from
    // being repeated.
    auto fail_if = [&](const std::string &v) {
        if (v.empty() && !none && err != CVCF_ERR_PARAM_NOT_FOUND && err != 0) {
            cvt__error(err, "Error: unable to open drive database\n");
            failed = true;
        }
        return !failed;
    };
    std::string v = text(LM_ATTR_CURRENT_TAPE, "[unknown]");
    if (fail_if(v)) cvt__print("    Current tape:           %s\n", v.c_str());
    if (!failed && !zantu) {
        v = text(LM_ATTR_USE, "[not set]");
        if (fail_if(v)) cvt__print("    Use list:               %s\n", v.c_str());
    }
    if (!failed) {
        // The time used is fetched as a binary 32-bit number rather than as text, so it can't go
        // through the text helper and handles its errors here.
        int32_t seconds = 0;
        std::string usage = "[not set]";
        if (!none) {
            if (cvcf__inq_dev_attr(&cvd__admin_cdesc, rel, LM_ATTR_TIME_USED, 0, &seconds,
                                   sizeof seconds, &err)) {
                char t[CVT_USAGE_TEXT_SIZE];
                usage = cvt__usage_text(seconds, t);
            } else if (err != CVCF_ERR_PARAM_NOT_FOUND && err != CVCF_ERR_NO_DEVICE_DB) {
                cvt__error(err, "Error: unable to open drive database\n");
                failed = true;
            }
        }
        if (!failed) cvt__print("    Drive usage:            %s\n", usage.c_str());
    }
    if (!failed && !zantu) {
        int32_t cleaning = 0;
        const char *c = "[unknown]";
        // A failed request isn't reported for this attribute; the row just keeps "[unknown]".
        if (!none && cvcf__inq_dev_attr(&cvd__admin_cdesc, rel, LM_ATTR_CLEANING_REQUIRED, 0,
                                        &cleaning, sizeof cleaning, &err))
            c = yes_no(cleaning != 0);
        cvt__print("    Cleaning required:      %s\n", c);
    }
    int e = 0;
    // Reached on every path, since errors above set a flag instead of returning.
    cvcf__tweak_dev_dbs(CVCF_DEVDB_DROP, &e);
}

} // extern "C"

namespace
{

std::string state_word(const qob_object *d)
{
    if (dev(d)->in_service) return "in service";
    return (dev(d)->flags & kAutoOutOfService) ? "auto not in service" : "not in service";
}

// False when hierarchy is turned off, when no library is current, or when the device belongs to
// another one. A drive listed without its library is therefore shown as a plain "drive", without
// its element number.
bool under_library(const Listing &l, const qob_object *d)
{
    return !l.o.nohierarchy && l.library != nullptr &&
           uu__compare(&dev(d)->library, &l.library->uuid) == 0;
}

const qsd_res *reservation_of(const Listing &l, const qob_object *d)
{
    // Returns the first match, so the one-line form names a single holder; the long block goes
    // through the whole chain itself.
    for (const qsd_res *r = l.reservations; r != nullptr; r = r->next)
        if (r->kind == QSD_RES_DEVICE && uu__compare(&r->resource, &d->uuid) == 0) return r;
    return nullptr;
}

// The one-line form; false when the line is left out.
bool one_line(Listing &l, const qob_object *d, const Described &desc)
{
    std::string kind_col;
    const uint32_t k = kind(d);
    const uint32_t dte = dev(d)->dte;
    // With --notype the text stays empty, but the final print still pads the column, so names line
    // up as before.
    if (!l.o.notype) {
        char buf[64];
        if (k == QDE_KIND_LIBRARY) {
            kind_col = "library";
        } else if (k == QDE_KIND_CAP) {
            // A cap's position is packed into dte: bits 0 to 4 hold the first number and bits 15
            // to 18 the second. A dte of 0x10003 prints as "3,2".
            kind_col = under_library(l, d) ? "  cap" : "cap";
            std::snprintf(buf, sizeof buf, " %d,%d", static_cast<int>(dte & 0x1f),
                          static_cast<int>((dte >> 15) & 0xf));
            kind_col += buf;
        } else if (k == QDE_KIND_TAPE) {
            if (under_library(l, d)) {
                kind_col = "  drive";
                // The marker bit says that dte holds three packed five-bit numbers instead of one
                // plain element number. Apart from the marker, a value of 0xc41 gives 1 from the
                // low bits, 2 after a shift by 5 and 3 after a shift by 10, printed as "1,2,3".
                if (dte & CVT_DTE_ZANTU)
                    std::snprintf(buf, sizeof buf, " %d,%d,%d ", static_cast<int>(dte & 0x1f),
                                  static_cast<int>((dte >> 5) & 0x1f),
                                  static_cast<int>((dte >> 10) & 0x1f));
                else
                    std::snprintf(buf, sizeof buf, " %-2d", static_cast<int>(dte));
                kind_col += buf;
            } else {
                kind_col = "drive";
            }
        }
    }
    std::string name = name_of(d);
    if (short_messages()) name += ":";
    std::string suffix;
    const qsd_res *r = reservation_of(l, d);
    // A line has room for one suffix, chosen in the order reservation, borrowed, mounted,
    // description. A device that isn't reserved or borrowed falls through to the next option that
    // was given.
    if (l.o.reservations && r != nullptr) {
        char buf[400];
        std::snprintf(buf, sizeof buf, "  in use by %s on %s, process %d",
                      cvu__component_name(r->component), host_name(r->host).c_str(), r->pid);
        suffix = buf;
    } else if (l.o.borrowed && k == QDE_KIND_TAPE && cvt__borrow_cookie(name_of(d)) != 0) {
        suffix = "borrowed";
    } else if (l.o.mounted && k == QDE_KIND_TAPE) {
        qdv_mount_info m;
        // The result is ignored, unlike in the long block: a record that couldn't be read is shown
        // like an unmounted drive.
        mount_of(d, &m);
        // With --short and --mounted together, unmounted drives are left out altogether.
        if (l.o.short_count && m.rw_mode == 0) return false;
        char line[CVT_MOUNT_LINE_SIZE];
        cvt__print_mount_state(d, &m, line);
        suffix = line;
    } else if (l.o.description && desc.have) {
        suffix = std::string(" ") + desc.info.vendor + " " + desc.info.product + " (" +
                 desc.info.prom + ")";
        if (desc.info.serial[0] != '\0') suffix += std::string(" Serial number ") + desc.info.serial;
        if (desc.cached) suffix += " (cached)";
    }
    cvt__print("%-20s%-16s %-20s%s\n", kind_col.c_str(), name.c_str(), state_word(d).c_str(),
               suffix.c_str());
    return true;
}

// Why the device went out of service, and when it comes back.
void print_out_of_service(const qob_object *d, const qde_device *v)
{
    // A device in service, or one taken out by request, has no recorded reason to show, so nothing
    // is fetched for it.
    if (v->in_service || !(v->flags & kAutoOutOfService)) return;
    tx_text_list *reasons = nullptr;
    int err = 0;
    if (!qob__fetch_supp(QOB_TYPE_DEVICE, &d->uuid, kReasonItem, &reasons, &err)) {
        cvt__error(err, "Error: can't fetch supplemental device data\n");
    } else if (reasons == nullptr || reasons->count == 0) {
        cvt__print("    Not in service reason:  none available\n");
    } else {
        // The label stands on the first reason and later lines are padded to the same column,
        // except with short messages, where each line carries it.
        for (int i = 0; i < reasons->count; ++i)
            cvt__print("    %-24s%s\n", i == 0 || short_messages() ? "Not in service reason:" : "",
                       reasons->entries[i]);
    }
    tx__free_text_list(&reasons);
    // A return time of 0 means the device doesn't come back by itself. Otherwise the time is shown
    // in the local zone as month/day.hour:minute; tm_mon counts from 0, hence the added 1.
    if (v->rts_time != 0) {
        const time_t t = static_cast<time_t>(v->rts_time);
        struct tm tm {
        };
        localtime_r(&t, &tm);
        cvt__print("    Auto in service time:   %02d/%02d.%02d:%02d\n", tm.tm_mon + 1, tm.tm_mday,
                   tm.tm_hour, tm.tm_min);
    } else {
        cvt__print("    Auto in service time:   none; kdtool \"chdev --inservice\" or Web "
                   "tool equivalent required\n");
    }
}

// A drive's library place and its settings.
void print_drive_settings(const qde_device *v)
{
    // A nil library uuid marks a stand-alone drive, which gets no library row. If the name lookup
    // fails, the uuid text is shown instead.
    if (uu__compare(&v->library, &uu__nil) != 0) {
        char lib[256] = "";
        int err = 0;
        if (!qob__dev_u2n(&v->library, lib, &err)) uu__to_string(&v->library, lib);
        cvt__print("    Library:                %s\n", lib);
    }
    if (v->dte != 0) {
        // This is the packing that one_line prints as three numbers, here given a row for each;
        // without the marker bit, dte is the element number itself.
        if (v->dte & CVT_DTE_ZANTU) {
            cvt__print("    LSM:                    %d\n", static_cast<int>(v->dte & 0x1f));
            cvt__print("    Panel:                  %d\n", static_cast<int>((v->dte >> 5) & 0x1f));
            cvt__print("    Drive:                  %d\n", static_cast<int>((v->dte >> 10) & 0x1f));
        } else {
            cvt__print("    DTE:                    %d\n", static_cast<int>(v->dte));
        }
    }
    cvt__print("    Automount:              %s\n", yes_no(v->flags & CVT_DEVF_AUTOMOUNT));
    if (v->erate != 0) {
        // The rate is compared as a signed number, so a stored 0xffffffff reads as -1 and means
        // disabled. A rate of 0 gets no row.
        if (static_cast<int32_t>(v->erate) == -1)
            cvt__print("    Error rate:             [disabled]\n");
        else
            cvt__print("    Error rate:             %d\n", static_cast<int>(v->erate));
    }
    // The frequency counts only when its flag is set and the value isn't 0; either one missing
    // prints as undetermined.
    if ((v->flags & QDE_FLAG_QUERY_FREQ) && v->query_freq != 0)
        cvt__print("    Query frequency:        %u (from object)\n", v->query_freq);
    else
        cvt__print("    Query frequency:        [undetermined]\n");
}

// A library's settings.
void print_library_settings(const qde_device *v, bool zantu)
{
    static const char *const readers[] = {"default (hardware-selected)", "no", "yes"};
    cvt__print("    Barcode reader:         %s\n", v->barcodes <= 2 ? readers[v->barcodes] : "??");
    cvt__print("    Barcodes required:      %s\n", yes_no(v->flags & CVT_DEVF_BARCODES_REQUIRED));
    if (!zantu) {
        cvt__print("    Auto clean:             %s\n", yes_no(v->flags & CVT_DEVF_AUTOCLEAN));
        char t[CVU_TIMEUNITS_TEXT_MAX] = "(not set)";
        // The unit decides whether an interval is set; with unit 0 the count is ignored and "(not
        // set)" stays.
        if (v->clean_unit != 0)
            cvu__timeunits_to_text(static_cast<int>(v->clean_count),
                                   static_cast<int>(v->clean_unit), t);
        cvt__print("    Clean interval:         %s\n", t);
        cvt__print("    Clean using emptiest:   %s\n", yes_no(v->flags & CVT_DEVF_CLEAN_EMPTIEST));
    }
    if (kd::cvt::session().flags.dunvale)
        cvt__print("    Audit moves:            %s\n", yes_no(v->flags & CVT_DEVF_AUDIT_MOVES));
    // The row appears only if the setting was made explicitly, so an absent row is not the same as
    // "no".
    if (v->flags & CVT_DEVF_UNLOAD_EXPLICIT)
        cvt__print("    Unload required:        %s\n", yes_no(v->flags & CVT_DEVF_UNLOAD_REQUIRED));
    cvt__print("    Ejection type:          %s\n", v->ejection == 1   ? "auto"
                                                   : v->ejection == 2 ? "ondemand"
                                                   : v->ejection == 4 ? "manual"
                                                                      : "??");
    cvt__print("    Min writable volumes:   %u\n", v->min_writable);
}

// A drive's blocking factors and a CAP's place.
void print_blocking_and_cap(const qob_object *d, const qde_device *v, uint32_t k)
{
    if (k == QDE_KIND_TAPE) {
        if (v->blocking != 0)
            cvt__print("    Blocking factor:        %u\n", v->blocking);
        else
            cvt__print("    Blocking factor:        (default)\n");
        if (v->max_blocking != 0)
            cvt__print("    Max blocking factor:    %u\n", v->max_blocking);
        else
            cvt__print("    Max blocking factor:    (default)\n");
        // Only a drive that belongs to a library has its database attributes read, which costs
        // requests to the administrative server.
        if (uu__compare(&v->library, &uu__nil) != 0) cvt__print_drive_attrs(d);
    }
    if (k == QDE_KIND_CAP) {
        char lib[256] = "";
        int err = 0;
        if (!qob__dev_u2n(&v->library, lib, &err)) uu__to_string(&v->library, lib);
        cvt__print("    Library:                %s\n", lib);
        // The same bits as in the one-line form: a dte of 0x10003 gives LSM 3 and CAP id 2.
        cvt__print("    LSM:                    %d\n", static_cast<int>(v->dte & 0x1f));
        cvt__print("    CAP id:                 %d\n", static_cast<int>((v->dte >> 15) & 0xf));
    }
}

// A drive's or library's attachments and how they connect.
void print_attachments(const Listing &l, const qde_device *v, uint32_t k, bool zantu,
                       const Described &desc)
{
    int i = 1;
    for (const qde_attachment *a = v->attachments; a != nullptr; a = a->next, ++i) {
        std::string raw = a->raw_name;
        // The stored name carries '~' where the shown one has ':'. Only this copy is changed, so
        // the object keeps its own spelling.
        for (char &c : raw)
            if (c == '~') c = ':';
        cvt__print("    Attachment %i:\n", i);
        cvt__print("        Host:               %s\n", host_name(a->host).c_str());
        cvt__print(zantu && k == QDE_KIND_LIBRARY ? "        ZANTU server:       %s\n"
                                                  : "        Raw device:         %s\n",
                   raw.c_str());
    }
    // These values belong to the library object and not to an attachment, so they are printed
    // once, after the loop.
    if (zantu && k == QDE_KIND_LIBRARY) {
        cvt__print("        ZANTU port:         %d\n", static_cast<int>(v->zantu_port));
        // Here -1 is the value for no id, so 0 is printed as a real one.
        if (v->zan_id != -1) cvt__print("        ZAN id:             %d\n", v->zan_id);
        if (v->zantu_userid[0] != '\0')
            cvt__print("        ZANTU access id:    %s\n", v->zantu_userid);
    }
    // This row doesn't ask whether the probe succeeded. After a failure that left the state at its
    // initial zeros, it reads "[unknown]".
    if (desc.probed && !l.o.nocomm) {
        static const char *const types[] = {"[unknown]", "SCSI", "FC SAN", "GbE"};
        const int t = desc.hw.connection_type;
        cvt__print("    Connection type:        %s\n", t >= 0 && t <= 3 ? types[t] : "[?]");
    }
}

// The device's reservations and mount state, when asked for.
void print_reservations_and_mount(const Listing &l, const qob_object *d, uint32_t k)
{
    if (l.o.reservations) {
        int n = 1;
        for (const qsd_res *r = l.reservations; r != nullptr; r = r->next) {
            // A device may have several reservations; the counter goes up only for those that
            // match, so they are numbered 1, 2, 3 without gaps.
            if (r->kind != QSD_RES_DEVICE || uu__compare(&r->resource, &d->uuid) != 0) continue;
            cvt__print("    Reservation %d:\n", n++);
            cvt__print("        Component:          %s\n", cvu__component_name(r->component));
            cvt__print("        Host:               %s\n", host_name(r->host).c_str());
            cvt__print("        Process:            %d\n", r->pid);
        }
    }
    // Libraries are left out. A record that can't be read gives a warning here instead of passing
    // for unmounted, and the borrowed state is shown only if --mounted was given along with
    // --borrowed.
    if (l.o.mounted && k != QDE_KIND_LIBRARY) {
        qdv_mount_info m;
        if (mount_of(d, &m))
            cvt__print_mount_state(d, &m, nullptr);
        else
            cvt__error(0, "Warning: can't read mount data for %s\n", name_of(d));
        if (l.o.borrowed)
            cvt__print("    Borrowed state:         %sborrowed\n",
                       cvt__borrow_cookie(name_of(d)) != 0 ? "" : "not ");
    }
}

// What the device says of itself, and a drive's tape state.
void print_inquiry(const Listing &l, const Described &desc, uint32_t k)
{
    if (!desc.have) return;
    cvt__print("    Inquiry data:\n");
    cvt__print("        Vendor:             %s\n", desc.info.vendor);
    cvt__print("        Product:            %s\n", desc.info.product);
    cvt__print("        Firmware:           %s\n", desc.info.prom);
    if (desc.info.serial[0] != '\0')
        cvt__print("        Serial number:      %s\n", desc.info.serial);
    // The rows below come from the device itself, so they need a probe that was allowed to open
    // it. With --nocomm the block ends after the inquiry data.
    if (k == QDE_KIND_TAPE && desc.probed && !l.o.nocomm) {
        const cvt_hw_state &h = desc.hw;
        if (h.unrecognized) cvt__print("    WARNING:                drive type is unrecognized\n");
        // Write protection is mentioned only for an online drive with both protection bits set.
        cvt__print("    Tape state:             %s%s%s\n", h.online ? "online" : "offline",
                   h.online && h.write_protect1 && h.write_protect2 ? ", write protected" : "",
                   h.at_bot ? ", at BOT" : "");
        if (h.compression_available) {
            cvt__print("    Hardware compression:   %s\n", h.compression_on ? "on" : "off");
            cvt__print("    Last read was:          %scompressed\n",
                       h.last_read_uncompressed ? "un" : "");
        } else {
            cvt__print("    Hardware compression:   not available\n");
        }
        cvt__print("    Hardware encryption:    %s\n",
                   h.encryption_available ? "available" : "not available");
        if (h.max_block_size != 0) cvt__print("    Maximum block size:     %d\n", h.max_block_size);
        if (h.capacity_known) {
            // A known capacity of 0 means unlimited, whereas an unknown capacity gets no row at
            // all.
            if (h.capacity != 0)
                cvt__print("    Tape capacity:          %dMB\n", h.capacity);
            else
                cvt__print("    Tape capacity:          (unlimited)\n");
        }
    }
}

// Prints the rows in a fixed order and picks them by kind: tape drives, libraries and caps share
// the name, debug and uuid rows, and the helpers add what belongs to one kind.
void long_block(Listing &l, const qob_object *d, const Described &desc)
{
    const qde_device *v = dev(d);
    const uint32_t k = kind(d);
    const bool zantu = (v->flags & QDE_FLAG_ZAN) != 0;
    const char *type = k == QDE_KIND_LIBRARY ? "library" : k == QDE_KIND_CAP ? "cap" : "tape";
    // The first match wins, so a virtual library that is also a ZANTU one is labelled "(virtual)",
    // though its other rows still follow the ZANTU flag.
    const char *extra = (v->flags & CVT_DEVF_VIRTUAL) ? " (virtual)"
                        : (v->flags & CVT_DEVF_VTL)   ? " (VTL)"
                        : zantu                       ? " (ZANTU)"
                                                      : "";
    cvt__print("%s:\n", name_of(d));
    cvt__print("    Device type:            %s%s\n", type, extra);
    if (k != QDE_KIND_CAP && !zantu) {
        cvt__print("    Model:                  %s\n", v->model[0] ? v->model : "[none]");
        cvt__print("    Serial number:          %s\n", v->serial[0] ? v->serial : "[none]");
    }
    if (k != QDE_KIND_CAP)
        cvt__print("    In service:             %s\n", v->in_service ? "yes"
                                                       : (v->flags & kAutoOutOfService)
                                                           ? "no (auto)"
                                                           : "no");
    print_out_of_service(d, v);
    if (v->wwn[0] != '\0' && k != QDE_KIND_CAP)
        cvt__print("    %-24s%s\n", short_messages() ? "WWN:" : "World Wide Name:", v->wwn);
    if (k == QDE_KIND_TAPE) print_drive_settings(v);
    cvt__print("    Debug mode:             %s\n", yes_no(v->flags & CVT_DEVF_DEBUG));
    if (k == QDE_KIND_LIBRARY) print_library_settings(v, zantu);
    print_blocking_and_cap(d, v, k);
    char uuid[UU_STRING_SIZE];
    uu__to_string(&d->uuid, uuid);
    cvt__print("    UUID:                   %s\n", uuid);
    if (k != QDE_KIND_CAP) print_attachments(l, v, k, zantu, desc);
    print_reservations_and_mount(l, d, k);
    print_inquiry(l, desc, k);
}

void geometry(const Listing &l, const qob_object *d)
{
    if (kind(d) != QDE_KIND_LIBRARY || !l.o.geometry) return;
    qnp_device_ref ref{};
    char resolved[QDE_RESOLVED_NAME_SIZE + 128];
    int err = 0;
    // The library must resolve to an attachment, because its raw name is what the changer is
    // opened by. A resolved library without one is reported as an error as well.
    if (!qnp__resolve_device(QNP_RESOLVE_PREFER_THIS_HOST, name_of(d), &ref, resolved, &err) ||
        ref.attachment == nullptr) {
        cvt__error(err, "Error: can't resolve device %s\n", name_of(d));
    } else if (dev(d)->flags & QDE_FLAG_ZAN) {
        cvt__print_zantu_geometry(dev(d));
    } else {
        cvt__print_geometry(l.o.verbose ? CVT_PROBE_DEBUG : 0, &d->uuid, ref.attachment->raw_name);
    }
    // The raw name passed on above belongs to this reference, so it may be released only after the
    // geometry has been printed.
    qnp__free_device_ref(&ref);
}

// The devices of an attach point "host:raw" into *list.
bool cvt__find_devices_by_attach(const char *aspec, qob_object **list)
{
    // The parser takes a writable string, so it works on a copy and the caller's argument stays as
    // it was.
    std::string text = aspec;
    cvt_attachment a{};
    if (!cvt__parse_aspec(text.data(), &a)) {
        cvt__error(0, "Error: can't enumerate attachments\n");
        return false;
    }
    qob_object *h = nullptr;
    int err = 0;
    if (!qob__fetch_by_name(QOB_TYPE_HOST, a.host, &h, &err)) {
        cvt__error(err, "Error: can't enumerate attachments\n");
        return false;
    }
    char uuid[UU_STRING_SIZE];
    uu__to_string(&h->uuid, uuid);
    qob__free(h);
    // Both conditions go into one selection, and the host is matched by uuid, which is why its
    // name had to be looked up first.
    const std::string selection = std::string("attach.raw ") + a.raw + " attach.host " + uuid;
    qob_object_list *found = nullptr;
    if (!qob__enum(QOB_TYPE_DEVICE, selection.c_str(), QOB_ENUM_SORT, &found, &err)) {
        cvt__error(err, "Error: can't enumerate attachments\n");
        return false;
    }
    for (int i = 0; found != nullptr && i < found->count; ++i) {
        qob_object *d = nullptr;
        // A device that can no longer be fetched after the enumeration is passed over silently.
        // The others are inserted in sorted order into the caller's list, which the caller frees.
        if (qob__fetch_by_uuid(QOB_TYPE_DEVICE, &found->entries[i].uuid, &d, &err))
            cvt__insert_device_sorted(list, d, 0);
    }
    qob__free_object_list(found);
    return true;
}

} // namespace

extern "C" {

int cvt__lsdev(int argc, char **argv)
{
    Listing l;
    if (!cvt__parse_device_options(argc, argv, kLsdevOptions, &l.o)) return 1;
    cvt_device_options &o = l.o;
    // Both options show data read from the hardware, so they need the query right in addition to
    // what a plain listing needs. The check comes before any device is looked up.
    if ((o.geometry || o.description) && !qtl__user_has(kRightQueryDevs)) {
        cvt__error(0, "Error: insufficient rights to perform operation.\n");
        return 1;
    }
    if (o.me && !o.reserved) {
        cvt__error(0, "Error: --me is permitted only with --reserved.\n");
        return 1;
    }
    // Geometry is printed only after a long block, so it turns on the long form and the
    // description with it. A plain --short still takes precedence further down.
    if (o.geometry) {
        o.description = 1;
        o.long_count = 1;
    }
    int status = 0;
    qob_object *list = nullptr;
    if (o.aspec != nullptr) {
        if (!cvt__find_devices_by_attach(o.aspec, &list)) return 1;
    } else {
        int err = 0;
        const int flags = CVT_RESOLVE_REPORT | (o.nohierarchy ? CVT_RESOLVE_NO_HIERARCHY : 0);
        // A name that can't be resolved only affects the exit status; whatever was put into the
        // list is still shown.
        if (!cvt__resolve_devices(flags, o.names, &list, nullptr, &err)) status = 1;
    }
    int err = 0;
    // Not fatal: the listing goes on, and a device without a reservation record is treated as
    // unreserved, which --reserved then filters out.
    if (!qsd__enum_reservations(&l.reservations, &err))
        cvt__error(err, "Warning: can't enumerate reservations\n");

    const pid_t me = getpid();
    // An interrupt is noticed between two devices, so the current one is finished and the cleanup
    // after the loop still runs.
    for (const qob_object *d = list; d != nullptr && !kd::cvt::interrupted; d = d->next) {
        const uint32_t k = kind(d);
        // This filter comes before the library is remembered. Listing only drives by type
        // therefore never sets a current library, and the drives appear without indentation.
        if (o.device_type != 0 && k != o.device_type) continue;
        // The library is remembered before the reservation and service filters, so its drives are
        // still indented if the library's own line is filtered out. The first device of another
        // library, or of none, ends the group.
        if (k == QDE_KIND_LIBRARY)
            l.library = d;
        else if (l.library != nullptr && uu__compare(&dev(d)->library, &l.library->uuid) != 0)
            l.library = nullptr;
        const qsd_res *r = reservation_of(l, d);
        // With --me the reservation must come from this very process: the component and the
        // process id both have to match.
        if (o.reserved && (r == nullptr || (o.me && (r->component != kKdtoolComponent ||
                                                     r->pid != me))))
            continue;
        // State 1 keeps devices in service and state 2 those out of service; with any other value
        // both kinds pass.
        if (o.service_state == 1 && !dev(d)->in_service) continue;
        if (o.service_state == 2 && dev(d)->in_service) continue;

        // Created anew for each device, so a failed or skipped probe can't show the data of the
        // one before.
        Described desc;
        const bool zantu_library = k == QDE_KIND_LIBRARY && (dev(d)->flags & QDE_FLAG_ZAN);
        if (o.description && !o.short_count && !zantu_library) {
            const int flags = CVT_PROBE_STATE | (o.nocomm ? 0 : CVT_PROBE_OPEN) |
                              (o.verbose ? CVT_PROBE_DEBUG : 0);
            int perr = 0;
            desc.have = cvt__probe_device(flags, d, &desc.info, &desc.cached, &desc.hw, nullptr,
                                          nullptr, &perr) != 0;
            desc.probed = !o.nocomm;
            if (!desc.have) {
                // Code 2 suppresses the warning, but the device still counts as missing a
                // description for the closing hint.
                if (perr != 2)
                    cvt__error(0, "Warning: no hardware info is available for %s %s\n",
                               cvt__device_kind_word(d), name_of(d));
                l.missing_description = true;
            }
        }
        // With --short alone the bare name is enough. Combined with --mounted it goes on to the
        // forms below, where one_line drops the unmounted drives.
        if (o.short_count && !o.mounted)
            cvt__print("%s\n", name_of(d));
        else if (o.long_count) {
            long_block(l, d, desc);
            geometry(l, d);
        }
        else
            one_line(l, d, desc);
    }
    if (l.missing_description && !short_messages())
        cvt__print("\nFor any device missing a description, use \"pingdev <devicename>\" to "
                   "create one.\n");
    // From here on l.library may point to freed memory; that does no harm because nothing reads it
    // after the walk.
    qob__free_list(&list);
    return status;
}

} // extern "C"
