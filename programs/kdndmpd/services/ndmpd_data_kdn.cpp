// KDN requests of the data service that prepare a backup or recover: the
// archive engine's options (ARGS) and the first section id.
#include <cstring>

#include "core/messaging/message_output.h"
#include "ndmp/common/xdr/ndmp_xdr.h"
#include "platform/files/file_io.h"
#include "platform/logs/terminal_output.h"
#include "programs/kdndmpd/engine/qtar_engine.h"
#include "programs/kdndmpd/engine/qtar_index.h"
#include "programs/kdndmpd/internal/ndmpd_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_area_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_data_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_data_kdn_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_qmt_internal.h"
#include "programs/kdndmpd/services/ndmpd_data_tree.h"

namespace
{

// Lives for the whole process and is 0 until a section id request fills it; data_qmt_backup and
// data_qmt_leave pass it to shmem_set_ids.
uint32_t g_first_section_oid = 0;

} // namespace

namespace kd::ndmpd
{

uint32_t first_section_oid()
{
    return g_first_section_oid;
}

} // namespace kd::ndmpd

// Works from the engine settings, so the options must be parsed first. Returns 0 only when the QMT
// attach fails, with the cause in *err; *value is the encryption flag the attach reports, or 0
// without a shared memory ID.
int dsinit(uint32_t *value, int, int *err)
{
    *value = 0;
    *err = 0;
    qtar_engine_settings *s = qtar__engine_settings();
    qtar__get_identity(&s->identity);
    // A failed attach returns here, before the index output is reset or the name type gets its
    // default.
    if (s->shm_id != nullptr && !kd::ndmpd::data_qmt_init(value, err)) return 0;
    if (s->index) dsinit_index();
    if (s->name_type == QTAR_NAMETYPE_NONE) s->name_type = QTAR_NAMETYPE_NT;
    if (s->debug > 0)
        cvdebugnt("    DSIN: 2GB+ files are %ssupported, 2GB+ directories are %ssupported\n",
                  fs__support_huge_files() ? "" : "not ", fs__support_huge_dirs() ? "" : "not ");
    return 1;
}

void svc_datakdnargs(ndmpd_svc_context *cxt)
{
    // Two words go back: the error, then the value from dsinit.
    uint32_t answer[2] = {NDMP_NO_ERR, 0};
    np_env *env = nullptr;
    int err = 0;
    char text[256];
    kd::ndmpd::data_globals().kdn_args = true;
    if (!collect_envvars(cxt, &env, &err)) {
        tio__printf(7, "svc_datakdnargs:    collect_env_vars failed - %s\n",
                    kd::ndmpd::error_text(err, text, sizeof text));
        answer[0] = static_cast<uint32_t>(err);
    } else {
        // Must precede dsinit, which reads these settings. An option error is kept in the answer
        // but does not stop dsinit.
        qtar__env_options(env, &err);
        answer[0] = static_cast<uint32_t>(err);
        const qtar_engine_settings *s = qtar__engine_settings();
        if (s->job != nullptr) tio__printf(3, "svc_datakdnargs:    job ID is %s\n", s->job);
        // Marks the area as a QMT session before the attach; data_qmt_end clears the byte once
        // detached and IDLE.
        if (s->shm_id != nullptr) *kd::ndmpd::byte_at(cxt->area, NDMPD_SA_QMT_SESSION) = 1;
        int dserr = 0;
        if (!dsinit(&answer[1], cxt->data->rdma, &dserr)) {
            tio__printf(7, "svc_datakdnargs:    dsinit failed - %s\n",
                        kd::ndmpd::error_text(dserr, text, sizeof text));
            // The first error wins: option error 5 and dserr 7 answer 5. With neither set, the
            // undefined error still reports the failure.
            if (answer[0] == NDMP_NO_ERR)
                answer[0] = dserr != 0 ? static_cast<uint32_t>(dserr) : NDMPD_UNDEFINED_ERR;
        }
    }
    np__free_env_list(&env);
    kd::ndmpd::data_answer(cxt, answer, sizeof answer);
}

void svc_datakdnsetsectionoid(ndmpd_svc_context *cxt)
{
    const unsigned char *slot = nullptr;
    // The slot holds the id in host order, so its four bytes are copied unswapped.
    if (kd::ndmpd::data_take_slot(cxt, &slot, true)) std::memcpy(&g_first_section_oid, slot, 4);
    tio__printf(0, "svc_datakdnsetsectionoid:    first section oid is: %d\n",
                static_cast<int>(g_first_section_oid));
    kd::ndmpd::data_answer_error(cxt, NDMP_NO_ERR);
}
