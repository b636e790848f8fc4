/* Port records: the short-lived memory of which port a component listens on
 * at a host, and the questions put to a host's service daemon for it. */
#include "core/messaging/connection_manager.h"
#include "core/messaging/internal/connection_manager_internal.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/util/utilities.h"
#include "platform/internal/error_return.h"

namespace
{

using kd::fail;

// Keeps short-lived port records in a list held by the shared kd::cvd::State and answers port
// questions from that list or by asking a host's service daemon. Registering and inquiring both go
// through lookup, which first drops expired records, so expiry is enforced on access. An expiry of
// 0 means no time limit; other values are absolute seconds. A remote inquiry stores the port it
// found as a temporary record, where cvd__inq_port can find it until it runs out.
void prune(kd::cvd::State &s)
{
    long now = static_cast<long>(std::time(nullptr));
    s.ports.remove_if(
        [now](const kd::cvd::PortRecord &r) { return r.expiry != 0 && r.expiry <= now; });
}

// Finds the record of (component, qualifier, host); creates it when create
// is given and there is none (*created then 1).
int lookup(const cvd_cdesc *d, int component, const char *qualifier, kd::cvd::PortRecord **out,
           bool *created, int *err)
{
    *err = 0;
    *out = nullptr;
    kd::cvd::State *s = kd::cvd::state();
    if (s == nullptr) return fail(err, CVD_ERR_NO_MEMORY);
    prune(*s);
    if (component < CVD_COMPONENT_MIN || component > CVD_COMPONENT_MAX)
        return fail(err, CVD_ERR_BAD_COMPONENT);
    unsigned char local = 0;
    if (!cvd__is_local_ref(d, &local, err)) return 0;
    // References to this host are folded into one descriptor, so a record made under one way of
    // naming it is found under another.
    const cvd_cdesc *host = local ? &cvd__local_cdesc : d;
    const char *qual = qualifier != nullptr ? qualifier : "";
    for (kd::cvd::PortRecord &r : s->ports)
        if (r.component == component && r.qualifier == qual && cvd__equiv_cdesc(r.host, host)) {
            *out = &r;
            return 1;
        }
    // Without a created pointer the call is a search alone: a miss succeeds with *out null, so
    // callers must test the pointer as well as the result.
    if (created == nullptr) return 1;
    if (std::strlen(qual) > CVD_QUALIFIER_MAX) return fail(err, CVD_ERR_QUALIFIER_TOO_LONG);
    s->ports.emplace_front();
    kd::cvd::PortRecord &r = s->ports.front();
    if (!cvd__copy_cdesc(host, &r.host, err)) {
        // The record is already in the list, so a failed copy must take it out again or later
        // searches would meet a half-filled one.
        s->ports.pop_front();
        return 0;
    }
    r.component = component;
    r.qualifier = qual;
    r.expiry = static_cast<long>(std::time(nullptr)) + CVD_PORT_RECORD_LIFE;
    *created = true;
    *out = &r;
    return 1;
}

} // namespace

kd::cvd::PortRecord::~PortRecord()
{
    cvd__free_copied_cdesc(&host);
    nd__free_address_list(&addresses);
}

// Port 0 retires a record by moving its expiry to now; the next prune removes it, even within the
// same second, because its test is <=. A temporary retirement leaves a record with expiry 0 alone,
// while CVD_PORT_KEEP retires either kind. Setting a port on an existing record does not renew a
// running expiry.
int cvd__register_port(const cvd_cdesc *d, int component, const char *qualifier, int port,
                       int temporary, int *err)
{
    kd::cvd::PortRecord *r = nullptr;
    bool created = false;
    if (port == 0) {
        if (!lookup(d, component, qualifier, &r, nullptr, err)) return 0;
        if (r != nullptr && (temporary == CVD_PORT_KEEP || r->expiry != 0))
            r->expiry = static_cast<long>(std::time(nullptr));
        return 1;
    }
    if (!lookup(d, component, qualifier, &r, &created, err)) return 0;
    r->port = port;
    if (temporary == CVD_PORT_KEEP) r->expiry = 0;
    return 1;
}

// Having no record is a success with *port 0, except for CVU_COMPONENT_KDSERVICED, which falls
// back to its fixed port.
int cvd__inq_port(const cvd_cdesc *d, int component, const char *qualifier, int *port, int *err)
{
    *port = 0;
    kd::cvd::PortRecord *r = nullptr;
    if (!lookup(d, component, qualifier, &r, nullptr, err)) {
        cvd__wt("cvd__inq_port failed for %s\n", cvu__component_name(component));
        return 0;
    }
    if (r != nullptr) *port = r->port;
    if (component == CVU_COMPONENT_KDSERVICED && *port <= 0) *port = CVD_SERVICE_DAEMON_PORT;
    return 1;
}

int cvd__inq_remote_port(const cvd_cdesc *d, int component, const char *qualifier, int flags,
                         int *port, int *err)
{
    *err = 0;
    *port = 0;
    if (qualifier != nullptr && std::strlen(qualifier) > CVD_QUALIFIER_MAX)
        return fail(err, CVD_ERR_QUALIFIER_TOO_LONG);
    cvd_bhandle *h = nullptr;
    if (!cvd__connect_buffered(d, CVU_COMPONENT_KDSERVICED, nullptr, 0, &h, err)) return 0;
    h->request_header =
        ns_header{CVD_MODULE_CVD, CVD__INQ_PORT_REQ_MT, 0, CVD_INQ_PORT_REQ_LEN, 0, {}};
    unsigned char *b = h->request_body;
    std::memset(b, 0, CVD_INQ_PORT_REQ_LEN - NS_HEADER_SIZE);
    b[CVD_INQ_PORT_COMPONENT_AT] = static_cast<unsigned char>(component);
    b[CVD_INQ_PORT_START_AT] = (flags & CVD_INQ_START) ? 1 : 0;
    b[CVD_INQ_PORT_VERIFY_AT] = (flags & CVD_INQ_VERIFY) ? 1 : 0;
    if (qualifier != nullptr)
        std::memcpy(b + CVD_INQ_PORT_QUALIFIER_AT, qualifier, std::strlen(qualifier));
    int code = 0, found = 0;
    if (!cvd__sar(h->conn, &h->request_header, b, err)) {
    } else if (cvd__error_response(h->conn, &code)) {
        *err = code;
    } else if (cvd__right_type(h->conn, CVD_MODULE_CVD, CVD__INQ_PORT_RES_MT, err)) {
        found = static_cast<int>(kd::cvd::get32(h->reply_body + CVD_INQ_PORT_RES_PORT_AT));
    }
    // The handle is released after a failed exchange too; the disconnect's error counts if the
    // exchange left none.
    int derr = 0;
    cvd__disconnect_buffered(h, &derr);
    if (*err == 0) *err = derr;
    if (*err != 0) return 0;
    // A found port of 0 is passed on as well: it retires an earlier temporary record, and the call
    // still returns 1 with *port 0.
    if (!cvd__register_port(d, component, qualifier, found, CVD_PORT_TEMPORARY, err)) return 0;
    *port = found;
    return 1;
}

void cvd__dump_port_recs(cvd_print_func print, void *arg)
{
    kd::cvd::State *s = kd::cvd::state();
    if (s != nullptr) prune(*s);
    if (s == nullptr || s->ports.empty()) {
        print(arg, "No port records.\n");
        return;
    }
    print(arg, "Component    Connection Descriptor       Port Qualifier          Expire\n");
    for (const kd::cvd::PortRecord &r : s->ports) {
        char host[CVD_CDESC_TEXT_MAX * 4], line[CVD_CDESC_TEXT_MAX * 8];
        cvd__cdesc_to_text(r.host, host, sizeof host);
        int n = std::snprintf(line, sizeof line, "%-12s %-26s %5d %-18s ",
                              cvu__component_name(r.component), host, r.port, r.qualifier.c_str());
        // snprintf returns the length it wanted, not what it wrote. Clamping n to sizeof line - 1
        // keeps line + n inside the buffer, with room for the terminator.
        if (n < 0 || n >= static_cast<int>(sizeof line)) n = static_cast<int>(sizeof line) - 1;
        if (r.expiry == 0) {
            std::snprintf(line + n, sizeof line - n, "when daemon exits\n");
        } else {
            time_t t = static_cast<time_t>(r.expiry);
            struct tm tm {
            };
            localtime_r(&t, &tm);
            std::snprintf(line + n, sizeof line - n, "%02d:%02d:%02d\n", tm.tm_hour, tm.tm_min,
                          tm.tm_sec);
        }
        print(arg, line);
        for (int i = 0; r.addresses != nullptr && i < r.addresses->count; ++i) {
            char address[80];
            nd__addr_text(&r.addresses->entries[i], ND_TEXT_PORT, address, sizeof address);
            std::snprintf(line, sizeof line, "    %s\n", address);
            print(arg, line);
        }
    }
}
