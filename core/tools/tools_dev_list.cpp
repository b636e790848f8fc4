/* NDMP device discovery: the devices an NDMP host reports, matched with the
 * device objects by model and serial number, new ones made, missing ones
 * marked, and on request created and updated at the administrative server. */
#include "core/tools/tools.h"
#include "core/tools/internal/tools_internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/config/configuration.h"
#include "core/devices/ndmp_interface_manager.h"
#include "core/messaging/internal/message_output_internal.h"
#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"

namespace
{

// Sets the code and gives the 0 that the functions here return on failure, so that a caller can do
// both in one return statement.
int fail(int *err, int code)
{
    *err = code;
    return 0;
}

// A device as the server reported it (or a fallback made it up).
struct Cap {
    std::string path;
    uint32_t attrs = 0;
    // Name and value pairs; attr() looks up the serial number and the world wide name here.
    std::vector<std::pair<std::string, std::string>> env;
};
// One device with the entries it can be opened through. The strings are copies, so they outlast
// the list of the NDMP client.
struct Reported {
    std::string model;
    std::vector<Cap> caps;
};

// What discover() and its helpers share. The host is set from the start, but conn is null until
// the connection stands, so netapp() and the queries must not be called before that.
struct Run {
    int flags;
    qho_host *host;
    qnp_connection *conn;
    bool changers; // this kind
    bool verbose() const { return (flags & QTL_DEVLIST_VERBOSE) != 0; }
    bool netapp() const
    {
        const np_host_info *h = conn->host_info;
        return h != nullptr && h->os_type != nullptr &&
               std::strstr(h->os_type, "NetApp") != nullptr;
    }
};

// The attribute lets the compiler check the arguments against the format, which is the second
// parameter here.
void say(const Run &run, const char *format, ...) __attribute__((format(printf, 2, 3)));
void say(const Run &run, const char *format, ...)
{
    if (!run.verbose()) return;
    va_list args;
    va_start(args, format);
    kd::cvio::vprint_at(2, format, args);
    va_end(args);
}

// Relies on the object header being the first member of a device; append() and the calls that free
// devices go the other way through &header.
qde_device *dev(qob_object *o)
{
    return reinterpret_cast<qde_device *>(o);
}

// Strips spaces and zero bytes from the end, the padding of fixed-width inquiry fields; leading
// blanks stay.
std::string trimmed(const std::string &s)
{
    size_t n = s.size();
    while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\0'))
        --n;
    return s.substr(0, n);
}

// Null strings become empty ones, since a std::string must not be built from a null pointer.
std::vector<Reported> from_client(const np_device_info *list)
{
    std::vector<Reported> out;
    for (const np_device_info *d = list; d != nullptr; d = d->next) {
        Reported r;
        r.model = d->model != nullptr ? d->model : "";
        for (const np_device_cap *c = d->caps; c != nullptr; c = c->next) {
            Cap cap;
            cap.path = c->device != nullptr ? c->device : "";
            cap.attrs = c->attrs;
            for (const np_env *e = c->env; e != nullptr; e = e->next)
                cap.env.push_back(
                    {e->name != nullptr ? e->name : "", e->value != nullptr ? e->value : ""});
            r.caps.push_back(cap);
        }
        out.push_back(r);
    }
    return out;
}

// ---- Inquiry and the fallbacks of servers without device information ----

// The model from a standard INQUIRY, "unknown" when there is none.
std::string inquire(const Run &run)
{
    // The fifth byte, 0x30, is the 48 set as datain_expected below, and the six bytes are the
    // cdb_len; these must change together.
    static const unsigned char kInquiry[6] = {0x12, 0x00, 0x00, 0x00, 0x30, 0x00};
    // Repeats just for the passing conditions tested below, at most eight times, so that a device
    // which keeps reporting one cannot hold up the discovery.
    for (int attempt = 0; attempt < 8; ++attempt) {
        np_cdb cdb{};
        cdb.flags = 1;
        cdb.timeout = 10000;
        cdb.datain_expected = 48;
        cdb.cdb_len = 6;
        cdb.cdb = kInquiry;
        int err = 0;
        int ok = run.changers ? np__scsi_execute_cdb(run.conn->np, &cdb, &err)
                              : np__tape_execute_cdb(run.conn->np, &cdb, &err);
        // An I/O error with a nonzero SCSI status still means that the device answered, so its
        // sense data is worth a look; other failures give up at once.
        bool replied = ok || (err == NP_ERR_IO && cdb.status != 0);
        if (!replied) return "unknown";
        // Data and sense are copied before np__free_message releases the reply they point into.
        std::string data(static_cast<const char *>(cdb.datain != nullptr ? cdb.datain : ""),
                         cdb.datain != nullptr ? cdb.datain_len : 0);
        std::string sense(static_cast<const char *>(cdb.sense != nullptr ? cdb.sense : ""),
                          cdb.sense != nullptr ? cdb.sense_len : 0);
        int ignored = 0;
        np__free_message(run.conn->np, &ignored);
        // Status 2 is a check condition, and the low four bits of sense byte 2 are the sense key,
        // where 6 is unit attention. That condition, or sense shorter than two bytes, is worth
        // another try. The size is tested before byte 2 is read.
        if (cdb.status == 2 && (sense.size() < 2 || (sense.size() > 2 && (sense[2] & 0x0F) == 6)))
            continue;
        // The vendor fills bytes 8 to 15 and the product bytes 16 to 31, so both need 32 bytes; on
        // a much shorter reply substr would throw.
        if (data.size() < 32) return "unknown";
        std::string vendor = trimmed(data.substr(8, 8)), product = trimmed(data.substr(16, 16));
        // Vendor "ABC" and product "X1" give "ABC X1"; if one is blank the other stands alone,
        // without a stray space.
        if (product.empty()) return vendor;
        return vendor.empty() ? product : vendor + " " + product;
    }
    return "unknown";
}

std::vector<Reported> atl_fallback(const Run &run)
{
    const np_host_info *h = run.conn->host_info;
    bool tape_box = h != nullptr && h->host_name != nullptr &&
                    std::strstr(h->host_name, "ATL NDMP Tape Drive") != nullptr;
    // A host with this name has a drive and no changer, another host a changer and no drive. The
    // two flags being equal therefore means that there is nothing of the kind asked for.
    if (run.changers == tape_box) return {};
    Reported r{"unknown", {}};
    if (run.changers)
        r.caps.push_back({"spt0", 0, {}});
    else
        r.caps.push_back({"/dev/nst0", NP_TAPE_ATTR_NO_REWIND | NP_TAPE_ATTR_RAW, {}});
    return {r};
}

// Finds devices by opening fixed paths, numbers 0 and 1 for changers and 0 to 3 for drives, and
// asks each one that opens for its model.
std::vector<Reported> mirapoint_probe(const Run &run)
{
    std::vector<Reported> out;
    int count = run.changers ? 2 : 4;
    for (int i = 0; i < count; ++i) {
        char path[32];
        std::snprintf(path, sizeof path, run.changers ? "/dev/mc%d" : "/dev/nst%d", i);
        int err = 0;
        int ok = run.changers ? np__scsi_open(run.conn->np, path, &err)
                              : np__tape_open(run.conn->np, path, NP_TAPE_RAW, &err);
        // A path that does not open counts as no device; its error is dropped, so an empty result
        // is a success.
        if (!ok) continue;
        // The inquiry goes to the device now open on the connection, so it must come before the
        // close.
        Reported r{inquire(run), {}};
        if (run.changers)
            np__scsi_close(run.conn->np, &err);
        else
            np__tape_close(run.conn->np, &err);
        r.caps.push_back({path, run.changers ? 0u : NP_TAPE_ATTR_NO_REWIND | NP_TAPE_ATTR_RAW, {}});
        out.push_back(r);
    }
    return out;
}

// Returns 1 with the devices in out, which may be empty.
int ask_server(const Run &run, std::vector<Reported> &out, int *err)
{
    np_device_info *list = nullptr;
    int ok = run.changers ? np__config_get_scsi_info(run.conn->np, &list, err)
                          : np__config_get_tape_info(run.conn->np, &list, err);
    if (ok) {
        out = from_client(list);
        np__free_device_info(&list);
        return 1;
    }
    // Just a server that lacks the request gets a fallback; another error ends the discovery. The
    // error is cleared because the fallbacks report success.
    if (*err != NP_ERR_NOT_SUPPORTED) return 0;
    *err = 0;
    switch (run.conn->id.server_type) {
    case QNP_SERVER_LINUX:
        out = atl_fallback(run);
        return 1;
    case QNP_SERVER_MIRAPOINT:
        out = mirapoint_probe(run);
        return 1;
    default:
        return fail(err, QTL_ERR_NO_NDMP_CONFIG);
    }
}

// ---- Raw names and matching ----

const char *const kRawPatterns[] = {
    "nrst[0-9]*a",       "zid[0-9]*c[0-9]*t[0-9]*cn",
    "NRNU[0-9]*hc",      "WWN\\[[0-9a-f]*:[0-9a-f]*:[0-9a-f]*:[0-9a-f]*]",
    "/dev/scsi/nsth*-*", "/dev/mt_d[0-9]*[^r]",
    "/dev/nrst[0-9]*",
};

// Returns the first usable value without trailing spaces, or an empty string. With wwn set, a
// value lacking "WWN[" is passed over and the search goes on to later entries of the same name.
std::string attr(const Cap &cap, const char *name, bool wwn)
{
    for (const auto &nv : cap.env) {
        if (nv.first != name || nv.second.empty()) continue;
        if (wwn && nv.second.find("WWN[") == std::string::npos) continue;
        std::string v = nv.second;
        while (!v.empty() && v.back() == ' ')
            v.pop_back();
        return v;
    }
    return "";
}

// The raw name and the entry it came from; false when there is none.
bool pick_raw(const Run &run, const Reported &d, std::string &raw, const Cap **chosen)
{
    // Drives are reachable just through entries that do not rewind, while a changer takes any
    // entry. The pointers refer into d, which must outlive *chosen.
    std::vector<const Cap *> qualifying;
    for (const Cap &c : d.caps)
        if (run.changers || (c.attrs & NP_TAPE_ATTR_NO_REWIND)) qualifying.push_back(&c);
    // On these servers an entry with a world wide name gets a raw name holding the literal text
    // $WWN. The number itself is not part of the raw name; match() reads it from the chosen entry.
    if (run.netapp()) {
        for (const Cap *c : qualifying) {
            if (attr(*c, "WORLD_WIDE_NAME", true).empty()) continue;
            raw = run.changers ? "$WWN" : "nr.$WWN.a";
            *chosen = c;
            return true;
        }
    }
    // The entries form the outer loop, so the first entry that fits one of the patterns wins,
    // whatever the place of that pattern in the table.
    for (const Cap *c : qualifying) {
        for (const char *pattern : kRawPatterns) {
            if (tx__wildmat_case_ins(c->path.c_str(), pattern, TX_WILD_TEXT)) {
                raw = c->path;
                *chosen = c;
                return true;
            }
        }
    }
    // Without a pattern match the first qualifying entry serves; there is no raw name just when
    // nothing qualified.
    if (qualifying.empty()) return false;
    raw = qualifying.front()->path;
    *chosen = qualifying.front();
    return true;
}

struct Match {
    bool has_raw = false;
    std::string raw, wwn, serial;
    // Borrowed from the known list until discover() moves it to the result.
    qde_device *object = nullptr; // in the known list
    bool needs_attachment = false;
};

// Besides finding the object, this clears the missing mark of the attachment it recognises, so
// discover() has to call it for each reported device, even for those it will not list.
Match match(const Run &run, const Reported &d, const std::vector<qde_device *> &known)
{
    Match m;
    const Cap *chosen = nullptr;
    m.has_raw = pick_raw(run, d, m.raw, &chosen);
    if (!m.has_raw) {
        say(run, "      Error: can't find suitable raw name for %s)\n",
            d.caps.empty() ? "" : d.caps.front().path.c_str());
        // With no object and this flag set, discover() sees a change and, unless just missing
        // devices are wanted, stops with QTL_ERR_NO_RAW_NAME.
        m.needs_attachment = true;
        return m;
    }
    std::string flags;
    if (chosen->attrs & NP_TAPE_ATTR_NO_REWIND) flags += " norewind";
    if (chosen->attrs & NP_TAPE_ATTR_UNLOAD) flags += " unload";
    if (chosen->attrs & NP_TAPE_ATTR_RAW) flags += " raw";
    say(run, "      Info: %s  attrs=%s\n", m.raw.c_str(),
        flags.empty() ? " [none]" : flags.c_str());
    m.wwn = attr(*chosen, "WORLD_WIDE_NAME", true);
    m.serial = attr(*chosen, "SERIAL_NUMBER", false);
    say(run, "         Info: WWN: %s\n", m.wwn.empty() ? "[none]" : m.wwn.c_str());
    say(run, "         Info: SN:  %s\n", m.serial.empty() ? "[none]" : m.serial.c_str());
    m.needs_attachment = true;
    // A device without a serial number cannot be tied to an object, so it is treated as new.
    if (known.empty() || m.serial.empty()) return m;
    for (qde_device *k : known) {
        if (d.model != k->model || m.serial != k->serial) continue;
        m.object = k;
        for (qde_attachment *a = k->attachments; a != nullptr; a = a->next) {
            // An attachment fits when both its host and its raw name agree. A device seen under a
            // new path thus gets a further attachment, and the old one keeps its missing mark.
            if (uu__compare(&a->host, &run.host->header.uuid) != 0 || m.raw != a->raw_name)
                continue;
            a->flags &= ~uint32_t(QTL_DEVLIST_ATTACH_MISSING);
            m.needs_attachment = false;
            say(run, "      Info: (matches an attach for %s)\n", k->header.name);
            break;
        }
        // The first object with this model and serial number is taken even if no attachment of it
        // fitted; later ones are not looked at.
        break;
    }
    return m;
}

// A name no object has yet, from the host name and the raw name.
int new_name(const Run &run, const std::string &raw, std::string &out, int *err)
{
    // Room for the host name, QDE_RESOLVED_NAME_SIZE for the rest, and two characters more.
    std::vector<char> buf(std::strlen(run.host->header.name) + 2 + QDE_RESOLVED_NAME_SIZE);
    if (!qde__gen_dev_name(run.host->header.name, raw.c_str(), buf.data()))
        return fail(err, QTL_ERR_NO_RAW_NAME);
    std::string name = buf.data();
    const char *from = run.changers ? "__WWN" : "nr__WWN_a";
    const char *to = run.changers ? "_SAN_lib_1" : "SAN_tape_1";
    size_t at = name.find(from);
    bool replaced = at != std::string::npos;
    if (replaced) name.replace(at, std::strlen(from), to);
    // Cuts the "_1" of the replacement, so that numbering goes on from it. For a changer
    // "filer__WWN" becomes "filer_SAN_lib_1" with the base "filer_SAN_lib", and the next try is
    // "filer_SAN_lib_2". Without a replacement the first retry appends "_2" to the whole name.
    std::string base = replaced ? name.substr(0, name.size() - 2) : name;
    for (int n = 2;; ++n) {
        qob_object *o = nullptr;
        int ferr = 0;
        if (!qob__fetch_by_name(QOB_TYPE_DEVICE, name.c_str(), &o, &ferr)) {
            // Just this error proves that the name is free; with another one the answer is
            // unknown, so the search stops.
            if (ferr != QOB_ERR_NAME_NOT_FOUND) {
                say(run, "Error: unable to check new name \"%s\" - %s\n", name.c_str(),
                    er__text_from_code(ferr));
                return fail(err, ferr);
            }
            out = name;
            return 1;
        }
        // The object was fetched merely to see whether the name is taken.
        qob__free(o);
        name = base + "_" + std::to_string(n);
    }
}

// The initial values hold when a configuration class cannot be read, which is not treated as an
// error.
struct Settings {
    uint8_t in_service = 1;
    bool barcodes = false;
};

Settings read_settings()
{
    Settings s;
    void *rec = nullptr;
    int err = 0;
    if (cvcf__get_class(CVCF_CLASS_DEVICES, 0, &rec, &err))
        s.in_service =
            static_cast<const cvcf_devices_record *>(rec)->discovered_device_state != 0 ? 1 : 0;
    if (cvcf__get_class(CVCF_CLASS_MEDIA, 0, &rec, &err))
        s.barcodes = static_cast<const cvcf_media_record *>(rec)->barcodes_required != 0;
    return s;
}

// Sends the object to be created or updated. A failure returns 0 with the code in *err, and the
// object stays with its owner.
int commit(const Run &run, qde_device *d, bool create, int *err)
{
    qob_object *made = nullptr;
    if (!qob__exec(&d->header, &made, create ? QOB_OP_CREATE : QOB_OP_UPDATE, nullptr, err)) {
        say(run, "Error: %s object failed - %s\n", create ? "create" : "update",
            er__text_from_code(*err));
        return 0;
    }
    if (made != nullptr) {
        // Takes over the identifier of the returned object, so that the one in the result list
        // refers to the same object.
        d->header.uuid = made->uuid;
        qob__free(made);
    }
    return 1;
}

// The tail points at the link to fill next, first the list head and then the next field of the
// last device, so an empty list needs no special case. It is passed by reference because both
// kinds extend one list.
void append(qob_object **&tail, qde_device *d)
{
    d->header.next = nullptr;
    *tail = &d->header;
    tail = &d->header.next;
}

// One kind: changers or tape drives, appended at *tail.
int discover(Run &run, qob_object **&tail, int *err)
{
    Settings settings = read_settings();
    std::vector<Reported> reported;
    if (!ask_server(run, reported, err)) return 0;
    // A server that reports nothing ends this kind here, before the known objects are fetched, so
    // none of them is marked missing.
    if (reported.empty()) return 1;

    std::vector<qde_device *> known;
    // The known list owns its objects. One that moves to the result is replaced by null, so that
    // this cleanup, needed before each later return, does not free it as well.
    auto free_known = [&]() {
        for (qde_device *k : known)
            if (k != nullptr) qob__free(&k->header);
        known.clear();
    };
    qob_object_list *list = nullptr;
    if (!qob__enum(QOB_TYPE_DEVICE, run.changers ? "type mc" : "type tape", 0, &list, err)) {
        say(run, "   Error: failed to enum objects - %s\n", er__text_from_code(*err));
        return 0;
    }
    for (int i = 0; list != nullptr && i < list->count; ++i) {
        qob_object *o = nullptr;
        if (!qob__fetch_by_uuid(QOB_TYPE_DEVICE, &list->entries[i].uuid, &o, err)) {
            say(run, "   Error: failed to fetch object for %s - %s\n",
                list->entries[i].name != nullptr ? list->entries[i].name : "",
                er__text_from_code(*err));
            qob__free_object_list(list);
            free_known();
            return 0;
        }
        // Each attachment to this host starts out as missing, and match() clears the mark on those
        // found again. What is still marked after the loop over the reported devices is really
        // absent from the report.
        for (qde_attachment *a = dev(o)->attachments; a != nullptr; a = a->next)
            if (uu__compare(&a->host, &run.host->header.uuid) == 0)
                a->flags |= QTL_DEVLIST_ATTACH_MISSING;
        known.push_back(dev(o));
    }
    qob__free_object_list(list);

    bool report_all = !(run.flags & (QTL_DEVLIST_CHANGES_ONLY | QTL_DEVLIST_MISSING_ONLY));
    for (const Reported &d : reported) {
        say(run, "   Info: %s...\n", d.model.c_str());
        Match m = match(run, d, known);
        bool changed = m.object == nullptr || m.needs_attachment;
        // With neither restricting flag each device goes on; with changes only, just new devices
        // or attachments do; with missing only, none do, even if both flags are set. The call of
        // match() comes first because its clearing of marks is needed in each case.
        if (!report_all && !(changed && !(run.flags & QTL_DEVLIST_MISSING_ONLY))) continue;
        if (!m.has_raw) {
            say(run, "Error: couldn't pick raw name for %s\n",
                d.caps.empty() ? "" : d.caps.front().path.c_str());
            free_known();
            return fail(err, QTL_ERR_NO_RAW_NAME);
        }
        qde_device *obj = m.object;
        bool created = obj == nullptr;
        // Taken out of the known list, so that the sweep for missing devices and the cleanup both
        // pass over it.
        if (obj != nullptr) {
            for (qde_device *&k : known)
                if (k == obj) k = nullptr;
        } else {
            std::string name;
            qob_object *shell = nullptr;
            if (!new_name(run, m.raw, name, err)) {
                free_known();
                return 0;
            }
            if (!qob__make_shell(QOB_TYPE_DEVICE, name.c_str(), &shell, err)) {
                say(run, "Error: unable to make new device obj for %s - %s\n", m.raw.c_str(),
                    er__text_from_code(*err));
                free_known();
                return 0;
            }
            obj = dev(shell);
            obj->zantu_port = obj->zan_id = -1;
            obj->in_service = settings.in_service;
            obj->flags = run.changers ? QTL_DEVLIST_NEW_LIBRARY |
                                            (settings.barcodes ? QTL_DEVLIST_BARCODES : 0)
                                      : QTL_DEVLIST_NEW_DRIVE;
            // A value too long is left out and not cut short, since a cut serial number or model
            // would not equal the reported one in a later match.
            if (m.wwn.size() < 32) std::snprintf(obj->wwn, sizeof obj->wwn, "%s", m.wwn.c_str());
            if (m.serial.size() < 32)
                std::snprintf(obj->serial, sizeof obj->serial, "%s", m.serial.c_str());
            if (d.model.size() < 26)
                std::snprintf(obj->model, sizeof obj->model, "%s", d.model.c_str());
        }
        // Appended first, so that the result list owns it whatever follows.
        append(tail, obj);
        // Applies to a known device with a new path as well as to a new device.
        if (m.needs_attachment) {
            qde_attachment *a =
                qde__add_attachment(obj, &run.host->header.uuid, m.raw.c_str(), nullptr, err);
            if (a == nullptr) {
                say(run, "Error: unable to add attachent %s to %s - %s\n", m.raw.c_str(),
                    obj->header.name, er__text_from_code(*err));
                free_known();
                return 0;
            }
            a->flags |= QTL_DEVLIST_ATTACH_NEW;
        }
        // The commit follows the attachment, so that one request carries both the device and its
        // new path.
        if ((run.flags & QTL_DEVLIST_COMMIT) && !commit(run, obj, created, err)) {
            free_known();
            return 0;
        }
        // Set after the commit, so the object sent there does not carry this mark.
        if (created) obj->flags |= QTL_DEVLIST_DEV_NEW;
    }

    // False just when changes are wanted without missing devices; with neither flag, or with both,
    // the sweep below reports them.
    bool missing =
        !((run.flags & QTL_DEVLIST_CHANGES_ONLY) && !(run.flags & QTL_DEVLIST_MISSING_ONLY));
    for (qde_device *&k : known) {
        if (k == nullptr || !missing) continue;
        // The device is presumed missing until one attachment without the mark is found.
        // Attachments to other hosts were not marked above, so a drive shared with another host
        // loses the device mark but is still listed for its missing attachment here.
        k->flags |= QTL_DEVLIST_DEV_MISSING;
        bool here_missing = false;
        for (const qde_attachment *a = k->attachments; a != nullptr; a = a->next) {
            if (!(a->flags & QTL_DEVLIST_ATTACH_MISSING))
                k->flags &= ~uint32_t(QTL_DEVLIST_DEV_MISSING);
            if ((a->flags & QTL_DEVLIST_ATTACH_MISSING) &&
                uu__compare(&a->host, &run.host->header.uuid) == 0)
                here_missing = true;
        }
        if (here_missing || (k->flags & QTL_DEVLIST_DEV_MISSING)) {
            // The result now owns the object; the null keeps the cleanup after the loop from
            // freeing it.
            append(tail, k);
            k = nullptr;
        }
    }
    free_known();
    return 1;
}

} // namespace

// On success the caller gets the list in *result, changers before drives, and has to free it. On
// an error the devices gathered so far are freed and the return value is 0.
int qtl__dev_list(const uu_uuid *host_uuid, int flags, qob_object **result, int *err)
{
    *err = 0;
    *result = nullptr;
    kd::qtl::State *s = kd::qtl::state();
    qob_object *o = nullptr;
    if (!qob__fetch_by_uuid(QOB_TYPE_HOST, host_uuid, &o, err)) return 0;
    // Paired with qnp__term() below, which is reached after a failed connect too; a failed fetch
    // of the host returns before the pair begins.
    qnp__init();
    Run run{flags, reinterpret_cast<qho_host *>(o), nullptr, false};
    say(run, "Info: connecting to %s\n", run.host->header.name);
    qnp_connection *conn = nullptr;
    qob_object *head = nullptr;
    qob_object **tail = &head;
    if (qnp__connect(run.host, 0, &conn, err)) {
        // Shared through the state while the connection stands and reset after the disconnect. The
        // state itself may be null, hence the repeated tests.
        if (s != nullptr) s->ndmp = conn;
        run.conn = conn;
        say(run, "\nInfo: devices found on %s:\n", run.host->header.name);
        int kinds = flags & (QTL_DEVLIST_CHANGERS | QTL_DEVLIST_DRIVES);
        // Naming neither kind or both selects both: with no bits set, 0 differs from each single
        // flag. A single bit turns the other kind off.
        bool changers = kinds != QTL_DEVLIST_DRIVES, drives = kinds != QTL_DEVLIST_CHANGERS;
        bool ok = true;
        if (changers) {
            if (s != nullptr) s->discovery_phase = 1;
            run.changers = true;
            ok = discover(run, tail, err) != 0;
        }
        // The drives are skipped once the changers have failed, so *err keeps the first error.
        if (ok && drives) {
            if (s != nullptr) s->discovery_phase = 0;
            run.changers = false;
            // The return value is not needed, since the code below judges by *err.
            discover(run, tail, err);
        }
        int derr = 0;
        // An error of disconnecting counts just when the discovery had none, but it then fails the
        // whole call and the list is dropped.
        if (!qnp__disconnect(&conn, QNP_DISC_GO_ON, &derr) && *err == 0) *err = derr;
        if (s != nullptr) s->ndmp = nullptr;
    }
    qnp__term();
    if (*err != 0) qob__free_list(&head);
    // Freed last, since run.host points at this object throughout the discovery.
    qob__free(o);
    *result = head;
    return *err == 0 ? 1 : 0;
}
