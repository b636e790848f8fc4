// Whether and how the backup a restore reads is enciphered: the key
// information a restore job carries to the program that reads the tape,
// and the check of a key the user supplied against the backup's.
#include <cstring>
#include <string>

#include "core/catalog/catalog_database.h"
#include "core/jobs/job_manager.h"
#include "core/objects/encryption_codes.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "core/security/encryption_manager.h"
#include "platform/text/uuid.h"
#include "programs/kdscheduled/internal/sched_catalog.h"
#include "programs/kdscheduled/internal/sched_internal.h"

namespace
{

namespace arc = kd::sch::arc;
using kd::sch::word_at;

// A restore that ignores key mismatches (they are logged as warnings).
constexpr uint8_t kMismatchWarns = 0x20;
// The key is applied with the backup's salt and becomes current.
constexpr int kSaltAndStore = QSE_UPDATE_SALT_STORE | QSE_UPDATE_CURRENT;

std::string uuid_text(const uu_uuid &u)
{
    char text[UU_STRING_SIZE] = "";
    uu__to_string(&u, text);
    return text;
}

const char *job_id(const rj_job *job)
{
    return job->id != nullptr ? job->id : "(null)";
}

// The job's own transient key (the key the user gave for this job),
// looked up in the keystore named by the job's uuid.
bool transient_key(rj_job *job, qse_key *key, const char *where, int *err)
{
    if (qse__get_keyinfo(&job->job_uuid, job->algorithm, nullptr, QSE_GET_CURRENT, key, err))
        return true;
    dmn__log(0, SCH_ERROR, *err,
             "%s: could not get transient current key for: %s with job id of: %s", where,
             uuid_text(job->job_uuid).c_str(), job_id(job));
    return false;
}

void copy_key_info(rj_job *job, int algorithm, const unsigned char *hash)
{
    job->algorithm = algorithm;
    std::memcpy(job->keyhash, hash, sizeof job->keyhash);
}

// The uuid of the host named by text: a uuid text, or a host object's name.
bool host_uuid(const char *text, uu_uuid *uuid, int *err)
{
    if (uu__from_string(uuid, text, err)) return true;
    qob_object *host = nullptr;
    if (!qob__fetch_by_name(QOB_TYPE_HOST, text, &host, err) || host == nullptr) return false;
    *uuid = host->uuid;
    qob__free(host);
    return true;
}

} // namespace

int sch__lookup_key_info(rj_job *job, int *err)
{
    *err = 0;
    const bool database = job->job_type == RJ_TYPE_DB_RESTORE;
    auto *re = database ? nullptr : static_cast<rj_re_data *>(job->type_data);
    auto *tr = database ? static_cast<rj_tr_data *>(job->type_data) : nullptr;
    if (job->type_data == nullptr) return 0;

    if (re != nullptr && re->raw != 0) {
        // A raw restore has no catalog: a key given for the job, or the
        // key the volume names.
        if (job->encryption != QSE_STATE_TRANSIENT) return QSE_STATE_TAPE;
        job->parent_job_uuid = job->job_uuid;
        qse_key key{};
        if (!transient_key(job, &key, "lookup_key_info", err)) return (*err = 0, 0);
        copy_key_info(job, static_cast<int>(key.algorithm), key.hash);
        return QSE_STATE_TRANSIENT;
    }

    unsigned char section[QDB_ARCHIVE_LEN] = {};
    int32_t volume_oid = 0;
    if (!(database ? sch__find_db_section(job, section, err)
                   : sch__find_fs_section(job, section, &volume_oid, err))) {
        if (database)
            dmn__log(0, SCH_ERROR, *err, "lookup_key_info: could not locate qmt piece %s",
                     *tr->piecename != '\0' ? tr->piecename : "(empty)");
        else
            dmn__log(0, SCH_ERROR, *err,
                     "lookup_key_info: could not locate backup section for  vol_oid(%d) "
                     "filenum(%d) section(%d)",
                     static_cast<int>(volume_oid), static_cast<int>(re->filenumber),
                     static_cast<int>(re->filesection));
        // A backup the catalog does not know is restored as it comes; a
        // catalog that cannot be read refuses the job, or an enciphered
        // backup would be read without its key.
        if (*err != QDB_ERR_NOT_FOUND && *err != RJ_ERR_JOB_NOT_FOUND) return -1;
        return (*err = 0, 0);
    }
    const int state = word_at(section, arc::kEncryption);
    const int algorithm = word_at(section, arc::kAlgorithm);
    const unsigned char *hash = section + arc::kKeyHash;
    if (database && (static_cast<uint32_t>(word_at(section, arc::kFlags)) & QDB__QMTENCRYPTED_AF))
        return QSE_STATE_OFF;

    int result = QSE_STATE_OFF;
    if (job->encryption == QSE_STATE_TRANSIENT) {
        // The key the user gave, salted as the backup's was, must be the
        // backup's key.
        qse_key key{};
        if (!transient_key(job, &key, "lookup_jey_info", err)) return -1;
        if (!qse__update_key(&job->job_uuid, &key, section + arc::kSalt, kSaltAndStore, err)) {
            dmn__log(0, SCH_ERROR, *err,
                     "lookup_jey_info: could not get transient current key for: %s with job id "
                     "of: %s",
                     uuid_text(job->job_uuid).c_str(), job_id(job));
            return -1;
        }
        int mismatch = 0;
        if (std::memcmp(key.hash, hash, QSE_HASH_SIZE) != 0)
            mismatch = QSE_ERR_PASSPHRASE_MISMATCH;
        else if (static_cast<int>(key.algorithm) != algorithm &&
                 state != QSE_STATE_TRANSIENT_HARDWARE)
            mismatch = QSE_ERR_ALGORITHM_MISMATCH;
        const int matched = state == QSE_STATE_TRANSIENT_HARDWARE ? QSE_STATE_TRANSIENT_HARDWARE
                                                                  : QSE_STATE_TRANSIENT;
        if (mismatch != 0) {
            const uint8_t flags = database ? tr->rflags : re->rflags;
            const bool warn = (flags & kMismatchWarns) != 0;
            dmn__log(0, warn ? SCH_WARN : SCH_ERROR, mismatch,
                     "lookup_key_info: user supplied encryption parameter does not match "
                     "database.");
            if (!warn) return (*err = mismatch, -2);
        }
        copy_key_info(job, static_cast<int>(key.algorithm), key.hash);
        return matched;
    }
    switch (state) {
    case QSE_STATE_ON:
    case QSE_STATE_TRANSIENT:
    case QSE_STATE_HARDWARE:
    case QSE_STATE_TRANSIENT_HARDWARE: {
        // The key belongs to the host that made the backup.
        char made_by[65] = "";
        if (database)
            std::memcpy(made_by, section + arc::kClient, 64);
        else if (re->orighost != nullptr)
            std::strncpy(made_by, re->orighost, 64);
        uu_uuid owner{};
        if (!host_uuid(made_by, &owner, err)) {
            dmn__log(0, SCH_ERROR, *err,
                     database ? "lookup_key_info: could not resolve qmt host uuid for %s"
                              : "lookup_key_info: could not resolve host uuid for %s",
                     made_by);
            return (*err = 0, 0);
        }
        job->parent_job_uuid = owner;
        result = state == QSE_STATE_TRANSIENT ? QSE_STATE_ON : state;
        break;
    }
    default:
        return QSE_STATE_OFF;
    }
    if (result != QSE_STATE_OFF && result != QSE_STATE_FORCED_OFF)
        copy_key_info(job, algorithm, hash);
    return result;
}
