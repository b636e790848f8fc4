/* Component connections: from a descriptor to a connected, identified
 * connection, through the host's addresses and the component's port, and
 * the buffered handle most client modules use. */
#include "core/messaging/connection_manager.h"
#include "core/messaging/internal/connection_manager_internal.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "platform/internal/error_return.h"

namespace
{

// Connects a client to a component named by a descriptor and hands back the connection, bare or
// wrapped in a buffered handle. A descriptor becomes either one address, which goes straight to
// direct(), or a list that walk() tries entry by entry, coming back through connect_component()
// for each candidate. direct() finds the port and retries with a fresher one from the host's
// service daemon when a saved port fails. Between calls the code remembers which administrative
// address last worked, and it reports selected outcomes to a callback kept in the shared state.
const char kHandleTag[] = "CVcvd/buffered connection handle";

// Process-wide and advisory: a stale value costs one connect attempt.
std::atomic<int> admin_preferred{-1};
// Registration last seen by admin_list(). When it changes, the index in admin_preferred belongs to
// another address list and is dropped.
std::atomic<int> admin_registration{0};

using kd::fail;

// The bare socket number of an error, with or without the system flag.
int bare(int err)
{
    return err & ~ER_SYSTEM_BASE;
}

// Errors that say nobody listens on the port any more.
bool port_is_stale(int err)
{
    // The system flag is stripped first, so a socket error matches in either form.
    int n = bare(err);
    return n == NS_SOCK_RESET || n == NS_SOCK_REFUSED || n == 32 || n == 10051;
}

// IPv6 addresses a resolved name may give that are never tried.
bool skipped_v6(const ndaddr &a)
{
    if (a.family != ND_FAMILY_INET6) return false;
    const unsigned char *b = a.addr;
    // The mask keeps the top two bits of the second byte, so fe80 through febf match: 0x90 & 0xc0
    // is 0x80, while 0xc0 & 0xc0 is not.
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true; // link-local
    if (b[0] == 0xff) return true;                          // multicast
    static const unsigned char zero[16] = {};
    if (std::memcmp(b, zero, 16) == 0) return true;                            // unspecified
    // Only a 6to4 address whose last four bytes repeat its embedded IPv4 address is skipped:
    // 2002:c000:201::c000:201 is, 2002:c000:201::1 is not.
    return b[0] == 0x20 && b[1] == 0x02 && std::memcmp(b + 2, b + 12, 4) == 0; // 6to4
}

const char *inquiry_text(int flags)
{
    switch (flags) {
    case CVD_INQ_START | CVD_INQ_VERIFY:
        return "start, verify";
    case CVD_INQ_START:
        return "start";
    case CVD_INQ_VERIFY:
        return "verify";
    default:
        return "[none]";
    }
}

// The arguments that stay the same through one connect, passed by reference between the helpers.
// It owns nothing; its pointers must outlive the call.
struct Call {
    const cvd_cdesc *d;
    int component;
    const char *qualifier;
    int flags;
    int reply_size;
    // Without this, tell() stays silent whatever the outcome.
    bool armed;
    cvd_connection **out;
};

// Runs the registered callback if the call is armed and the callback's flags ask for this kind of
// outcome. An error of 0 means success.
void tell(const Call &call, int error)
{
    kd::cvd::State *s = kd::cvd::state();
    if (!call.armed || s == nullptr || s->aqsd == nullptr) return;
    if ((error == 0 && (s->aqsd_flags & CVD_AQSD_SUCCESS)) ||
        (error != 0 && (s->aqsd_flags & CVD_AQSD_FAILURE)))
        s->aqsd(error);
}

// Reports the failure and returns 0, so that direct() can leave with a single return statement.
int told_failure(const Call &call, int *err)
{
    tell(call, *err);
    return 0;
}

// Connects to the component at one address, asking the host's service
// daemon for the port as long as that may help.
int direct(const Call &call, ndaddr a, bool caller_supplied, int *err)
{
    const char *name = cvu__component_name(call.component);
    char text[80];
    cvd__wt("cvd__connect_component_qual for %s, addr %s\n", name,
            nd__addr_text(&a, ND_TEXT_PORT, text, sizeof text));
    int port = 0;
    bool supplied_port = false;
    // A port of 0 in the caller's address counts as none given, and the usual lookup follows.
    if (caller_supplied && nd__get_port_number(&a, &port, err) && port > 0) {
        supplied_port = true;
        cvd__wt("cvd__connect_component_qual honors caller-supplied port number %d\n", port);
    } else {
        if (!cvd__inq_port(call.d, call.component, call.qualifier, &port, err)) {
            cvd__wt("cvd__conn_comp_qual: inq_port failed 0x%x\n", *err);
            return told_failure(call, err);
        }
        if (port > 0)
            cvd__wt("cvd__conn_comp_qual: inq_port ok, port=%d\n", port);
        else
            cvd__wt("cvd__conn_comp_qual: inq_port said port unknown (0)\n");
    }
    // With a supplied port there is nothing to ask, and the service daemon cannot be asked for its
    // own port. Both cases get one pass through the loop.
    bool may_inquire = !supplied_port && call.component != CVU_COMPONENT_KDSERVICED;
    // A saved port is tried before asking the daemon; with no port the inquiry comes first.
    int inquiry = may_inquire && port <= 0 ? CVD_INQ_START : 0;
    // Each pass moves inquiry one step on, from 0 to start to start with verify, so the loop ends
    // after at most three connects. Example: saved port 5000 fails, the daemon's answer is
    // refused, the verified answer is refused too, and the result is CVD_ERR_NO_SUCH_PROCESS.
    for (;;) {
        if (inquiry != 0) {
            cvd__wt("cvd__conn_comp_qual: inq_remote_port, flags = %s\n", inquiry_text(inquiry));
            if (!cvd__inq_remote_port(call.d, call.component, call.qualifier, inquiry, &port,
                                      err)) {
                cvd__wt("cvd__conn_comp_qual: inq_remote_port failed 0x%x\n", *err);
                return told_failure(call, err);
            }
        }
        if (port > 0) {
            if (!nd__set_port_number(&a, port, err)) return told_failure(call, err);
            // The error callback is taken off during the attempt, since a failure here may still
            // be followed by a successful retry. It must be put back before either outcome is
            // handled.
            cvd_conn_error_func reporter = cvd__set_conn_error_callback(nullptr);
            int ok = kd::cvd::connect_int(&a, call.flags, call.reply_size, 1, call.out, nullptr,
                                          nullptr, err);
            cvd__set_conn_error_callback(reporter);
            if (ok) {
                int e = 0;
                // The port that worked is saved for later connects. A separate error variable
                // keeps a failed save from spoiling the successful connect.
                if (!supplied_port && nd__get_port_number(&a, &port, &e))
                    cvd__register_port(call.d, call.component, call.qualifier, port,
                                       CVD_PORT_TEMPORARY, &e);
                tell(call, 0);
                *err = 0;
                return 1;
            }
            cvd__wt("cvd__conn_comp_qual: connect_int failed 0x%x\n", *err);
            // A port saved from an earlier connect may have passed, once its
            // daemon ended, to any other program: whatever fails there (a
            // certificate refused, a handshake another service does not
            // speak) says nothing of the component, which is asked for anew.
            // A port the caller gave or the service daemon just answered is
            // the component's own, so only the usual stale errors pass on.
            bool saved = may_inquire && inquiry == 0;
            if (!saved && !port_is_stale(*err)) return told_failure(call, err);
            // Registering port 0 replaces the port that just failed, so that later lookups do not
            // offer it again. Its own error is ignored.
            int e = 0;
            if (!supplied_port)
                cvd__register_port(call.d, call.component, call.qualifier, 0, CVD_PORT_KEEP, &e);
        }
        if (may_inquire && inquiry == 0) {
            inquiry = CVD_INQ_START;
        } else if (may_inquire && inquiry == CVD_INQ_START) {
            inquiry = CVD_INQ_START | CVD_INQ_VERIFY;
        } else {
            *err = call.component == CVU_COMPONENT_KDSERVICED ? CVD_ERR_NO_SERVICE_DAEMON
                                                              : CVD_ERR_NO_SUCH_PROCESS;
            return told_failure(call, err);
        }
    }
}

// One candidate tried as a descriptor of its own.
int try_address(const Call &call, ndaddr &a, int *err)
{
    // The descriptor points at the caller's candidate and lives only for this call. Being of the
    // address kind, it leads straight to direct() and never back into walk().
    cvd_cdesc one{CVD_CDESC_ADDRESS, &a, nullptr};
    return kd::cvd::connect_component(&one, call.component, call.qualifier, call.flags,
                                      call.reply_size, false, call.out, err);
}

// Walks the list; *preferred (may be null) is the entry to try first and
// receives the one that worked. On an unfinished walk of one entry,
// *single holds the address to connect to directly.
int walk(const Call &call, const tx_text_list *list, int *preferred, bool *have_single,
         ndaddr *single, int *err)
{
    bool each = list->count > 1;
    std::vector<int> order;
    // Read before *preferred is reset below. With three entries and a preference of 1, the order
    // becomes 1, 0, 2.
    int first = preferred != nullptr ? *preferred : -1;
    if (first >= 0 && first < list->count) order.push_back(first);
    // Reset up front, so a walk that finds nothing leaves no preference behind.
    if (preferred != nullptr) *preferred = -1;
    for (int i = 0; i < list->count; ++i)
        if (i != first) order.push_back(i);
    int last = 0;
    bool tried = false;
    for (int i : order) {
        const char *text = list->entries[i];
        std::vector<ndaddr> candidates;
        ndaddr a{};
        int e = 0;
        if (nd__parse_inet_address(text, 0, &a, &e)) {
            // A lone literal address needs no walk. Returning 0 with *have_single set tells
            // connect_component() to go on, so this is not a failure and *err is not set.
            if (!each) {
                *have_single = true;
                *single = a;
                return 0;
            }
            candidates.push_back(a);
        } else {
            nd_hostent *he = nullptr;
            if (!nd__resolve_host(text, &he, &e)) {
                last = e;
                // A name that does not resolve costs only its own entry when others remain to be
                // tried.
                if (each) continue;
                return fail(err, e);
            }
            int n = 0;
            while (he->addresses != nullptr && he->addresses[n] != nullptr)
                ++n;
            // A sole address is taken as it is, before the IPv6 filter below, which applies only
            // when there are several addresses or several entries.
            if (!each && n == 1) {
                *have_single = true;
                *single = *he->addresses[0];
                return 0;
            }
            for (int k = 0; k < n; ++k)
                if (!skipped_v6(*he->addresses[k])) candidates.push_back(*he->addresses[k]);
        }
        for (ndaddr &c : candidates) {
            tried = true;
            if (try_address(call, c, err)) {
                if (preferred != nullptr) *preferred = i;
                return 1;
            }
            // The latest failure is the one reported. If every address was filtered out and no
            // name failed to resolve, nothing was tried and the result is
            // CVD_ERR_NO_ADDRESS_TRIED.
            last = *err;
            // Ends the whole walk, remaining entries included. direct() turns a refused component
            // connect into another error, so a refusal seen here comes from one of its other
            // steps, such as the port inquiry.
            if (bare(*err) == NS_SOCK_REFUSED) return 0;
        }
    }
    *err = tried || last != 0 ? last : CVD_ERR_NO_ADDRESS_TRIED;
    if (*err == 0) *err = CVD_ERR_NO_ADDRESS_TRIED;
    return 0;
}

// The candidate list of kind 1: the administrative server's addresses.
int admin_list(const tx_text_list **list, int *err)
{
    const cvu_host_id *id = nullptr;
    int registration = cvu__get_host_id(&id, err);
    if (registration == 0) return 0;
    if (admin_registration.exchange(registration) != registration) admin_preferred.store(-1);
    if (uu__compare(&id->admin, &uu__nil) == 0) return fail(err, CVU_ERR_NO_ADMIN_ID);
    if (id->admin_ips == nullptr || id->admin_ips->count == 0)
        return fail(err, CVU_ERR_NO_ADMIN_CONTACT);
    // The remembered index may lie beyond the end of the present list.
    if (admin_preferred.load() >= id->admin_ips->count) admin_preferred.store(-1);
    *list = id->admin_ips;
    return 1;
}

} // namespace

// Turns the descriptor into one address or a list and runs direct() or walk() on it. Returns 1
// with *out set, or 0 with the reason in *err. The descriptor itself must not be null.
int kd::cvd::connect_component(const cvd_cdesc *d, int component, const char *qualifier, int flags,
                               int reply_size, bool armed, cvd_connection **out, int *err)
{
    *err = 0;
    *out = nullptr;
    char text[CVD_CDESC_TEXT_MAX];
    cvd__wt("cvd__connect_component_qual for %s, cdesc %s\n", cvu__component_name(component),
            cvd__cdesc_to_text(d, text, sizeof text));
    Call call{d, component, qualifier, flags, reply_size, armed, out};
    const tx_text_list *list = nullptr;
    tx_text_list *built = nullptr;
    int preferred = -1;
    int *use_preferred = nullptr;
    switch (d->kind) {
    case CVD_CDESC_ADMIN:
        if (!admin_list(&list, err)) return 0;
        preferred = admin_preferred.load();
        use_preferred = &preferred;
        break;
    case CVD_CDESC_LOCAL: {
        ndaddr a{};
        // Without mapped addresses an IPv6 socket cannot reach an IPv4 listener, so both loopbacks
        // are tried, IPv6 first. Otherwise one loopback address is enough.
        if (nd__supports_ipv6() && !nd__supports_mapped_addresses()) {
            if (!tx__add_to_text_list(&built, "::1", 0, err) ||
                !tx__add_to_text_list(&built, "127.0.0.1", 0, err)) {
                tx__free_text_list(&built);
                return 0;
            }
            list = built;
            break;
        }
        nd__init_loopback(&a, nd__supports_ipv6() ? ND_FAMILY_INET6 : ND_FAMILY_INET);
        return direct(call, a, false, err);
    }
    case CVD_CDESC_ADDRESS:
        if (d->ref == nullptr) return fail(err, CVD_ERR_NULL_ARGUMENT);
        // The address is passed by value, so the port that direct() writes into it never reaches
        // the caller's copy.
        return direct(call, *static_cast<const ndaddr *>(d->ref), true, err);
    case CVD_CDESC_NAME:
        if (d->ref == nullptr) return fail(err, CVD_ERR_NULL_ARGUMENT);
        // Wrapped as a list of one, a name takes the same path through walk() as the entries of a
        // longer list.
        if (!tx__add_to_text_list(&built, static_cast<const char *>(d->ref), 0, err)) return 0;
        list = built;
        break;
    case CVD_CDESC_LIST:
        list = static_cast<const tx_text_list *>(d->ref);
        if (list == nullptr || list->count == 0) return fail(err, CVD_ERR_NULL_ARGUMENT);
        if (d->preferred != nullptr) preferred = *d->preferred;
        use_preferred = &preferred;
        break;
    default:
        return fail(err, CVD_ERR_BAD_SWITCH);
    }
    // An index past the end means no preference; walk() treats negative ones the same way.
    if (preferred >= list->count) preferred = -1;
    bool have_single = false;
    ndaddr single{};
    int ok = walk(call, list, use_preferred, &have_single, &single, err);
    // Safe to free before the direct() call below, because single is a copy and not a pointer into
    // the list.
    tx__free_text_list(&built);
    if (d->kind == CVD_CDESC_ADMIN && use_preferred != nullptr) admin_preferred.store(preferred);
    // Written back after failures too: the caller then gets -1 and the next walk starts from the
    // first entry.
    if (d->kind == CVD_CDESC_LIST && d->preferred != nullptr)
        *d->preferred = static_cast<int16_t>(preferred);
    if (ok) return 1;
    // Tells a real failure, with *err already set, from a lone address that walk() left for
    // direct().
    if (!have_single) return 0;
    return direct(call, single, false, err);
}

int cvd__connect_component_qual(const cvd_cdesc *d, int component, const char *qualifier, int flags,
                                int reply_size, cvd_connection **c, ns_header **reply_header,
                                unsigned char **reply_body, int *err)
{
    // Only a connect to the administrative server's own service daemon is reported to the
    // callback.
    bool armed = d->kind == CVD_CDESC_ADMIN && component == CVU_COMPONENT_KDSERVICED;
    if (!kd::cvd::connect_component(d, component, qualifier, flags, reply_size, armed, c, err))
        return 0;
    // Both results point to data held by the connection, so they must not be used after it is
    // disconnected.
    if (reply_header != nullptr) *reply_header = &(*c)->reply_header;
    if (reply_body != nullptr) *reply_body = (*c)->reply_body;
    return 1;
}

// Allocates a zeroed handle and connects into it. On success the caller owns the handle and gives
// it back through cvd__disconnect_buffered(); on failure *handle is null and nothing is left to
// free.
int cvd__connect_buffered(const cvd_cdesc *d, int component, const char *qualifier, int flags,
                          cvd_bhandle **handle, int *err)
{
    *handle = static_cast<cvd_bhandle *>(mm__calloc(kHandleTag, 1, sizeof(cvd_bhandle)));
    if (*handle == nullptr) return fail(err, CVD_ERR_NO_MEMORY);
    cvd_bhandle *h = *handle;
    if (!cvd__connect_component_qual(d, component, qualifier, flags, CVD_BUFFER_SIZE, &h->conn,
                                     &h->reply_header, &h->reply_body, err)) {
        mm__free(kHandleTag, h);
        *handle = nullptr;
        return 0;
    }
    return 1;
}

// Frees the handle even when the disconnect fails, so it must not be used again whatever the
// result. A null handle counts as success.
int cvd__disconnect_buffered(cvd_bhandle *handle, int *err)
{
    *err = 0;
    if (handle == nullptr) return 1;
    int ok = handle->conn != nullptr ? cvd__disconnect(handle->conn, err) : 1;
    mm__free(kHandleTag, handle);
    return ok;
}

int cvd__ask_os(const cvd_cdesc *d, int *os, int *err)
{
    *os = 0;
    cvd_bhandle *h = nullptr;
    if (!cvd__connect_buffered(d, CVU_COMPONENT_KDSERVICED, nullptr, 0, &h, err)) return 0;
    *os = cvd__server_os(h->conn);
    // The system was read from the live connection first, since this call frees the handle. The
    // result is that of the disconnect.
    return cvd__disconnect_buffered(h, err);
}

// Replaces any earlier callback and flags; a null callback turns reporting off. Without shared
// state the call has no effect.
void cvd__set_aqsd_cb(int flags, cvd_aqsd_func callback)
{
    kd::cvd::State *s = kd::cvd::state();
    if (s == nullptr) return;
    s->aqsd_flags = flags;
    s->aqsd = callback;
}

// Looks up each bound on its own, so one may be 0 while the other is set. A bound of 0 means its
// service was not found; no error reaches the caller.
void cvd__daemon_port_range(int, uint16_t *low, uint16_t *high)
{
    int port = 0, err = 0;
    *low = nd__get_service_port(CVD_PORT_LOW_SERVICE, 6, &port, &err) ? static_cast<uint16_t>(port)
                                                                      : 0;
    *high = nd__get_service_port(CVD_PORT_HIGH_SERVICE, 6, &port, &err)
                ? static_cast<uint16_t>(port)
                : 0;
}
