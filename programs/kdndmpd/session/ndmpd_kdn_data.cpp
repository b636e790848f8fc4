// KDN ARGS and SET_SECTIONOID of the session: forwarded to the data
// service, which takes the engine's options and the first section id.
#include <cstring>
#include <vector>

#include "ndmp/common/xdr/ndmp_xdr.h"
#include "platform/logs/terminal_output.h"
#include "programs/kdndmpd/internal/ndmpd_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_area_internal.h"
#include "programs/kdndmpd/services/ndmpd_data.h"
#include "programs/kdndmpd/session/ndmpd_handlers.h"

namespace
{

using kd::ndmpd::byte_at;
using kd::ndmpd::field;

// The reply struct's type is deduced, so one helper serves both requests. A send that fails is
// printed at level 7 and goes no further.
template <typename R = ndmp_error_reply> void reply(ndmp_connection *conn, R r, const char *failure)
{
    if (!ndmpdSendReply(conn, &r)) tio__printf(7, "%s", failure);
}

// Callers test this first: once it is true, s and its data_area are non-null and may be
// dereferenced.
bool started(const ndmpd_session *s)
{
    return s != nullptr && s->data_area != nullptr && *byte_at(s->data_area, NDMPD_SA_STARTED) != 0;
}

// The service's answer words; false after the LOG for the DMA.
bool await(ndmpd_session *s, const char *who, std::vector<unsigned char> *answer)
{
    int err = 0;
    // The order matters: the wait must succeed before the answer is taken. The answer must hold at
    // least 8 bytes, because ndmpdKdnArgs reads words 0 and 1; a shorter one counts as a failure.
    if (ndmpdWaitReply(s, s->data_area, s->data_pw, &err) &&
        kd::ndmpd::take_answer(s->data_pw, s->data_area, true, answer, &err) && answer->size() >= 8)
        return true;
    ndmpdApiLog(s, 0, NDMPD_LOG_ERROR, 1, "%s:    trouble waiting for reply from data service\n",
                who);
    return false;
}

// Word i occupies bytes 4*i to 4*i+3, so word 1 is bytes 4 to 7. There is no range check here; the
// 8-byte minimum in await covers words 0 and 1. The memcpy avoids an unaligned read.
uint32_t word(const std::vector<unsigned char> &a, size_t i)
{
    uint32_t v = 0;
    std::memcpy(&v, a.data() + 4 * i, 4);
    return v;
}

} // namespace

extern "C" {

void ndmpdKdnArgs(ndmp_connection *conn, void *body)
{
    constexpr const char *kFailure = "ndmpdKdnArgs: error sending ndmp_kdn_args reply.\n";
    ndmpd_session *s = kd::ndmpd::session_of(conn);
    auto *req = static_cast<ndmp_kdn_pval_list *>(body);
    ndmp_kdn_args_reply r{};
    // The state field is read only after started has shown that the area exists.
    if (!started(s) || field<uint32_t>(s->data_area, NDMPD_SA_DATA_STATE) != NDMPD_DATA_CONNECTED) {
        tio__printf(1, "(kdn args)         failed (not connected state)\n");
        r.error = NDMP_ILLEGAL_STATE_ERR;
        return reply(conn, r, kFailure);
    }
    int posted = 0;
    // The request is opened first, then the name and value pairs are sent as its environment.
    // Either step failing ends the request without waiting for an answer.
    if (!ndmpdDataBeginRequest(s, NDMPD_KDN_ARGS) ||
        !ndmpdDataSendEnv(s, nullptr, req->pvals_len, req->pvals_val, &posted)) {
        r.error = NDMPD_UNDEFINED_ERR;
        reply(conn, r, kFailure);
        ndmpdApiLog(s, 0, NDMPD_LOG_ERROR, 1,
                    "ndmpdKdnArgs:    trouble sending envvars to data service\n");
        return;
    }
    std::vector<unsigned char> a;
    if (!await(s, "ndmpdKdnArgs", &a)) {
        r.error = NDMPD_UNDEFINED_ERR;
        return reply(conn, r, kFailure);
    }
    // The service's own error goes to the DMA unchanged, with the second word as the value.
    r.error = word(a, 0);
    r.value = word(a, 1);
    reply(conn, r, kFailure);
}

void ndmpdKdnSetSectionoid(ndmp_connection *conn, void *body)
{
    constexpr const char *kFailure =
        "ndmpdKdnSetSectionoid: error sending ndmp_kdn_set_sectionoid reply.\n";
    ndmpd_session *s = kd::ndmpd::session_of(conn);
    const uint32_t oid = static_cast<ndmp_kdn_set_sectionoid_request *>(body)->section_oid;
    ndmp_error_reply r{};
    // Unlike ndmpdKdnArgs, this needs just a started service, not the connected state.
    if (!started(s)) {
        tio__printf(1, "(kdn set sectionoid)         failed (no data service)\n");
        r.error = NDMP_ILLEGAL_STATE_ERR;
        return reply(conn, r, kFailure);
    }
    std::vector<unsigned char> a;
    // The section id travels as its four bytes in host order.
    if (!kd::ndmpd::send_request(s->data_pw, s->data_area, NDMPD_KDN_SET_SECTIONOID, &oid,
                                 sizeof oid)) {
        r.error = NDMPD_UNDEFINED_ERR;
        return reply(conn, r, kFailure);
    }
    if (!await(s, "ndmpdKdnSetSectionoid", &a)) {
        r.error = NDMPD_UNDEFINED_ERR;
        return reply(conn, r, kFailure);
    }
    r.error = word(a, 0);
    reply(conn, r, kFailure);
}

} // extern "C"
