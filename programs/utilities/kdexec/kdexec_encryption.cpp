// Hardware encryption a job needs of its volume: a backup's by policy, a
// duplication's by what its original holds.
#include "programs/utilities/kdexec/kdexec.h"

#include <cstring>

#include "core/catalog/catalog_database.h"
#include "core/catalog/volume_record.h"
#include "core/config/configuration.h"
#include "core/devices/devices.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/message_output.h"
#include "core/objects/encryption_codes.h"
#include "platform/errors/errors.h"

namespace
{

namespace volrec = kd::qdb::volume_record;

// The encryption state of a section.
constexpr int kArcEncryption = 224;

int32_t word_at(const unsigned char *record, int at)
{
    int32_t w;
    std::memcpy(&w, record + at, 4);
    return w;
}

// The oid the sections of volume_oid are kept under, 0 after the message.
int32_t section_group(int32_t volume_oid)
{
    qdb_rhandle *catalog = nullptr;
    int err = 0;
    if (!qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &catalog, &err)) {
        cverror("cannot connect to volumes database host - %s\n", er__get_error(err));
        return 0;
    }
    unsigned char record[QDB_VOLUME_LEN] = {};
    int len = 0;
    int32_t group = 0;
    if (!qdb__read_object(catalog, QDB_VOLUME, volume_oid, record, sizeof record, &len, &err)) {
        if (err == QDB_ERR_NOT_FOUND)
            cverror("volume OID %d not found - %s\n", int(volume_oid), er__get_error(err));
        else
            cverror("cannot read volume OID %d - %s\n", int(volume_oid), er__get_error(err));
    } else {
        // A record of the older short form has no original (the group its
        // sections are kept under).
        group = len >= volrec::kOrigVolumeAt + 4 ? volrec::word(record, volrec::kOrigVolumeAt) : 0;
        if (group == 0) group = volume_oid;
    }
    if (!qdb__disconnect_db_host(catalog, &err)) {
        cverror("cannot disconnect from volumes database host - %s\n", er__get_error(err));
        group = 0;
    }
    return group;
}

bool hardware_state(int32_t state)
{
    return state == QSE_STATE_HARDWARE || state == QSE_STATE_TRANSIENT_HARDWARE;
}

} // namespace

extern "C" int exec__volume_hw_encrypted(int32_t volume_oid, int *encrypted)
{
    *encrypted = 0;
    const int32_t group = section_group(volume_oid);
    if (group == 0) return 0;
    qdb_rhandle *catalog = nullptr;
    int err = 0;
    if (!qdb__connect_db_host(&cvd__admin_cdesc, QDB_ARCHIVE, nullptr, &catalog, &err)) {
        cverror("cannot connect to archives database host - %s\n", er__get_error(err));
        return 0;
    }
    qdb_item_value key{};
    key.words[0] = group;
    bool ok = true;
    int32_t oid = 0;
    for (int flags = 0; ok && !*encrypted; flags = QDB_FIND_NEXT) {
        if (!qdb__find_object(catalog, QDB_ARCHIVE, QDB_ITEM_IMAGE_VOLUME, &key, flags, &oid,
                              nullptr, &err)) {
            if (err == QDB_ERR_NOT_FOUND && flags != 0) break;
            if (err == QDB_ERR_NOT_FOUND)
                cverror("cannot find any backup sections - %s\n", er__get_error(err));
            else
                cverror("cannot find backup section - %s\n", er__get_error(err));
            ok = false;
            break;
        }
        unsigned char section[QDB_ARCHIVE_LEN] = {};
        int len = 0;
        if (!qdb__read_object(catalog, QDB_ARCHIVE, oid, section, sizeof section, &len, &err)) {
            if (err == QDB_ERR_NOT_FOUND)
                cverror("backup section OID %d not found - %s\n", int(oid), er__get_error(err));
            else
                cverror("cannot read backup section OID %d - %s\n", int(oid), er__get_error(err));
            ok = false;
            break;
        }
        // The older short form carries no encryption state: in the clear.
        if (len >= kArcEncryption + 4 && hardware_state(word_at(section, kArcEncryption)))
            *encrypted = 1;
    }
    if (!qdb__disconnect_db_host(catalog, &err)) {
        cverror("cannot disconnect from database host - %s\n", er__get_error(err));
        ok = false;
    }
    if (!ok) *encrypted = 0;
    return ok ? 1 : 0;
}

extern "C" int exec__hw_encryption_need(const exec_run *run, int handle, int *need)
{
    *need = EXEC_HW_NONE;
    const rj_job *job = run->job;
    if (job == nullptr) return EXEC_STATUS_OK;
    unsigned char info[WST_INFO_SIZE] = {};
    int err = 0;
    const bool drive_can =
        wst__info(handle, sizeof info, info, &err) && (info[WST_INFO_FLAGS3] & WST_F3_HW_ENCRYPT);
    if (job->job_type == RJ_TYPE_DUPLICATION) {
        // A copy of a hardware-encrypted volume can only be written
        // encrypted: a drive that cannot would write it in the clear.
        if (run->use != EXEC_USE_OVERWRITE) return EXEC_STATUS_OK;
        const auto *dp = static_cast<const rj_dp_data *>(job->type_data);
        if (dp == nullptr) {
            cverror("job %s has no duplication data.\n", run->job_id ? run->job_id : "0");
            return EXEC_STATUS_INTERNAL;
        }
        int encrypted = 0;
        if (!exec__volume_hw_encrypted(dp->volume_oid, &encrypted)) return EXEC_STATUS_INTERNAL;
        if (!encrypted) return EXEC_STATUS_OK;
        if (!drive_can) {
            cverror("must have encryptable hardware.  Please restrict to a drive which supports "
                    "hardware encryption\n");
            return EXEC_STATUS_UNUSABLE;
        }
        *need = EXEC_HW_REQUIRED;
        return EXEC_STATUS_OK;
    }
    // A backup goes to a hardware-encrypted tape only when the drive can
    // encrypt, the job asks for encryption without refusing the drive's,
    // and the policy enables it.
    if (!drive_can) return EXEC_STATUS_OK;
    if (job->job_type != RJ_TYPE_BACKUP && job->job_type != RJ_TYPE_DB_BACKUP)
        return EXEC_STATUS_OK;
    if ((job->encryption != 1 && job->encryption != 2) || job->no_hw_encr) return EXEC_STATUS_OK;
    void *record = nullptr;
    if (!cvcf__get_class(CVCF_CLASS_BACKUPENCRYPTION, 0, &record, &err)) {
        cverror("can't get storage encryption d&p data - %s\n", er__get_error(err));
        return EXEC_STATUS_INTERNAL;
    }
    const auto *policy = static_cast<const cvcf_backupencryption_record *>(record);
    if (!policy->enablehardwareencryption) return EXEC_STATUS_OK;
    *need = policy->requireencryptablemedia ? EXEC_HW_REQUIRED : EXEC_HW_WANTED;
    return EXEC_STATUS_OK;
}
