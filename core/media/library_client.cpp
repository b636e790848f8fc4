/* Init and term of the library client, its handle slots, closing a handle
 * and the exchange of one request with the robot daemon. */
#include "core/media/internal/library_client_internal.h"

#include "core/internal/big_endian.h"
#include "core/media/library_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "core/util/utilities.h"
#include "platform/errors/portable_errors.h"
#include "platform/internal/module_init.h"
#include "platform/memory/memory.h"
#include "platform/processes/program_manager.h"
#include "platform/text/text.h"
#include "platform/time/time_calendar.h"

#include <cstring>

namespace
{

// Sends single requests to the robot daemon over a handle's connection and turns each reply into
// 1, or 0 with an error code in *err. Handles live in a fixed table of per-thread slots, and
// callers name them by slot index. The exchange, the close and the version query all look the
// index up through qlm__get_handle first. Closing a handle empties its slot, and the module
// refuses to terminate while a slot is still filled.
const er_table_row qlm_error_table[] = {QLM_ERRORS(ER_TABLE_ROW){0, nullptr}};

using QlmModule = kd::Module<kd::qlm::State, TLS_CONSUMER_QLM, QLM_VERSION>;

using InitFn = int (*)(void);
using TermFn = void (*)(void);
const InitFn kInitOrder[] = {er__init,  mm__init,  pr__init,  ti__init,  tx__init,
                             uu__init,  lm__init,  qde__init, qho__init, qob__init,
                             cvd__init, cvu__init, qsd__init};
// Exact reverse of kInitOrder, so a module goes down before the ones initialized ahead of it; keep
// the two lists in step when adding one.
const TermFn kTermOrder[] = {qsd__term, cvu__term, cvd__term, qob__term, qho__term,
                             qde__term, lm__term,  uu__term,  tx__term,  ti__term,
                             pr__term,  mm__term,  er__term};

} // namespace

namespace kd::qlm
{

State *state()
{
    return QlmModule::state();
}

// Returns 0 so that a caller can set the code and leave in one return statement.
int fail(int *err, int code)
{
    *err = code;
    return 0;
}

// The header's length counts the header itself, so that is taken off; without a reply header the
// result is 0.
int reply_length(const qlm_handle *h)
{
    return h->reply_header != nullptr ? int(h->reply_header->length) - NS_HEADER_SIZE : 0;
}

} // namespace kd::qlm

using kd::qlm::fail;

int qlm__init(void)
{
    return QlmModule::init([](kd::qlm::State &) {
        for (InitFn init : kInitOrder)
            init();
        er__register("DV.qlm", "KD library mgr", qlm_error_table);
    });
}

// One occupied slot makes this fail before anything is torn down, so the module stays usable and
// the caller can close its handles and try again.
int qlm__term(int *err)
{
    *err = 0;
    kd::qlm::State *s = QlmModule::state();
    if (s != nullptr)
        for (qlm_handle *h : s->slots)
            if (h != nullptr) return fail(err, QLM_ERR_TERM_WITH_HANDLES);
    QlmModule::term([](kd::qlm::State &) {
        for (TermFn term : kTermOrder)
            term();
    });
    return 1;
}

qlm_handle *qlm__get_handle(int index, int *err)
{
    *err = 0;
    if (index < 0 || index >= QLM_HANDLES) {
        *err = QLM_ERR_BAD_HANDLE;
        return nullptr;
    }
    kd::qlm::State *s = kd::qlm::state();
    qlm_handle *h = s != nullptr ? s->slots[index] : nullptr;
    // A thread without module state gets the same error as an empty slot.
    if (h == nullptr) *err = QLM_ERR_NOT_OPEN;
    return h;
}

int qlm__sar(int index, int id, const void *payload, int *err)
{
    qlm_handle *h = qlm__get_handle(index, err);
    if (h == nullptr) return 0;
    if (!h->connected) return fail(err, QLM_ERR_NOT_CONNECTED);
    int length = lmp__request_length(id);
    if (length < 0) return fail(err, QLM_ERR_NOT_IMPLEMENTED);
    // This request varies in size: the big-endian word at payload offset 8 is added to the fixed
    // length, so a 20 there sends 20 bytes more.
    if (id == QLM__EXPORT_CAP_REQ_MT)
        length += int(kd::get_be32(static_cast<const unsigned char *>(payload) + 8));
    ns_header header{};
    header.module = LMP_MODULE;
    header.message = uint8_t(id);
    header.length = uint32_t(NS_HEADER_SIZE + length);
    if (!cvd__sar(h->connection, &header, payload, err)) return 0;
    int code = 0;
    // Tested ahead of the reply type, so the error the daemon sent reaches the caller instead of a
    // type mismatch.
    if (cvd__error_response(h->connection, &code)) return fail(err, code);
    if (!cvd__right_type(h->connection, LMP_MODULE, id + 1, err)) return 0;
    // The result code fills the first four payload bytes, so a shorter reply must be turned away
    // before it is read.
    if (h->reply_header->length < uint32_t(NS_HEADER_SIZE + 4))
        return fail(err, QLM_ERR_SHORT_REPLY);
    code = int(kd::get_be32(h->reply));
    // Codes in this range go through sy__zid_to_sys to become local ones; if that fails, the
    // received code is reported unchanged.
    if (code >= 0x20001a01 && code <= 0x20001a2e) {
        int local = 0;
        if (sy__zid_to_sys(code, &local)) code = local;
    }
    if (code != 0) return fail(err, code);
    *err = 0;
    return 1;
}

// Every step runs even after a failure, and the first error is the one returned. The handle is
// gone either way, so a result of 0 does not mean the index can be closed again.
int qlm__close(int index, int *err)
{
    qlm_handle *h = qlm__get_handle(index, err);
    if (h == nullptr) return 0;
    int first = 0, e = 0;
    // Must come before the disconnect, because the request travels over that connection.
    if (h->session_open && !qlm__sar(index, QLM__CLOSE_REQ_MT, nullptr, &e)) first = e;
    h->session_open = false;
    if (h->connected) {
        if (!cvd__disconnect(h->connection, &e) && first == 0) first = e;
        h->connected = false;
        h->connection = nullptr;
    }
    if (h->drive_reserved) {
        if (!qsd__release(LMP_RESERVE_KIND, &h->drive, &e) && first == 0) first = e;
        h->drive_reserved = false;
    }
    mm__free("CVqlm/inventory", h->inventory);
    mm__free("CVqlm/close/handle", h);
    kd::qlm::state()->slots[index] = nullptr;
    *err = first;
    return first == 0;
}

// Converts count records lying back to back in wire; out must have room for as many. A count of 0
// converts nothing.
int qlm__net_to_el_state(const unsigned char *wire, lm_element_state *out, int count)
{
    for (int i = 0; i < count; ++i)
        lmp__net_to_el_state(wire + i * LMP_ELEMENT_STATE_SIZE, &out[i]);
    return count;
}

int qlm__get_server_version(int index, int *major, int *minor, int *patch, int *err)
{
    qlm_handle *h = qlm__get_handle(index, err);
    if (h == nullptr) return 0;
    if (!h->session_open || h->connection == nullptr) return kd::qlm::fail(err, QLM_ERR_NOT_OPEN);
    int v = 0;
    // The version arrives as one decimal number with two digits each for minor and patch: 120304
    // gives 12, 3 and 4.
    cvd__server_cv_version(h->connection, &v);
    *major = v / 10000;
    *minor = v % 10000 / 100;
    *patch = v % 100;
    return 1;
}
