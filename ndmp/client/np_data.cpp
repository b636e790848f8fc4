// The DATA requests.
#include <cstddef>
#include <cstring>

#include "ndmp/client/internal/np_internal.h"

namespace
{

// Carries out the NDMP DATA requests: each exported function sends one request through
// kd::np::exchange and, where the reply holds more than an error, converts its contents before
// kd::np::release is called on the handle. Request and reply layouts differ by protocol version,
// so functions that depend on it ask ndmpGetVersion first. Arguments are converted before the
// exchange, and a conversion that fails returns 0 with nothing sent and no release. Once exchange
// has been called, release follows whether or not it succeeded.
uint32_t data_operation(uint32_t wire)
{
    static const uint32_t kOps[] = {NP_DATA_IDLE, NP_DATA_BACKUP, NP_DATA_RECOVER,
                                    NP_DATA_RECOVER_FH};
    return wire < 4 ? kOps[wire] : 0;
}

// The wire value is the index, so the order of the entries is the mapping: 3 gives
// NP_STATE_LISTEN. A value of 5 or more gives 0 instead of reading past the table.
uint32_t data_state(uint32_t wire)
{
    static const uint32_t kStates[] = {NP_STATE_IDLE, NP_STATE_ACTIVE, NP_STATE_HALTED,
                                       NP_STATE_LISTEN, NP_STATE_CONNECTED};
    return wire < 5 ? kStates[wire] : 0u;
}

// Same scheme as data_state: 4 gives NP_REASON_CONNECT_ERROR, 5 gives 0. The bound is a literal,
// so it has to change together with the table.
uint32_t halt_reason(uint32_t wire)
{
    static const uint32_t kReasons[] = {NP_REASON_NOT_IN_PROGRESS, NP_REASON_SUCCESSFUL,
                                        NP_REASON_ABORTED, NP_REASON_INTERNAL_ERROR,
                                        NP_REASON_CONNECT_ERROR};
    return wire < 5 ? kReasons[wire] : 0u;
}

// A template because the reply layouts are separate types that merely share these field names. The
// address and the invalid mask stay with the caller, as their names or types vary by version.
template <typename R> void common_fields(const R &r, np_data_state *s)
{
    s->operation = data_operation(r.operation);
    s->state = data_state(r.state);
    s->halt_reason = halt_reason(r.halt_reason);
    s->bytes_processed = np__quad_to_int64(r.bytes_processed);
    s->est_bytes_remain = np__quad_to_int64(r.est_bytes_remain);
    s->est_time_remain = r.est_time_remain;
    s->read_offset = np__quad_to_int64(r.read_offset);
    s->read_length = np__quad_to_int64(r.read_length);
}

// Clears *err itself, so callers that only forward to it need not. The reply is not looked at
// beyond the exchange's own result.
int bodiless(np_handle *h, uint32_t code, int *err)
{
    *err = 0;
    void *reply = nullptr;
    int ok = kd::np::exchange(h, code, nullptr, &reply, 0, err);
    kd::np::release(h);
    return ok;
}

// Relies on the caller having cleared *err. The body is only lent: whatever was allocated for it
// is freed by the caller afterwards, on success and failure alike.
int send_and_release(np_handle *h, uint32_t code, void *body, int *err)
{
    void *reply = nullptr;
    int ok = kd::np::exchange(h, code, body, &reply, 0, err);
    kd::np::release(h);
    return ok;
}

// A null text goes out as an empty string. The cast only fits the request's non-const field; the
// text still belongs to the caller and must live until the exchange is over.
char *text_of(const char *s)
{
    return const_cast<char *>(s != nullptr ? s : "");
}

// The recover requests of versions 3 and 4 (the filehist one has the same
// body): environment and names converted, sent, freed.
int recover(np_handle *h, uint32_t code, const char *butype, const np_env *env,
            const np_rname *names, int *err)
{
    ndmp_data_start_recover_request q{};
    q.bu_type = text_of(butype);
    if (np__env_to_pval(env, &q.env_val, &q.env_len, err) == 0) return 0;
    // The environment array already exists here, so this failure path has to free it before
    // leaving.
    if (np__rname_to_nlist(names, &q.nlist_val, &q.nlist_len, err) == 0) {
        np__free_pval(&q.env_val);
        return 0;
    }
    int ok = send_and_release(h, code, &q, err);
    np__free_pval(&q.env_val);
    np__free_nlist(&q.nlist_val);
    return ok;
}

} // namespace

extern "C" {

FSP_API int np__data_get_state(np_handle *h, np_data_state *s, int *err)
{
    // Zeroing first means that fields a version does not supply read as zero, as invalid does with
    // version 2.
    std::memset(s, 0, sizeof *s);
    *err = 0;
    uint16_t version = ndmpGetVersion(h->conn);
    // From version 3 on the error word follows the invalid-fields mask.
    size_t error_at = version == 2 ? 0 : offsetof(ndmp_data_get_state_reply_v3, error);
    void *reply = nullptr;
    if (!kd::np::exchange(h, 0x400, nullptr, &reply, error_at, err)) {
        kd::np::release(h);
        return 0;
    }
    // An address that does not convert is reported in *err; the state
    // itself still counts as read.
    int addr_err = 0;
    // The cast has to match the version the connection speaks. Versions 2 and 3 share the older
    // address converter; later ones use np__ndmp_to_np_addr and take the mask from the field named
    // unsupported.
    if (version == 2) {
        auto *r = static_cast<ndmp_data_get_state_reply_v2 *>(reply);
        common_fields(*r, s);
        np__ndmp_to_np_addr_v2_3(&r->mover, &s->address, &addr_err);
    } else if (version == 3) {
        auto *r = static_cast<ndmp_data_get_state_reply_v3 *>(reply);
        common_fields(*r, s);
        s->invalid = r->invalid;
        np__ndmp_to_np_addr_v2_3(&r->data_connection_addr, &s->address, &addr_err);
    } else {
        auto *r = static_cast<ndmp_data_get_state_reply *>(reply);
        common_fields(*r, s);
        s->invalid = r->unsupported;
        np__ndmp_to_np_addr(&r->data_connection_addr, &s->address, &addr_err);
    }
    kd::np::release(h);
    *err = addr_err;
    // A return of 1 can come with a nonzero *err, so a caller that needs s->address must check
    // both.
    return 1;
}

// Only the version 2 request carries the mover address; with other versions mover is ignored.
FSP_API int np__data_start_backup(np_handle *h, const char *butype, const np_env *env,
                                  const np_addr *mover, int *err)
{
    *err = 0;
    int ok = 0;
    if (ndmpGetVersion(h->conn) == 2) {
        ndmp_data_start_backup_request_v2 q{};
        q.bu_type = text_of(butype);
        if (np__np_to_ndmp_addr_v2_3(mover, &q.mover, err) == 0) return 0;
        // The mover address was converted first, so it must be freed when the environment fails.
        if (np__env_to_pval(env, &q.env_val, &q.env_len, err) == 0) {
            np__free_ndmp_addr_v2_3(&q.mover);
            return 0;
        }
        ok = send_and_release(h, 0x401, &q, err);
        np__free_ndmp_addr_v2_3(&q.mover);
        np__free_pval(&q.env_val);
    } else {
        ndmp_data_start_backup_request q{};
        q.bu_type = text_of(butype);
        if (np__env_to_pval(env, &q.env_val, &q.env_len, err) == 0) return 0;
        ok = send_and_release(h, 0x401, &q, err);
        np__free_pval(&q.env_val);
    }
    return ok;
}

// Other versions go to recover, which takes no mover. Version 2 has its own body, with a mover
// address and its own name list form.
FSP_API int np__data_start_recover(np_handle *h, const char *butype, const np_env *env,
                                   const np_rname *names, const np_addr *mover, int *err)
{
    *err = 0;
    if (ndmpGetVersion(h->conn) != 2) return recover(h, 0x402, butype, env, names, err);
    ndmp_data_start_recover_request_v2 q{};
    q.bu_type = text_of(butype);
    if (np__np_to_ndmp_addr_v2_3(mover, &q.mover, err) == 0) return 0;
    int ok = 0;
    // Each nesting level frees just what it obtained, so ok stays 0 and earlier pieces are still
    // freed if a later conversion fails.
    if (np__env_to_pval(env, &q.env_val, &q.env_len, err) != 0) {
        if (np__rname_to_nlist_v2(names, &q.nlist_val, &q.nlist_len, err) != 0) {
            ok = send_and_release(h, 0x402, &q, err);
            np__free_nlist_v2(&q.nlist_val);
        }
        np__free_pval(&q.env_val);
    }
    np__free_ndmp_addr_v2_3(&q.mover);
    return ok;
}

// Sends the same body as recover does for 0x402, under its own code and without asking for the
// version.
FSP_API int np__data_start_recover_filehist(np_handle *h, const char *butype, const np_env *env,
                                            const np_rname *names, int *err)
{
    *err = 0;
    return recover(h, 0x40B, butype, env, names, err);
}

FSP_API int np__data_abort(np_handle *h, int *err)
{
    return bodiless(h, 0x403, err);
}

FSP_API int np__data_stop(np_handle *h, int *err)
{
    return bodiless(h, 0x407, err);
}

FSP_API int np__data_get_env(np_handle *h, np_env **env, int *err)
{
    *env = nullptr;
    *err = 0;
    void *reply = nullptr;
    if (!kd::np::exchange(h, 0x404, nullptr, &reply, 0, err)) {
        kd::np::release(h);
        return 0;
    }
    auto *r = static_cast<ndmp_data_get_env_reply *>(reply);
    int ok = 1;
    // The list is built from copies, so it outlives the release below. A failure can leave some
    // entries already built; they are freed, so the caller gets a null list with the error.
    if (np__pval_to_env(r->env_val, r->env_len, env) == 0) {
        np__free_env_list(env);
        *err = NP_ERR_NO_MEMORY;
        ok = 0;
    }
    kd::np::release(h);
    return ok;
}

FSP_API int np__data_listen(np_handle *h, uint32_t addr_type, np_addr **out, int *err)
{
    *out = nullptr;
    *err = 0;
    ndmp_data_listen_request q{};
    // Converted before anything is sent, so an address type that has no wire form ends the call
    // without touching the handle.
    if (np__np_to_ndmp_addr_type(addr_type, &q.addr_type, err) == 0) return 0;
    void *reply = nullptr;
    if (!kd::np::exchange(h, 0x409, &q, &reply, 0, err)) {
        kd::np::release(h);
        return 0;
    }
    int ok =
        ndmpGetVersion(h->conn) == 3
            ? np__ndmp_to_np_addr_v2_3(
                  &static_cast<ndmp_data_listen_reply_v3 *>(reply)->data_connection_addr, out, err)
            : np__ndmp_to_np_addr(&static_cast<ndmp_data_listen_reply *>(reply)->connect_addr, out,
                                  err);
    kd::np::release(h);
    // Success needs both a converted address and a clear *err.
    return ok != 0 && *err == 0 ? 1 : 0;
}

// Version 3 wants the older address form and every other version the newer one. Each branch must
// free with the function that matches its converter.
FSP_API int np__data_connect(np_handle *h, const np_addr *mover, int *err)
{
    *err = 0;
    int ok = 0;
    if (ndmpGetVersion(h->conn) == 3) {
        ndmp_data_connect_request_v3 q{};
        if (np__np_to_ndmp_addr_v2_3(mover, &q.addr, err) == 0) return 0;
        ok = send_and_release(h, 0x40A, &q, err);
        np__free_ndmp_addr_v2_3(&q.addr);
    } else {
        ndmp_data_connect_request q{};
        if (np__np_to_ndmp_addr(mover, &q.addr, err) == 0) return 0;
        ok = send_and_release(h, 0x40A, &q, err);
        np__free_ndmp_addr(&q.addr);
    }
    return ok;
}

} // extern "C"
