// Before a database backup job goes to the scheduler: the requesting user's
// right, the job's data from the request, its restrictions as resource
// requirements, the media family (given, from the matching storage
// selector, or the default family) and the encryption settings.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/objects/class_objects.h"
#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/storage_selector_objects.h"
#include "core/security/encryption_manager.h"
#include "core/tools/tools.h"
#include "platform/memory/memory.h"
#include "platform/text/uuid.h"
#include "platform/time/time_calendar.h"
#include "programs/kdproxyd/internal/proxy_internal.h"

namespace kd::pxd
{

namespace
{

// Body offsets of the backup request.
constexpr int kDbName = 513, kDbId = 524, kContent = 528, kCopies = 532, kWord = 536, kFamily = 540,
              kDevice = 565, kAttach = 693, kDbText = 821, kWaitCount = 1848, kWaitUnit = 1852,
              kEncGiven = 1856, kNoHwEnc = 1857, kEncState = 1860;

// Used when neither the request nor a storage selector supplies a family.
constexpr char kDefaultFamily[] = "QUIL-DEFAULT";
constexpr char kFamilyTag[] = "DVrj/media family";

// Encryption states of a job, and the host policy that requires it.
constexpr int kEncOff = 0, kEncOn = 1, kEncForcedOff = 3;
constexpr uint32_t kPolicyRequired = 1;
// The selector's code that hands the choice to hardware encryption.
constexpr int kSelHardware = 8;
// Set on the job when encryption() stored a state and an algorithm; the branch that leaves the
// choice to hardware does not set it.
constexpr uint32_t kDataEncryptionApplied = 0x1;

// What the steps of backup_preproc hand to each other. wildcard asks for a device requirement with
// nil ids at the end, no_family sends the job through backup_ssel, and sel_code stays 0 unless a
// selector matched, which encryption() reads as the default setting.
struct Work {
    uu_uuid device{}; // nil: no restriction
    uu_uuid attach{}; // nil: no restriction
    bool wildcard = true;
    bool no_family = false;
    int sel_code = 0;
};

// Points into the body without copying or bounding, so the text must end with a NUL inside the
// body and the pointer is good only as long as the body.
const char *field(const unsigned char *body, int at)
{
    return reinterpret_cast<const char *>(body + at);
}

bool nil(const uu_uuid &u)
{
    return uu__compare(&u, &uu__nil) == 0;
}

// Replaces the job's family with a copy of its own. The copy is made before the old text is freed,
// so a failed allocation leaves the old family in place. Allocation and release use the same tag.
bool set_family(rj_tb_data *d, const char *name)
{
    size_t n = std::strlen(name) + 1;
    auto *copy = static_cast<char *>(mm__malloc(kFamilyTag, static_cast<int>(n)));
    if (copy == nullptr) return false;
    std::memcpy(copy, name, n);
    if (d->family != nullptr) mm__free(kFamilyTag, d->family);
    d->family = copy;
    return true;
}

// Now plus count units of local time, in UTC.
int deadline(int unit, int count)
{
    // The units are added on local time and the sum is converted back. out starts as now, the
    // value that stays if the adjustment writes nothing.
    int t = ti__utc_to_local(static_cast<int>(time(nullptr)));
    int out = t;
    ti__adjust_time(t, TI_ADD, unit, count, &out);
    return ti__local_to_utc(out);
}

// Fills from a storage selector what the request left open: family, devices, wait time and the
// encryption code. It reads the database name, id and copy number from the job data, so
// backup_preproc must store them first. Returns 0 when the job cannot go on.
int backup_ssel(rj_job *job, Work &w, const unsigned char *body, int *err)
{
    auto *d = static_cast<rj_tb_data *>(job->type_data);
    static const char *const kContents[] = {nullptr, "full", "incremental", "archivelog",
                                            "autobackup"};
    std::string expr;
    char buf[256];
    int content = static_cast<int>(get32(body + kContent));
    // A content code outside 1 to 4 adds no term. Code 2 with database SALES, id 7, host localhost
    // and copy 1 gives " content incremental dbname SALES dbid 7 host localhost copynumber 1".
    if (content >= 1 && content <= 4) expr += std::string(" content ") + kContents[content];
    std::snprintf(buf, sizeof buf, " dbname %s", d->db_name);
    expr += buf;
    std::snprintf(buf, sizeof buf, " dbid %u", d->db_id);
    expr += buf;
    expr += " host " + proxy().host_name;
    std::snprintf(buf, sizeof buf, " copynumber %u", d->copy_number);
    expr += buf;
    dmn__log(0, kDebug1, 0, "backup_ssel: searching for matching ssel");
    dmn__log(0, kDebug1, 0, "    expression is '%s'", expr.c_str());
    roc_match_list *list = nullptr;
    if (!roc__find_match(expr.c_str(), 0, &list, err)) {
        dmn__log(0, kError, *err, "backup_ssel: Internal error - unable to find a matching ssel");
        return 0;
    }
    // From here failures clear ok instead of returning, so the release of the selectors and the
    // list at the end is always reached.
    int ok = 1;
    if (list == nullptr || list->count == 0) {
        dmn__log(0, kDebug1, 0, "backup_ssel: no matching ssel found");
        if (d->family == nullptr) {
            qob_object *fam = nullptr;
            // Fetched only to prove that the family exists; the requirement carries its name, so
            // the object is freed at once.
            if (!qob__fetch_by_name(QOB_TYPE_FAMILY, kDefaultFamily, &fam, err)) {
                dmn__log(0, kWarn, *err,
                         "backup_preproc: couldn't add default family '%s' resource to job",
                         kDefaultFamily);
                *err = QSP_ERR_NO_FAMILY;
                ok = 0;
            } else {
                qob__free(fam);
                dmn__log(0, kDebug1, 0,
                         "backup_ssel: adding default media family '%s' resource to job",
                         kDefaultFamily);
                if (!rj__add_rsrc(&job->resources, 1, RJ_RSRC_WRITABLE_VOL, 0, kDefaultFamily,
                                  nullptr, nullptr, err) ||
                    !set_family(d, kDefaultFamily)) {
                    dmn__log(0, kWarn, *err,
                             "backup_ssel: couldn't add default media family '%s' resource to job",
                             kDefaultFamily);
                    ok = 0;
                }
            }
        }
    } else {
        // Only the first match counts; further entries are just released below.
        roc_selector *sel = list->entries[0].selector;
        dmn__log(0, kDebug1, 0, "backup_ssel: matching ssel found");
        // A selector without a family leaves the job's family null, and backup_preproc then skips
        // its compatibility check.
        if (d->family == nullptr && sel->family[0] != '\0') {
            dmn__log(0, kDebug1, 0, "backup_ssel: adding media family '%s' resource to job",
                     sel->family);
            if (!rj__add_rsrc(&job->resources, 1, RJ_RSRC_WRITABLE_VOL, 0, sel->family, nullptr,
                              nullptr, err) ||
                !set_family(d, sel->family)) {
                dmn__log(0, kWarn, *err,
                         "backup_ssel: couldn't add media family '%s' resource to job",
                         sel->family);
                ok = 0;
            }
        }
        // The ids lie flat, host before device: a count of 4 is two pairs, with the second host at
        // index 2 and its device at index 3.
        int pairs = sel->restrictions != nullptr ? sel->restrictions->count / 2 : 0;
        // The selector's devices apply only while the request itself named no device or
        // attachpoint.
        if (ok && w.wildcard && pairs > 0) {
            // Checked only for a selector with copy number 0: two pairs for a job with copy number
            // 3 are refused.
            if (sel->copy_number == 0 && pairs < static_cast<int>(d->copy_number)) {
                dmn__log(
                    0, kWarn, 0,
                    "backup_ssel: insufficient number of devices specified in ssel for the job");
                *err = QSP_ERR_DEVICES_OFFLINE;
                ok = 0;
            }
            int added = 0;
            for (int i = 0; ok && i < pairs; ++i) {
                const uu_uuid &host = sel->restrictions->uuids[2 * i];
                const uu_uuid &dev = sel->restrictions->uuids[2 * i + 1];
                // A nil device restricts by host alone, so there is no device type to check.
                if (!nil(dev)) {
                    qob_object *o = nullptr;
                    int e = 0;
                    // A failed lookup goes to the local e, leaves *err alone and does not drop the
                    // pair; only a device that was found and is not a tape is skipped.
                    if (qob__fetch_by_uuid(QOB_TYPE_DEVICE, &dev, &o, &e)) {
                        bool tape = (reinterpret_cast<qde_device *>(o)->flags & QDE_KIND_MASK) ==
                                    QDE_KIND_TAPE;
                        qob__free(o);
                        if (!tape) continue;
                    }
                }
                // The pair is stored host first but passed device first.
                if (!rj__add_rsrc(&job->resources, 2, RJ_RSRC_DEVICE, 0, &dev, &host, nullptr,
                                  err)) {
                    dmn__log(0, kWarn, *err,
                             "backup_ssel: couldn't add device resource to the job");
                    ok = 0;
                    break;
                }
                ++added;
            }
            // A skipped pair shows up as a shortfall: three pairs with one disk device give added
            // 2, and the whole job is refused, not just that pair.
            if (ok && added < pairs) {
                dmn__log(0, kError, 0,
                         "backup_ssel: one or more devices specified are not tape devices");
                *err = QSP_ERR_NOT_TAPE;
                ok = 0;
            }
            // The explicit devices take the place of the requirement with nil ids.
            w.wildcard = false;
        } else if (ok) {
            w.wildcard = true;
        }
        w.sel_code = sel->kdnenc;
        // A wait time from the request is already stored by now and wins over the selector's.
        if (ok && d->resource_wait_time == 0 && sel->wait_unit != 0)
            d->resource_wait_time =
                deadline(static_cast<int>(sel->wait_unit), static_cast<int>(sel->wait_count));
    }
    // Each matched selector is an object of its own and must be freed before the list that points
    // to it.
    for (uint32_t i = 0; list != nullptr && i < list->count; ++i)
        qob__free(&list->entries[i].selector->header);
    if (list != nullptr) mm__free(ROC_MATCH_LIST_TAG, list);
    return ok;
}

// The job's encryption: what the request or the selector asks, never
// below what the host's policy requires.
int encryption(Ctx *, rj_job *job, const Work &w, const unsigned char *body, int *err)
{
    auto *d = static_cast<rj_tb_data *>(job->type_data);
    qob_object *o = nullptr;
    // The policy and the algorithm come from the host in the job data, not from the attachpoint of
    // the request.
    if (!qob__fetch_by_uuid(QOB_TYPE_HOST, &d->host_uuid, &o, err)) {
        char text[UU_STRING_SIZE];
        uu__to_string(&d->host_uuid, text);
        dmn__log(0, kWarn, *err, "backup_preproc: unable to fetch host object '%s' for job '%s'",
                 text, job->id != nullptr ? job->id : "");
        return 0;
    }
    auto *host = reinterpret_cast<qho_host *>(o);
    bool required = host->policy == kPolicyRequired;
    bool no_hw = body[kNoHwEnc] != 0;
    // Skipped only when the host does not require encryption and the selector or the request
    // leaves it to hardware or rules hardware out. A requiring host always comes through here.
    if (required || !(w.sel_code == kSelHardware || no_hw)) {
        int state = kEncOff;
        // A state given in the request takes precedence over the selector's code.
        if (body[kEncGiven] != 0) {
            state = static_cast<int>(get32(body + kEncState));
        } else {
            switch (w.sel_code) {
            case 0:
                state = qse__get_default_enc_value();
                break;
            case 2:
                state = kEncOn;
                break;
            // Reached only for a host that requires encryption, since the outer test diverts this
            // code otherwise. The job is then encrypted with the hardware way switched off.
            case kSelHardware:
                state = kEncOn;
                no_hw = true;
                break;
            case 4:
                state = kEncForcedOff;
                break;
            default:
                state = kEncOff;
                break;
            }
        }
        // Raises both off states: a request for 3 on such a host ends as 1, with a warning instead
        // of a refusal.
        if (required && (state == kEncOff || state == kEncForcedOff)) {
            dmn__log(0, kWarn, 0,
                     "backup_preproc: host requires encryption; job '%s' is enciphered",
                     job->id != nullptr ? job->id : "");
            state = kEncOn;
        }
        job->encryption = state;
        if (no_hw) job->no_hw_encr = 1;
        // Taken from the host whatever the state, even when it is off.
        job->algorithm = static_cast<int32_t>(host->algorithm);
        d->flags |= kDataEncryptionApplied;
    } else {
        job->encryption = kEncOff;
    }
    qob__free(o);
    return 1;
}

} // namespace

// Returns 1 when the job may go on, or 0 on a refusal. The checks up to the family lookup leave
// the job untouched; after that its data and requirements are filled step by step, so a later
// refusal leaves it partly filled.
int backup_preproc(Ctx *c, rj_job *job, const unsigned char *body, int *err)
{
    *err = 0;
    auto *d = static_cast<rj_tb_data *>(job->type_data);
    Work w;
    if ((c->rights & QCL_RIGHT_TERVANEUSER) == 0) {
        dmn__log(0, kWarn, QSP_ERR_PRIVILEGES, "backup_preproc: creation of job failed");
        *err = QSP_ERR_PRIVILEGES;
        return 0;
    }
    uint32_t copies = get32(body + kCopies);
    // Zero skips the check. Otherwise that many online, attached tape devices must exist: a value
    // of 2 with one such device is refused, and so is a null list.
    if (copies > 0) {
        qob_object_list *list = nullptr;
        if (!qob__enum(QOB_TYPE_DEVICE, "type tape attr online attr attach", 0, &list, err)) {
            dmn__log(0, kError, *err, "backup_preproc: couldn't obtain list of online devices");
            return 0;
        }
        bool enough = list != nullptr && list->count >= static_cast<int>(copies);
        qob__free_object_list(list);
        if (!enough) {
            dmn__log(0, kWarn, 0, "backup_preproc: insufficient devices for this job");
            *err = QSP_ERR_DEVICES_OFFLINE;
            return 0;
        }
    }
    qob_object *device = nullptr;
    const char *device_name = field(body, kDevice);
    if (*device_name != '\0') {
        if (!qob__fetch_by_name(QOB_TYPE_DEVICE, device_name, &device, err)) {
            dmn__log(0, kWarn, *err,
                     "backup_preproc: couldn't find device '%s' specified for the job",
                     device_name);
            *err = QSP_ERR_NO_DEVICE;
            return 0;
        }
        if ((reinterpret_cast<qde_device *>(device)->flags & QDE_KIND_MASK) != QDE_KIND_TAPE) {
            dmn__log(0, kError, 0,
                     "backup_preproc: cannot restrict backup to '%s' which is not a tape device",
                     device_name);
            // Freed by hand because the guard object is declared only further down.
            qob__free(device);
            *err = QSP_ERR_NOT_TAPE;
            return 0;
        }
        w.device = device->uuid;
    }
    // The device object lives until the end.
    struct Free {
        qob_object *o;
        // Covers each return from here on, with null for a request that named no device.
        ~Free()
        {
            if (o != nullptr) qob__free(o);
        }
    } keep{device};
    const char *attach = field(body, kAttach);
    if (*attach != '\0') {
        qob_object *host = nullptr;
        if (!qob__fetch_by_name(QOB_TYPE_HOST, attach, &host, err)) {
            dmn__log(0, kWarn, *err,
                     "backup_preproc: couldn't find dev attachpoint '%s' specified for the job",
                     attach);
            *err = QSP_ERR_NO_ATTACHPOINT;
            return 0;
        }
        // Only the id is needed, so the host object can go at once, unlike the device, which the
        // compatibility check still uses.
        w.attach = host->uuid;
        qob__free(host);
    }
    const char *family = field(body, kFamily);
    if (*family != '\0') {
        // An unknown family is refused here, before the job is changed; the later steps use the
        // name, not the object.
        qob_object *fam = nullptr;
        if (!qob__fetch_by_name(QOB_TYPE_FAMILY, family, &fam, err)) {
            dmn__log(0, kWarn, *err,
                     "backup_preproc: couldn't find media family '%s' specified for the job",
                     family);
            *err = QSP_ERR_NO_FAMILY;
            return 0;
        }
        qob__free(fam);
    }
    d->link = job;
    copy_text(d->file_name, sizeof d->file_name, field(body, 0), sizeof d->file_name - 1);
    copy_text(d->db_name, sizeof d->db_name, field(body, kDbName), sizeof d->db_name - 1);
    d->db_id = get32(body + kDbId);
    std::memcpy(d->shmidfile, body + kDbText, sizeof d->shmidfile);
    // The field was copied whole, so its last byte is overwritten to make sure the text ends.
    d->shmidfile[sizeof d->shmidfile - 1] = '\0';
    d->file_type = static_cast<int32_t>(get32(body + kContent));
    // The word compared with the number of online devices also becomes the copy number that
    // backup_ssel searches with.
    d->copy_number = copies;
    d->media_pool = get32(body + kWord);
    if (*family != '\0') {
        if (!rj__add_rsrc(&job->resources, 1, RJ_RSRC_WRITABLE_VOL, 0, family, nullptr, nullptr,
                          err) ||
            !set_family(d, family)) {
            dmn__log(0, kWarn, *err,
                     "backup_preproc: couldn't add media family '%s' resource to the job", family);
            return 0;
        }
    } else {
        dmn__log(0, kDebug1, 0, "backup_preproc: no user specified media family for the job");
        w.no_family = true;
    }
    // One requirement carries both ids; the one not given stays nil.
    if (!nil(w.device) || !nil(w.attach)) {
        w.wildcard = false;
        if (!rj__add_rsrc(&job->resources, 1, RJ_RSRC_DEVICE, 0, &w.device, &w.attach, nullptr,
                          err)) {
            dmn__log(0, kWarn, *err,
                     "backup_preproc: could not add device '%s' resource to the job", device_name);
            return 0;
        }
    }
    // Unit 0 means the request sets no wait, which leaves room for the selector's. This must come
    // before backup_ssel, which looks for a time already set.
    int unit = static_cast<int>(get32(body + kWaitUnit));
    if (unit != 0)
        d->resource_wait_time = deadline(unit, static_cast<int>(get32(body + kWaitCount)));
    if (w.no_family && !backup_ssel(job, w, body, err)) return 0;
    // Runs after backup_ssel because it reads the code the selector left in w.
    if (!encryption(c, job, w, body, err)) return 0;
    // The family may come from the request, the selector or the default; without one, or without a
    // named device, there is nothing to compare.
    if (device != nullptr && d->family != nullptr) {
        uu_uuid location{};
        if (!qtl__get_location(d->family, &location, err)) {
            dmn__log(0, kError, *err,
                     "backup_preproc: could not get location from media family '%s'", d->family);
            return 0;
        }
        *err = 0;
        // A zero result has two meanings, told apart by *err, which is cleared just before:
        // non-zero says the check itself failed, zero says device and family do not fit.
        if (!qtl__check_dev_compat(&location, reinterpret_cast<qde_device *>(device), err)) {
            if (*err != 0) {
                dmn__log(0, kWarn, *err,
                         "backup_preproc: Internal error - could not verify compatibility for "
                         "device restriction '%s' and media family '%s' for the job",
                         device_name, d->family);
                return 0;
            }
            dmn__log(0, kWarn, 0,
                     "backup_preproc: device restriction '%s' is not compatible with media "
                     "family restriction '%s' for the job",
                     device_name, d->family);
            return 1;
        }
    }
    // Nil for both device and host names no particular drive, yet the job still carries a device
    // requirement.
    if (w.wildcard) {
        uu_uuid none{};
        if (!rj__add_rsrc(&job->resources, 1, RJ_RSRC_DEVICE, 0, &none, &none, nullptr, err)) {
            dmn__log(0, kWarn, *err, "backup_preproc: could not add wildcard resource to the job");
            return 0;
        }
    }
    *err = 0;
    return 1;
}

} // namespace kd::pxd
