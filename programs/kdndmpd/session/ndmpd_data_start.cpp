// Starting the session's data service. A service process takes 100 to
// 200 ms to come up, and a DMA that moves data through this session sizes
// the mover's records (MOVER_SET_RECORD_SIZE) well before its DATA_CONNECT:
// so the data service is started then and set aside, and the first
// DATA_CONNECT takes it over ready. A session that only labels or mounts a
// tape never starts one. Until it is taken over it is no service of the
// session: every DATA request is answered as without it, and its end is
// told to no one.
#include <poll.h>
#include <unistd.h>

#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "programs/kdndmpd/internal/ndmpd_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_area_internal.h"
#include "programs/kdndmpd/services/ndmpd_data.h"

namespace
{

using kd::ndmpd::byte_at;
using kd::ndmpd::field;

constexpr const char kPwTag[] = "CVndmpd/dspwctx";
// How long the session's end waits for a set-aside service still coming up.
constexpr int kSettleMs = 10000;

void close_fd(int *fd)
{
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

bool ended(int end)
{
    pollfd p{end, POLLIN, 0};
    return end >= 0 && poll(&p, 1, 0) == 1;
}

} // namespace

namespace kd::ndmpd
{

bool make_data_service(ndmpd_session *s, uint16_t version)
{
    s->data_pw = static_cast<ndmpd_pw_context *>(mm__calloc(kPwTag, 1, sizeof(ndmpd_pw_context)));
    char name[NDMPD_SHM_NAME_SIZE];
    int err = 0;
    if (s->data_pw != nullptr && ndmpdshmcreate(0, nullptr, &s->data_area, NDMPD_SHM_SERVICE, 0,
                                                NDMPD_SHM_MODE_DATA, name, &err)) {
        s->data_pw->key_pattern = "KDNDMPDDS";
        if (ndmpdpwinit(s->data_pw, s->data_area, NDMPD_AREA_SERVICE, 0)) {
            set_field<uint32_t>(s->data_area, NDMPD_SA_VERSION, version);
            set_field<uint32_t>(s->data_area, NDMPD_SA_DATA_STATE, NDMPD_DATA_IDLE);
            if (SvcStart(s, name, NDMPD_SHM_MODE_DATA, version)) return true;
        }
    }
    if (s->data_area != nullptr) {
        if (s->data_pw->initialised) ndmpdpwterm(s->data_pw, s->data_area, NDMPD_AREA_SERVICE);
        ndmpdshmdestroy(&s->data_area, NDMPD_AREA_SERVICE, &err);
    }
    mm__free(kPwTag, s->data_pw);
    s->data_pw = nullptr;
    close_fd(&s->data_end);
    return false;
}

void prestart_data_service(ndmpd_session *s, uint16_t version)
{
    if (s->data_area != nullptr || s->spare_area != nullptr) return;
    if (!make_data_service(s, version)) {
        tio__printf(3, "ndmpdMoverSetRecordSize: the data service was not started ahead\n");
        return;
    }
    s->spare_area = s->data_area;
    s->spare_pw = s->data_pw;
    s->spare_end = s->data_end;
    s->data_area = nullptr;
    s->data_pw = nullptr;
    s->data_end = -1;
}

bool adopt_data_service(ndmpd_session *s, uint16_t version)
{
    // One made for another protocol version built its dispatch for that
    // one; one that ended serves no one. Either stays aside until the end.
    if (s->spare_area == nullptr || s->spare_pw == nullptr ||
        field<uint32_t>(s->spare_area, NDMPD_SA_VERSION) != version || ended(s->spare_end))
        return false;
    s->data_area = s->spare_area;
    s->data_pw = s->spare_pw;
    s->data_end = s->spare_end;
    s->spare_area = nullptr;
    s->spare_pw = nullptr;
    s->spare_end = -1;
    return true;
}

void settle_spare(ndmpd_session *s)
{
    // A service that finds its terminate byte set once it is up ends at
    // once; one still coming up would find its area gone and fail.
    for (int waited = 0; waited < kSettleMs && *byte_at(s->spare_area, NDMPD_SA_STARTED) == 0 &&
                         s->spare_end >= 0 && !ended(s->spare_end);
         waited += 10) {
        pollfd p{s->spare_end, POLLIN, 0};
        poll(&p, 1, 10);
    }
}

void free_spare(ndmpd_session *s)
{
    if (s->spare_pw != nullptr) mm__free(kPwTag, s->spare_pw);
    s->spare_pw = nullptr;
    close_fd(&s->spare_end);
}

} // namespace kd::ndmpd
