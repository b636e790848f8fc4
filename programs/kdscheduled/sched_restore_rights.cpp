// Who may run a restore: the restore level of the submitter's class
// against the owner of the backup section the restore reads; and how the
// section of a file-system or database restore is found in the catalog.
#include <cstring>
#include <string>
#include <vector>

#include "core/catalog/catalog_database.h"
#include "core/jobs/job_manager.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/class_objects.h"
#include "core/objects/object_store.h"
#include "core/objects/user_objects.h"
#include "platform/text/uuid.h"
#include "programs/kdscheduled/internal/sched_catalog.h"
#include "programs/kdscheduled/internal/sched_internal.h"

namespace kd::sch
{

// The connection belongs to this object, so each early return of the lookups below closes it. An
// error from the disconnect is dropped, as a destructor has no way to return it.
Catalog::~Catalog()
{
    int e = 0;
    if (handle != nullptr) qdb__disconnect_db_host(handle, &e);
}

// An open handle is used again whatever type is asked for; type matters just for the call that
// connects.
bool Catalog::open(int type, int *err)
{
    return handle != nullptr ||
           qdb__connect_db_host(&cvd__admin_cdesc, type, nullptr, &handle, err);
}

// Copies the bytes because a record offset need not be aligned for an int32_t. The word is taken
// in the host's byte order.
int32_t word_at(const unsigned char *record, int at)
{
    int32_t v;
    std::memcpy(&v, record + at, 4);
    return v;
}

} // namespace kd::sch

namespace
{

using kd::sch::Catalog;
using kd::sch::word_at;
namespace arc = kd::sch::arc;

// The volume records a restore names: by its tag when it has one, else by
// its volume id; with both, a record of another volume id is passed over.
bool volumes_of(Catalog &c, const rj_re_data *re, std::vector<int32_t> *groups, int *err)
{
    const bool by_tag = re->tag != nullptr && *re->tag != '\0';
    qdb_item_value key{};
    std::strncpy(key.text, by_tag ? re->tag : re->vid, sizeof key.text - 1);
    int32_t oid = 0;
    for (bool first = true;; first = false) {
        // The first call starts the search and later ones continue it with QDB_FIND_NEXT. oid and
        // key live outside the loop so that they carry over from one call to the next.
        const int flags = QDB_FIND_SKIP_DELETED | (first ? 0 : QDB_FIND_NEXT);
        if (!qdb__find_object(c.handle, QDB_VOLUME,
                              by_tag ? QDB_ITEM_VOLUME_TAG : QDB_ITEM_VOLUME_ID, &key, flags, &oid,
                              nullptr, err)) {
            // Running out of records is the normal end, so finding no volume gives true with an
            // empty list. Any other error gives false.
            if (*err != QDB_ERR_NOT_FOUND) return false;
            *err = 0;
            return true;
        }
        unsigned char v[QDB_VOLUME_LEN] = {};
        int len = 0;
        if (!qdb__read_object(c.handle, QDB_VOLUME, oid, v, sizeof v, &len, err)) return false;
        if (by_tag && re->vid != nullptr && *re->vid != '\0' &&
            strncmp(reinterpret_cast<const char *>(v + kd::sch::vol::kId), re->vid, 32) != 0)
            continue;
        // A record too short to reach kOrig counts as having none. Record 12 with an original of 7
        // adds 7; with an original of 0 it adds 12.
        const int32_t orig = len > kd::sch::vol::kOrig ? word_at(v, kd::sch::vol::kOrig) : 0;
        groups->push_back(orig != 0 ? orig : oid);
    }
}

} // namespace

// Returns 1 with the record copied to section. volume_oid is set as soon as a volume is found,
// even if no section matches later, so that sch__lookup_key_info can name it in its log.
int sch__find_fs_section(const rj_job *job, unsigned char *section, int32_t *volume_oid, int *err)
{
    *err = 0;
    int32_t ignored = 0;
    if (volume_oid == nullptr) volume_oid = &ignored;
    const auto *re = static_cast<const rj_re_data *>(job->type_data);
    if (re == nullptr ||
        ((re->vid == nullptr || *re->vid == '\0') && (re->tag == nullptr || *re->tag == '\0'))) {
        *err = RJ_ERR_NO_PRIVILEGE;
        return 0;
    }
    Catalog c;
    std::vector<int32_t> groups;
    if (!c.open(QDB_VOLUME, err) || !volumes_of(c, re, &groups, err)) return 0;
    if (groups.empty()) {
        *err = QDB_ERR_NOT_FOUND;
        return 0;
    }
    *volume_oid = groups.front();
    for (int32_t group : groups) {
        qdb_item_value key{};
        key.words[0] = group;
        key.words[1] = static_cast<int32_t>(re->filenumber);
        key.words[2] = static_cast<int32_t>(re->filesection);
        int32_t oid = 0;
        for (bool first = true;; first = false) {
            if (!qdb__find_object(c.handle, QDB_ARCHIVE, QDB_ITEM_VOLUME_FILE_SECTION, &key,
                                  first ? 0 : QDB_FIND_NEXT, &oid, nullptr, err)) {
                if (*err != QDB_ERR_NOT_FOUND) return 0;
                // The end of one volume's sections moves on to the next volume, while any other
                // error ends the whole search.
                break;
            }
            unsigned char r[QDB_ARCHIVE_LEN] = {};
            int len = 0;
            if (!qdb__read_object(c.handle, QDB_ARCHIVE, oid, r, sizeof r, &len, err)) return 0;
            // The backup id is the image's creation time.
            if (static_cast<uint32_t>(word_at(r, arc::kCreate)) != re->backup_id) continue;
            // Written on a full match alone, so a failed search leaves the caller's buffer as it
            // was.
            std::memcpy(section, r, QDB_ARCHIVE_LEN);
            *err = 0;
            return 1;
        }
    }
    *err = RJ_ERR_JOB_NOT_FOUND;
    return 0;
}

// Takes two steps: the piece is found by its name, then the archive section whose object id the
// piece holds as its first is read into section.
int sch__find_db_section(const rj_job *job, unsigned char *section, int *err)
{
    *err = 0;
    const auto *tr = static_cast<const rj_tr_data *>(job->type_data);
    if (tr == nullptr) {
        *err = RJ_ERR_NO_JOB_DATA;
        return 0;
    }
    Catalog c;
    unsigned char piece[QDB_QMTPIECE_LEN] = {};
    if (!c.open(QDB_QMTPIECE, err) || !qdb__find_qmt_piece(c.handle, tr->piecename, piece, err))
        return 0;
    int len = 0;
    return qdb__read_object(c.handle, QDB_ARCHIVE, word_at(piece, kd::sch::kPieceFirstSection),
                            section, QDB_ARCHIVE_LEN, &len, err);
}

namespace
{

// Frees the fetched object on each way out of restore_allowed. A copy would free the same object
// twice, and pointers cast from object, such as usr and cls, last no longer than this holder.
struct Fetched {
    qob_object *object = nullptr;
    ~Fetched() { qob__free(object); }
};

// The restore level check shared by both kinds of restore.
int restore_allowed(const rj_job *job, const char *user, bool database, int *err)
{
    *err = 0;
    if (user == nullptr || *user == '\0') {
        dmn__log(0, SCH_ERROR, 0,
                 database ? "can't determine username for database restore job"
                          : "can't determine username for file system restore job");
        *err = RJ_ERR_NO_PRIVILEGE;
        return 0;
    }
    Fetched u, k;
    if (!qob__fetch_by_name(QOB_TYPE_USER, user, &u.object, err) || u.object == nullptr) {
        dmn__log(0, SCH_WARN, *err, "can't read user object %s", user);
        // A fetch can succeed and still give no object. The error is then 0 and is replaced, so
        // that the refusal carries a reason.
        if (*err == 0) *err = RJ_ERR_NO_PRIVILEGE;
        return 0;
    }
    const auto *usr = reinterpret_cast<const qus_user *>(u.object);
    if (!qob__fetch_by_uuid(QOB_TYPE_CLASS, &usr->class_uuid, &k.object, err) ||
        k.object == nullptr) {
        dmn__log(0, SCH_WARN, *err, "can't read class object object for user %s", user);
        if (*err == 0) *err = RJ_ERR_NO_PRIVILEGE;
        return 0;
    }
    const auto *cls = reinterpret_cast<const qcl_class *>(k.object);
    const int level = database ? cls->tervane : cls->file_system;
    // Decided before the catalog is opened: a user with this level is not refused because the
    // section cannot be found or read.
    if (level == QCL_ACCESS_ALL) return 1;
    unsigned char section[QDB_ARCHIVE_LEN] = {};
    if (!(database ? sch__find_db_section(job, section, err)
                   : sch__find_fs_section(job, section, nullptr, err))) {
        dmn__log(0, SCH_WARN, *err, "failed to read backup section record");
        return 0;
    }
    // The section holds its owner and the owner's class in network form.
    uu_uuid owner{}, owner_class{}, net{};
    std::memcpy(&net, section + arc::kOwner, sizeof net);
    uu__from_network(&owner, &net);
    std::memcpy(&net, section + arc::kClass, sizeof net);
    uu__from_network(&owner_class, &net);
    // uu__compare gives 0 for equal uuids. The levels do not include one another here: with
    // QCL_ACCESS_OWNER a match of the class is not enough, and a level not named is refused.
    if ((level == QCL_ACCESS_OWNER && uu__compare(&usr->header.uuid, &owner) == 0) ||
        (level == QCL_ACCESS_CLASS && uu__compare(&usr->class_uuid, &owner_class) == 0))
        return 1;
    *err = RJ_ERR_NO_PRIVILEGE;
    return 0;
}

} // namespace

int sch__fs_restore_allowed(const rj_job *job, const char *user, int *err)
{
    return restore_allowed(job, user, false, err);
}

int sch__db_restore_allowed(const rj_job *job, const char *user, int *err)
{
    return restore_allowed(job, user, true, err);
}
