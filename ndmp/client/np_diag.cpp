// The diagnostic requests of the product's class and the test class's echo.
#include <cstdio>
#include <cstring>

#include "ndmp/client/internal/np_internal.h"
#include "platform/memory/memory.h"

namespace
{

// Sends the diagnostic and echo requests through kd::np::exchange and hands back what the replies
// hold as memory independent of them. Unit lines go into a text list and the echoed text into a
// fresh block, both before kd::np::release is called. The echo first asks which version of its
// class the connection has, since that picks the request body and decides whether a number comes
// back.
const char kEchoTag[] = "NDMPnp/test echo string";
constexpr uint32_t kDiagGetId = 0x20C00101u, kDiagExec = 0x20C00103u, kTestEcho = 0x7FF00000u;
constexpr uint16_t kTestClass = 0x7FF0;
// A unit's line: its number and name, the name cut to what fits.
constexpr size_t kUnitLine = 256;

} // namespace

extern "C" {

// units may be null: the request is still made, and only its outcome is reported.
FSP_API int np__ws_diag_get_id(np_handle *h, tx_text_list **units, int *err)
{
    if (units != nullptr) *units = nullptr;
    *err = 0;
    void *reply = nullptr;
    if (!kd::np::exchange(h, kDiagGetId, nullptr, &reply, 0, err)) {
        kd::np::release(h);
        return 0;
    }
    if (units != nullptr) {
        auto *r = static_cast<ndmp_ws_diag_get_id_reply *>(reply);
        char line[kUnitLine];
        for (uint32_t i = 0; i < r->units_len; ++i) {
            const ndmp_ws_diag_proc_unit &u = r->units_val[i];
            // A unit with id 7 and name disk becomes "7 disk". snprintf always terminates the
            // line, so a long name loses its tail and cannot overrun the buffer.
            std::snprintf(line, sizeof line, "%u %s", static_cast<unsigned>(u.id),
                          u.name != nullptr ? u.name : "");
            // Leaving the loop early still reaches the release; the result is then read from *err.
            // Lines added before that stay in the caller's list.
            if (tx__add_to_text_list(units, line, 0, err) == 0) break;
        }
    }
    kd::np::release(h);
    return *err == 0 ? 1 : 0;
}

FSP_API int np__ws_diag_exec(np_handle *h, const char *text, int *err)
{
    *err = 0;
    ndmp_ws_diag_exec_request q{const_cast<char *>(text != nullptr ? text : "")};
    void *reply = nullptr;
    int ok = kd::np::exchange(h, kDiagExec, &q, &reply, 0, err);
    kd::np::release(h);
    return ok;
}

// On success *text_out is the caller's to free, or null if the reply had no text. *value_out keeps
// 0xFFFFFFFF unless the class version is 2, and value is sent only then.
FSP_API int np__test_echo(np_handle *h, const char *text, uint16_t value, char **text_out,
                          uint32_t *value_out, int *err)
{
    *text_out = nullptr;
    *value_out = 0xFFFFFFFFu;
    *err = 0;
    uint16_t version = 0;
    if (ndmpGetClassVersion(h->conn, kTestClass, &version) == 0) {
        *err = NP_ERR_EXT_VERSION_UNKNOWN;
        return 0;
    }
    char *t = const_cast<char *>(text != nullptr ? text : "");
    // Both bodies are prepared, but only the one matching the class version is sent. Any version
    // except 1 and 2 is refused before the exchange.
    ndmp_test_echo_request_v1 q1{t};
    ndmp_test_echo_request_v2 q2{t, value};
    void *body = nullptr;
    if (version == 1)
        body = &q1;
    else if (version == 2)
        body = &q2;
    else {
        *err = NP_ERR_EXT_VERSION_UNSUPPORTED;
        return 0;
    }
    void *reply = nullptr;
    if (!kd::np::exchange(h, kTestEcho, body, &reply, 0, err)) {
        kd::np::release(h);
        return 0;
    }
    // Both reply forms begin with the error word and the text.
    const char *rt = static_cast<ndmp_test_echo_reply_v1 *>(reply)->text;
    if (rt != nullptr) {
        size_t n = std::strlen(rt) + 1;
        // mm__malloc takes an int, so the length, terminator included, is checked against the
        // largest int before the cast.
        if (n > 0x7FFFFFFF || (*text_out = static_cast<char *>(
                                   mm__malloc(kEchoTag, static_cast<int>(n)))) == nullptr) {
            kd::np::release(h);
            *err = NP_ERR_NO_MEMORY;
            return 0;
        }
        std::memcpy(*text_out, rt, n);
    }
    // Only the version 2 reply has this field, so it must not be read for version 1, and it has to
    // be read before the release.
    if (version == 2) *value_out = static_cast<ndmp_test_echo_reply_v2 *>(reply)->value;
    kd::np::release(h);
    return 1;
}

} // extern "C"
