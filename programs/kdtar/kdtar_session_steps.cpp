// Steps of session control that read the configuration objects: the user
// of a job the service daemon started, the job's encryption, the blocking
// factor and the position query frequency.
#include <string>

#include "core/config/configuration.h"
#include "core/media/device_manager.h"
#include "core/messaging/message_output.h"
#include "core/objects/class_objects.h"
#include "core/objects/device_objects.h"
#include "core/objects/object_store.h"
#include "core/objects/user_objects.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/text/uuid.h"
#include "programs/kdtar/internal/kdtar_archive_state.h"
#include "programs/kdtar/internal/kdtar_internal.h"

namespace kd::qtar
{

namespace
{

std::string text_of(const uu_uuid &u)
{
    char buf[UU_STRING_SIZE];
    uu__to_string(&u, buf);
    return buf;
}

// Encryption setting values of a job that turn encryption on.
bool backup_encrypts(int setting)
{
    return setting == 1 || setting == 2;
}
bool restore_decrypts(int setting)
{
    return setting == 1 || setting == 2 || setting == 4 || setting == 6 || setting == 7;
}

constexpr int kDecryptFromVolume = 4;

} // namespace

void establish_daemon_user(const qtar_options *o, const qsd_register_info &info)
{
    Session &s = session();
    int err = 0;
    if (!info.is_priv) {
        cvu__register_user(&info.user);
        qob_object *user = nullptr;
        if (!qob__fetch_by_uuid(QOB_TYPE_USER, &info.user, &user, &err))
            qtar__fatal(QTAR_STATUS_SYSTEM, "can't get user object for UUID %s - %s\n",
                        text_of(info.user).c_str(), er__get_error(err));
        const uu_uuid class_uuid = reinterpret_cast<qus_user *>(user)->class_uuid;
        qob__free(user);
        qob_object *cls = nullptr;
        if (!qob__fetch_by_uuid(QOB_TYPE_CLASS, &class_uuid, &cls, &err))
            qtar__fatal(QTAR_STATUS_SYSTEM, "can't get class object for UUID %s - %s\n",
                        text_of(class_uuid).c_str(), er__get_error(err));
        auto *c = reinterpret_cast<qcl_class *>(cls);
        int ok = qtl__set_rights(c->rights, static_cast<uint32_t>(c->browse), &err);
        qob__free(cls);
        if (!ok)
            qtar__fatal(QTAR_STATUS_SYSTEM, "can't set user rights - %s\n", er__get_error(err));
    }
    if (o->job) {
        s.job_id = o->job;
        // The automount marks this job's searches leave carry its name, and
        // marks another job left never steer them. Held for the session.
        if (!s.automount_held) {
            qdv__init();
            s.automount_held = true;
        }
        if (!qdv__set_automount_job(o->job, &err))
            cvwarn("can't name job %s to the automount - %s\n", o->job, er__get_error(err));
        size_t slash = s.job_id.find('/');
        if (slash != std::string::npos) {
            std::string name = s.job_id.substr(0, slash);
            if (!qob__fetch_by_name(QOB_TYPE_USER, name.c_str(), &s.session_user, &err))
                qtar__fatal(QTAR_STATUS_CLI, "can't fetch user object for job %s\n", o->job);
        }
    } else if (o->backup_owner) {
        if (!qob__fetch_by_name(QOB_TYPE_USER, o->backup_owner, &s.session_user, &err))
            qtar__fatal(QTAR_STATUS_CLI, "can't fetch user object for user %s\n", o->backup_owner);
    }
}

void release_daemon_user(Session &s)
{
    qob__free(s.session_user);
    s.session_user = nullptr;
    if (!s.automount_held) return;
    // The device manager holds the configuration manager: kept past the
    // session it would carry this installation's directories into the next.
    int err = 0;
    qdv__set_automount_job(nullptr, &err);
    qdv__term();
    s.automount_held = false;
}

void set_encryption(Session &s, const rj_job *job)
{
    s.encrypt = false;
    s.encryption_state = 0;
    if (!job) {
        if (s.extract) {
            s.encrypt = true;
            s.encryption_state = kDecryptFromVolume;
        }
        return;
    }
    switch (job->job_type) {
    case RJ_TYPE_BACKUP:
    case RJ_TYPE_DB_BACKUP:
        s.encrypt = backup_encrypts(job->encryption);
        break;
    case RJ_TYPE_RESTORE:
    case RJ_TYPE_DB_RESTORE:
        s.encrypt = restore_decrypts(job->encryption);
        break;
    }
    if (s.encrypt) s.encryption_state = job->encryption;
}

int blocking_factor_of(const char *device, int media_factor)
{
    if (!device) return media_factor;
    // A device named with its media server is the part before the "@".
    std::string name = device;
    size_t at = name.rfind('@');
    if (at != std::string::npos) name.resize(at);
    int factor = media_factor;
    // The session's archive list fetched the device moments ago.
    for (const ArchiveEntry &e : archive_state().entries)
        if (e.is_device && e.object != nullptr && e.text == device) {
            if (static_cast<int32_t>(e.object->blocking) > 0)
                factor = static_cast<int>(e.object->blocking);
            return factor;
        }
    qob_object *object = nullptr;
    int err = 0;
    if (qob__fetch_by_name(QOB_TYPE_DEVICE, name.c_str(), &object, &err)) {
        auto *d = reinterpret_cast<qde_device *>(object);
        if (static_cast<int32_t>(d->blocking) > 0) factor = static_cast<int>(d->blocking);
        qob__free(object);
    }
    return factor;
}

uint64_t position_query_bytes(int kb)
{
    unsigned char is_explicit = 0;
    int err = 0;
    if (!cvcf__is_explicit(CVCF_P_POSITION_QUERY_FREQUENCY, &is_explicit, &err)) {
        cvwarn("unable to see if query frequency is explicit - %s\n", er__get_error(err));
        return 0;
    }
    if (!is_explicit || kb <= 0) return 0;
    return static_cast<uint64_t>(kb) * 1024;
}

} // namespace kd::qtar
