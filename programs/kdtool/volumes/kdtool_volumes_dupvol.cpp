// dupvol: a duplication job (type 9) that copies one tape volume onto a
// volume of a media family, checked against the catalog, the family and the
// volume's location before anything goes to the scheduler.
#include <climits>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <strings.h>

#include "core/config/configuration.h"
#include "core/jobs/job_manager.h"
#include "core/tools/tools_duplication.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/location_objects.h"
#include "core/objects/media_family_objects.h"
#include "core/objects/object_store.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "platform/processes/option_parsing.h"
#include "platform/text/text.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"
#include "programs/kdtool/volumes/internal/kdtool_volumes_internal.h"
#include "programs/kdtool/volumes/kdtool_volumes.h"

namespace
{

using namespace kd::cvt;

constexpr unsigned kValue = GO_TAKES_VALUE;
// Longest accepted lengths, not buffer sizes: once rejects a value only when strlen exceeds the
// limit, so a 31-character volume ID passes and a 32-character one fails.
constexpr size_t kIdMax = 31, kFamilyMax = 24;
constexpr char kDpTag[] = "DVrj/dp job data";

// The codes start at 1, which keeps 0 for the closing entry of the option table. parse_one gets
// them back by masking off the flag bits.
enum : unsigned { kFamily = 1, kMigrate, kPriority, kQuiet, kRestrict, kTag, kVolume };

// An entry with kValue takes an argument; --quiet is the one that does not. A new option needs an
// entry here and a case in parse_one, or parsing ends in the internal error there.
const go__option kDupvolOptions[] = {
    {'f', "family", 3, kValue | kFamily},     {'m', "migrate", 3, kValue | kMigrate},
    {'p', "priority", 2, kValue | kPriority}, {'q', "quiet", 3, kQuiet},
    {'r', "restrict", 3, kValue | kRestrict}, {'t', "tag", 2, kValue | kTag},
    {'v', "volume", 2, kValue | kVolume},     {0, nullptr, 0, 0},
};

} // namespace

// Settings of one dupvol command. The object owns the restricts list and frees it when destroyed,
// so copying is disabled: two copies would free the same list.
struct cvt_dupvol_options {
    // priority_given is kept apart from priority so that dupvol can tell a chosen priority from
    // the default 0 and use the policy's value in the second case.
    bool priority_given = false, quiet = false, migrate = false;
    int priority = 0;
    // Null means that no restriction was given. Otherwise even indexes hold hosts and the odd
    // index after each holds its device, so entries must be added two at a time.
    uu_list *restricts = nullptr; // (host, device) pairs
    std::string family, volume, tag;
    cvt_dupvol_options() = default;
    cvt_dupvol_options(const cvt_dupvol_options &) = delete;
    cvt_dupvol_options &operator=(const cvt_dupvol_options &) = delete;
    ~cvt_dupvol_options() { uu__free_uuid_list(&restricts); }
};

namespace
{

using DupOptions = ::cvt_dupvol_options;

// Stores an option value that may be given once. A non-empty field is the sign that it was already
// set, so an empty value leaves the option open and dupvol later treats it as not given. too_long
// must contain exactly one %d, which receives max.
bool once(std::string *field, const char *v, size_t max, const char *twice, const char *too_long)
{
    if (!field->empty()) {
        cvt__error(0, "%s", twice);
        return false;
    }
    if (std::strlen(v) > max) {
        cvt__error(0, too_long, static_cast<int>(max));
        return false;
    }
    *field = v;
    return true;
}

// Applies one parsed item to the options and returns false once an error has been printed, which
// makes parse stop. Plain names are passed over without an error.
bool parse_one(DupOptions *o, const go__item &it)
{
    // An item without text becomes an empty string, so that strlen, strcasecmp and the test for an
    // empty restriction below have a valid pointer.
    const char *v = it.text != nullptr ? it.text : "";
    if (it.code == GO_NAME) return true;
    switch (it.code & GO_CODE_MASK) {
    case kVolume:
        return once(&o->volume, v, kIdMax, "Error: only one volume can be specified\n",
                    "Error: volume ID exceeds %d characters\n");
    case kFamily:
        return once(&o->family, v, kFamilyMax, "Error: only one family can be specified\n",
                    "Error: media family exceeds %d characters\n");
    case kTag:
        return once(&o->tag, v, kIdMax, "Error: --tag can be specified only once\n",
                    "Error: volume tag exceeds %d characters\n");
    case kPriority:
        if (!cvt__parse_priority_option(o->priority_given, v, &o->priority)) return false;
        // Set only after the value was parsed, because dupvol lets this flag alone decide whether
        // the policy's priority is replaced.
        o->priority_given = true;
        return true;
    case kMigrate:
        if (strcasecmp(v, "yes") == 0) {
            o->migrate = true;
            return true;
        }
        if (strcasecmp(v, "no") == 0) return true;
        cvt__error(0, "Error: --migrate can be \"yes\" or \"no\"\n");
        return false;
    case kQuiet:
        o->quiet = true;
        return true;
    case kRestrict: {
        // An empty restriction is stored as a nil host and a nil device. Both are added, since a
        // single entry would shift the host and device positions of every later pair.
        if (*v == '\0') {
            int err = 0;
            if (!uu__add_to_uuid_list(&o->restricts, &uu__nil, 0, &err) ||
                !uu__add_to_uuid_list(&o->restricts, &uu__nil, 0, &err)) {
                cvt__error(err, "Error: can't add to UUID list\n");
                return false;
            }
            return true;
        }
        // The list parser is handed a writable buffer, so it works on a copy and the argument text
        // stays as it was.
        std::string text = v;
        return cvt__parse_restrict_list(0, &o->restricts, text.data()) != 0;
    }
    default:
        break;
    }
    cvt__error(0, "Internal error: missing case %X\n", it.code);
    return false;
}

// Feeds the arguments after the command name to parse_one, one at a time, until one fails or the
// user interrupts. The parse result is freed on both outcomes.
bool parse(int argc, char **argv, DupOptions *o)
{
    go__result *r = nullptr;
    // With argc 0 there is no command name to step over, so argv is passed unshifted with a count
    // of 0 instead of -1.
    if (!go__parse(GO_OPTIONS_AFTER_NAMES, argc > 0 ? argc - 1 : 0, argc > 0 ? argv + 1 : argv,
                   kDupvolOptions, &r, nullptr))
        return false;
    go__item it{};
    bool ok = true;
    while (ok && go__next(r, &it) && !interrupted)
        ok = parse_one(o, it);
    go__free(&r);
    // An interrupt counts as failure, so a partly read command line does not go on to submit a
    // job.
    return ok && !interrupted;
}

// The one volume record of the id (and tag).
bool find_volume_for_dup(const char *id, const char *tag, unsigned char *out, int *err)
{
    *err = 0;
    qdb_rhandle *db = nullptr;
    if (!qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &db, err)) {
        cvt__error(*err, "Error: can't connect to database host\n");
        return false;
    }
    qdb_item_value value{};
    std::snprintf(value.text, sizeof value.text, "%s", id);
    int32_t oid = 0;
    int created = 0, flags = 0, e = 0, count = 0;
    unsigned char v[QDB_VOLUME_LEN];
    // A text longer than the field would match the volumes it begins.
    if (std::strlen(id) > kIdMax) e = QDB_ERR_NOT_FOUND;
    // The first call uses flags 0 and later ones QDB_FIND_NEXT to move on through volumes with the
    // same ID. A too long ID has already set e, so the loop is not entered and the ID is reported
    // as not found.
    while (e == 0 &&
           qdb__find_object(db, QDB_VOLUME, QDB_ITEM_VOLUME_ID, &value, flags, &oid, &created, &e)) {
        flags = QDB_FIND_NEXT;
        int r = 0;
        // A record that cannot be read is warned about and not counted; the search goes on with
        // the next match.
        if (!read_record(db, QDB_VOLUME, oid, v, sizeof v, &r)) {
            cvt__error(r, "Warning: error reading OID %d\n", oid);
            continue;
        }
        // A null or empty tag accepts each volume with the ID. If two volumes share an ID but have
        // different tags, the search without a tag counts 2 and fails, while giving one of the
        // tags counts 1 and succeeds.
        if (tag != nullptr && tag[0] != '\0' && vol_tag(v) != tag) continue;
        // Only the first match is copied out, but the loop continues because a second match must
        // turn the result into a duplicate error.
        if (++count == 1) std::memcpy(out, v, sizeof v);
    }
    disconnect_catalog(db, nullptr);
    if (count > 1) {
        cvt__error(0, "Error: volume ID %s not unique\n", id);
        *err = CVT_ERR_DUPLICATES;
        return false;
    }
    if (count == 0) {
        cvt__error(0, "Error: volume ID %s not found\n", id);
        *err = QDB_ERR_NOT_FOUND;
        return false;
    }
    return true;
}

// The restrictions against the volume's location and the family's origin.
bool check_restrictions(const DupOptions &o, const uu_uuid &location)
{
    // Each pair must fit either the volume's current location, where the source is read, or the
    // origin of the media family, where the copy is written. In addition, at least one pair must
    // fit the source.
    uu_uuid origin{};
    int err = 0;
    qtl__get_location(o.family.c_str(), &origin, &err);
    bool covered = false;
    // Walks the list pair by pair: with a count of 4, i takes the values 0 and 2. The i + 1 test
    // keeps the device index inside the list.
    for (int i = 0; i + 1 < o.restricts->count; i += 2) {
        const uu_uuid &host = o.restricts->uuids[i], &device = o.restricts->uuids[i + 1];
        if (qtl__check_restrict_compat(&location, &host, &device, &err)) {
            covered = true;
            continue;
        }
        const std::string dev = object_name(QOB_TYPE_DEVICE, device);
        const std::string where = object_name(QOB_TYPE_HOST, host);
        const char *at = where.empty() ? "" : "@";
        // Cleared because the check against the volume's location may have left an error. After
        // the next call a nonzero err then means that the check itself failed, and zero means a
        // real conflict.
        err = 0;
        if (!qtl__check_restrict_compat(&origin, &host, &device, &err)) {
            if (err != 0)
                cvt__error(err,
                           "Error: couldn't verify device and media family compatibility for "
                           "device \"%s%s%s\"\n",
                           dev.c_str(), at, where.c_str());
            else
                cvt__error(0,
                           "Error: device restriction \"%s%s%s\" conflicts with media family "
                           "restriction \"%s\".\n",
                           dev.c_str(), at, where.c_str(), o.family.c_str());
            return false;
        }
    }
    // Pairs that fit only the family's origin are valid for the output but leave no permitted
    // device to read the source, so the job is refused.
    if (!covered) {
        cvt__error(0, "Error: source device not included in device restriction.\n");
        return false;
    }
    return true;
}

// The bytes written on the volume: its size less what remains, or its size
// when what remains is not known.
uint64_t data_size(const unsigned char *v)
{
    // Both fields are in kilobytes and the result is in bytes. Size 1000 with 400 remaining gives
    // 600 * 1024 = 614400. A negative remaining value counts the whole size, 1024000. Remaining
    // 1200 gives -200, which becomes 0 rather than a huge unsigned number.
    const int64_t remaining = word64(v, QDB_VOL_KB_REMAINING), size = word64(v, QDB_VOL_VOL_SIZE);
    if (size < 0) return 0;
    const int64_t used = remaining == INT64_MIN || remaining == INT64_MIN + 1 || remaining < 0
                             ? size
                             : size - remaining;
    return used > 0 ? static_cast<uint64_t>(used) * 1024 : 0;
}

// Returns 0 when the job was submitted and 1 after an error was printed. The checks on volume,
// family and location come before the job is created; from then on each failure path must free the
// job as well.
int dupvol(const DupOptions &o)
{
    if (o.family.empty()) {
        cvt__error(0, "Error: media family must be specified.\n");
        return 1;
    }
    if (o.volume.empty()) {
        cvt__error(0, "Error: volume ID must be specified.\n");
        return 1;
    }
    void *policy = nullptr;
    int err = 0;
    if (!cvcf__get_class(CVCF_CLASS_DUPLICATION, 0, &policy, &err) || policy == nullptr) {
        cvt__error(err, "Error: can't get the duplication policy parameters\n");
        return 1;
    }
    const auto *dp = static_cast<const cvcf_duplication_record *>(policy);
    const int priority = o.priority_given ? o.priority : dp->duplication_job_priority;
    const bool over_network = dp->duplicateovernetwork != 0;
    unsigned char v[QDB_VOLUME_LEN];
    // The search prints its own errors, so a failure here returns without another message.
    if (!cvt__find_volume_for_dup(o.volume.c_str(), o.tag.c_str(), v, &err)) return 1;
    qob_object *family = nullptr;
    if (!qob__fetch_by_name(QOB_TYPE_FAMILY, o.family.c_str(), &family, &err)) {
        if (err == QOB_ERR_NAME_NOT_FOUND)
            cvt__error(0, "Error: media family %s does not exist\n", o.family.c_str());
        else
            cvt__error(err, "Error: error reading media family %s\n", o.family.c_str());
        return 1;
    }
    // Worked out before the family object is freed on the next line, since the comparison below
    // still needs it.
    const bool family_content =
        reinterpret_cast<qmf_family *>(family)->retain_unit == CVU_UNIT_DISABLED;
    qob__free(family);
    // Volume and family must agree on how reuse is managed. A content managed volume with a family
    // whose retain unit is not CVU_UNIT_DISABLED is refused, and so is the opposite case.
    if (family_content != vol_content_managed(v)) {
        cvt__error(0, "Error: media family %s not permitted\n", o.family.c_str());
        cvt__error(0, "Error: volume is %s managed, but media family is not\n",
                   vol_content_managed(v) ? "content" : "time");
        return 1;
    }
    if (nil_at(v, volrec::kCurrLocAt)) {
        cvt__error(0, "Error: location of volume is unknown\n");
        return 1;
    }
    const uu_uuid where = uuid_at(v, volrec::kCurrLocAt);
    qob_object *loc = nullptr;
    if (!qob__fetch_by_uuid(QOB_TYPE_LOCATION, &where, &loc, &err)) {
        cvt__error(err, "Error: error fetching location\n");
        return 1;
    }
    auto *location = reinterpret_cast<qlo_location *>(loc);
    // A location without a device is not one the volume can be read from, so the duplication stops
    // here.
    if (uu__compare(&location->device, &uu__nil) == 0) {
        cvt__error(0, "Error: volume %s is not at active location\n", o.volume.c_str());
        qob__free(loc);
        return 1;
    }
    if (o.restricts != nullptr && !check_restrictions(o, where)) {
        qob__free(loc);
        return 1;
    }
    uu_uuid run_host{};
    // The result is kept in a variable so that loc, which the call needs, can be freed once before
    // success and failure part ways.
    const bool decided = qtl__decide_duplication_run_host(location, &run_host, &err) != 0;
    qob__free(loc);
    if (!decided) {
        cvt__error(err, "Error: can not decide run host\n");
        return 1;
    }
    rj_job *job = nullptr;
    if (!rj__make_shell(RJ_TYPE_DUPLICATION, &job, &err)) {
        cvt__error(err, "Error: can't make duplication job entry\n");
        return 1;
    }
    job->flags |= RJ_FLAG_IGNORE_DW;
    job->intro_time = static_cast<int32_t>(std::time(nullptr));
    job->priority = priority;
    job->run_host = run_host;
    // Zeroed memory, so the fields that are not set below start at 0.
    auto *d = static_cast<rj_dp_data *>(mm__calloc(kDpTag, 1, sizeof(rj_dp_data)));
    if (d == nullptr) {
        cvt__error(CVT_ERR_NO_MEMORY, "Error: can't allocate memory for duplication job data\n");
        rj__free(&job);
        return 1;
    }
    // From here the job carries the data, and the later error paths release only the job.
    job->type_data = d;
    d->flags = CVT_DUP_ON_DEMAND | (o.migrate ? CVT_DUP_MIGRATE : 0);
    d->volume_oid = vol_oid(v);
    std::snprintf(d->volume_vid, sizeof d->volume_vid, "%s", vol_id(v).c_str());
    d->data_size = data_size(v);
    std::snprintf(d->family, sizeof d->family, "%s", o.family.c_str());
    const bool have_host = uu__compare(&run_host, &uu__nil) != 0;
    // The chain stops at the first request that fails and leaves its error in err. It asks for the
    // source volume to read, the family to write to and, if a run host was decided, that host; a
    // nil host adds nothing and counts as success.
    bool ok = rj__add_rsrc(&job->resources, 1, RJ_RSRC_READABLE_VOL, 0, d->volume_vid, nullptr,
                           nullptr, &err) &&
              rj__add_rsrc(&job->resources, 1, RJ_RSRC_WRITABLE_VOL, 0, d->family, nullptr,
                           nullptr, &err) &&
              (!have_host || rj__add_rsrc(&job->resources, 1, RJ_RSRC_HOST, 0, &run_host, nullptr,
                                          nullptr, &err));
    // Without restrictions two devices are requested, as a copy reads from one and writes to
    // another. Both are tied to the run host when it is known and the policy does not allow
    // duplication over the network; otherwise the limit is null.
    if (ok && o.restricts == nullptr) {
        const uu_uuid *limit = have_host && !over_network ? &run_host : nullptr;
        for (int i = 0; ok && i < 2; ++i)
            ok = rj__add_rsrc(&job->resources, 1, RJ_RSRC_DEVICE, 0, nullptr, limit, nullptr,
                              &err) != 0;
    }
    // With restrictions each pair becomes a device request. The list stores the host first, but
    // the call takes the device, at i + 1, before the host.
    for (int i = 0; ok && o.restricts != nullptr && i + 1 < o.restricts->count; i += 2)
        ok = rj__add_rsrc(&job->resources, 2, RJ_RSRC_DEVICE, 0, &o.restricts->uuids[i + 1],
                          &o.restricts->uuids[i], nullptr, &err) != 0;
    if (!ok) {
        cvt__error(err, "Error: can't add resources\n");
        rj__free(&job);
        return 1;
    }
    cvd_bhandle *h = nullptr;
    if (!cvd__connect_buffered(&cvd__admin_cdesc, CVU_COMPONENT_KDSCHEDULED, nullptr, 0, &h,
                               &err)) {
        cvt__error(err, "Error: can't connect to schedule daemon\n");
        rj__free(&job);
        return 1;
    }
    // A job without an ID gets one here. An empty string is freed first because its pointer is
    // about to be overwritten.
    if (job->id == nullptr || job->id[0] == '\0') {
        if (job->id != nullptr) mm__free("DVrj/job id", job->id);
        job->id = tx__malloc_and_copy("DVrj/job id", kd::cvt::job_user());
    }
    // Failing to attach reservations only warns; the job is still sent.
    if (!cvt__add_reservations(job, &err))
        cvt__error(err, "Warning: can't attach reservation data to job\n");
    constexpr int kRequest = 1;
    int extra = 0, status = 0;
    if (!rj__send_job(h, job, 0, &extra, &err)) {
        cvt__error(err, "Error: can't submit dupvol request %d\n", kRequest);
        status = 1;
    } else if (!o.quiet) {
        cvt__print("Info: volume duplication request %d (volume %s) submitted; job id is %s.\n",
                   kRequest, o.volume.c_str(), job->id != nullptr ? job->id : "");
    }
    // The disconnect error goes into its own variable and is dropped, so the exit status reflects
    // the submission alone.
    int e = 0;
    cvd__disconnect_buffered(h, &e);
    rj__free(&job);
    return status;
}

} // namespace

extern "C" {

// volume must have room for QDB_VOLUME_LEN bytes. With duplicates it has already been filled from
// the first match although the call fails, so callers must go by the return value and not by the
// buffer.
int cvt__find_volume_for_dup(const char *volume_id, const char *tag, unsigned char *volume,
                             int *err)
{
    *err = 0;
    return guarded(err, [&] { return find_volume_for_dup(volume_id, tag, volume, err) ? 1 : 0; });
}

// On success the caller owns *out and releases it with cvt__free_dupvol_options. On failure *out
// stays null and the partly filled options are deleted here.
int cvt__parse_dupvol_options(int argc, char **argv, cvt_dupvol_options **out)
{
    *out = nullptr;
    int err = 0;
    auto *o = new (std::nothrow) cvt_dupvol_options;
    if (o == nullptr) {
        cvt__error(CVT_ERR_NO_MEMORY, "Error: ");
        return 0;
    }
    if (!guarded(&err, [&] { return parse(argc, argv, o) ? 1 : 0; })) {
        delete o;
        return 0;
    }
    *out = o;
    return 1;
}

// Accepts a null argument and clears the caller's pointer, so a second call does nothing.
void cvt__free_dupvol_options(cvt_dupvol_options **o)
{
    if (o == nullptr) return;
    delete *o;
    *o = nullptr;
}

int cvt__dupvol(int argc, char **argv)
{
    cvt_dupvol_options *o = nullptr;
    if (!cvt__parse_dupvol_options(argc, argv, &o)) return 1;
    int err = 0;
    // The two sides count success differently: dupvol returns 0 for it, while the guarded function
    // returns nonzero. A submitted job goes from 0 to 1 and back to exit status 0.
    const int status = guarded(&err, [&] { return dupvol(*o) == 0 ? 1 : 0; }) ? 0 : 1;
    cvt__free_dupvol_options(&o);
    return status;
}

} // extern "C"
