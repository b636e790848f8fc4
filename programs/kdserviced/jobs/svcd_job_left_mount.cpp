// What a mount stopped with the daemon leaves on its drive. The automount
// state marks the volumes that search had looked at; the next job's
// search must not take them as its own. The mount record names the tape
// the search had loaded; once the library has taken that tape back, the
// record describes a drive that holds nothing, and every later mount
// check fails on it. A drive that still holds a tape keeps its record:
// the next mount check verifies it against the tape.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "core/config/configuration.h"
#include "core/media/device_manager.h"
#include "core/objects/device_objects.h"
#include "core/objects/object_store.h"
#include "programs/kdserviced/internal/svcd_internal.h"
#include "programs/kdserviced/internal/svcd_jobs.h"

namespace kd::svc
{

namespace
{

constexpr int kDeviceKind = 1;

// Whether the library's handler database shows the drive's element
// vacant; false when it cannot tell.
bool drive_empty(const uu_uuid &drive)
{
    qob_object *o = nullptr;
    int err = 0;
    if (!qob__fetch_by_uuid(QOB_TYPE_DEVICE, &drive, &o, &err) || o == nullptr) return false;
    const auto *device = reinterpret_cast<const qde_device *>(o);
    const uu_uuid library = device->library;
    const unsigned dte = device->dte;
    qob__free(o);
    static const uu_uuid nil{};
    if (dte == 0 || std::memcmp(&library, &nil, sizeof nil) == 0) return false;
    char rel[UU_STRING_SIZE + 2];
    cvcf__make_obj_rel_path(&library, nullptr, rel);
    char path[4096];
    if (!cvcf__build_name(CVCF_NK_DEVICE_DB, rel, path, sizeof path, 0, &err)) return false;
    std::ifstream db(path);
    const std::string tag = "in dte" + std::to_string(dte) + ":";
    for (std::string line; std::getline(db, line);) {
        if (line.compare(0, tag.size(), tag) != 0) continue;
        const size_t value = line.find_first_not_of(" \t", tag.size());
        return value != std::string::npos && line.compare(value, 6, "vacant") == 0 &&
               line.find_first_not_of(" \t", value + 6) == std::string::npos;
    }
    return false;
}

} // namespace

void clear_left_mount(const rj_job *job)
{
    const char *id = job->id != nullptr ? job->id : "?";
    for (const rj_resv *r = job->reservations; r != nullptr; r = r->next) {
        if ((r->kind & 0xff) != kDeviceKind) continue;
        char name[UU_STRING_SIZE];
        uu__to_string(&r->id, name);
        qdv_amh_state state{};
        int err = 0;
        if (!qdv__read_automh_state(0, 0, &r->id, &state, &err))
            log_msg(0, DMN_SVC_ERROR, err, "can't delete the automount state of drive %s", name);
        if (!drive_empty(r->id)) continue;
        qdv_mount_info info{};
        if (!qdv__read_mount_db(&r->id, &info, &err)) {
            log_msg(0, DMN_SVC_ERROR, err, "can't read the mount record of drive %s", name);
            continue;
        }
        if (info.rw_mode == QDV_MODE_UNKNOWN) continue;
        // The drive holds nothing: the whole record goes, as an unload
        // leaves it.
        qdv_mount_info none{};
        if (qdv__write_mount_db(&r->id, &none, &err))
            log_msg(0, DMN_SVC_INFO, 0, "cleared the mount record of empty drive %s left by job %s",
                    name, id);
        else
            log_msg(0, DMN_SVC_ERROR, err, "can't clear the mount record of drive %s", name);
    }
}

} // namespace kd::svc
