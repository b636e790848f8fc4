/* Reservations: the client calls of every process over the shared
 * connection, and the administrative server's table (the local twins). */
#include "core/messaging/service_daemon_requests.h"
#include "core/messaging/internal/service_daemon_requests_internal.h"

#include <cstring>

#include "core/util/utilities.h"
#include "platform/crypto/random_values.h"
#include "platform/memory/memory.h"
#include "platform/processes/program_manager.h"

using kd::qsd::fail;
using kd::qsd::get32;
using kd::qsd::put32;

const int qsd__pseudo_local_res = 0;

namespace
{

bool same(const uu_uuid *a, const uu_uuid *b)
{
    return uu__compare(a, b) == 0;
}

// Kind and resource together name what is reserved; the same identifier under another kind is a
// separate reservation.
bool matches(const qsd_local_res *r, int kind, const uu_uuid *resource)
{
    return r->kind == kind && same(&r->resource, resource);
}

// Searches entries of every kind and resource. Holders that share one resource carry the same
// cookie, but a new cookie must not equal that of any other resource.
bool cookie_in_use(const qsd_local_res *table, uint32_t cookie)
{
    for (const qsd_local_res *r = table; r != nullptr; r = r->next)
        if (r->cookie == cookie) return true;
    return false;
}

// A cookie nobody can guess: random, never 0, never one in use.
int new_cookie(const qsd_local_res *table, uint32_t *cookie, int *err)
{
    for (;;) {
        uint32_t c = 0;
        if (!ran__bytes(&c, sizeof c, err)) return 0;
        // 0 is kept free because reserve and release take it to mean that no cookie was given. A
        // clash just draws again; only a failure of the random source ends the loop without a
        // cookie.
        if (c != 0 && !cookie_in_use(table, c)) {
            *cookie = c;
            return 1;
        }
    }
}

// Unlinks every entry for which pick says so; returns how many went and, in
// *component, the component of the last one removed.
template <typename Pick> int remove_entries(qsd_local_res **table, Pick pick, int *component)
{
    int removed = 0;
    // at is the address of the pointer that leads to the current entry, so the head needs no
    // special case. With A, B, C and B picked, at is A's next field; it is set to C, and the next
    // turn looks at C.
    for (qsd_local_res **at = table; *at != nullptr;) {
        qsd_local_res *r = *at;
        if (pick(r)) {
            *at = r->next;
            // Read before the entry is freed.
            if (component != nullptr) *component = r->component;
            mm__free("CVqsd/local resource reservation", r);
            ++removed;
        } else {
            at = &r->next;
        }
    }
    return removed;
}

// Serves three forms, told apart by which arguments are given: one holder's release by cookie and
// owner, a release of everything on one resource, and a release of everything one owner holds.
// unload matters for the first form alone.
int release(int kind, const uu_uuid *resource, uint32_t cookie, const void *owner, bool unload,
            int *err)
{
    *err = 0;
    kd::qsd::State *s = kd::qsd::state();
    if (s == nullptr) return fail(err, QSD_ERR_DAEMON_INIT);
    int component = -1;
    if (kind != QSD_RES_NONE && resource != nullptr && cookie != 0 && owner != nullptr) {
        int n = remove_entries(
            &s->table,
            [&](const qsd_local_res *r) {
                // Cookie and owner must both fit. Knowing the cookie is not enough to end a
                // reservation that another owner made.
                return matches(r, kind, resource) && r->cookie == cookie && r->owner == owner;
            },
            &component);
        if (n == 0) return fail(err, QSD_ERR_NOT_RESERVED);
        // The daemon's own hold on a drive ended: the drive may sit idle.
        // Resources that are not library drives are simply not listed.
        int e = 0;
        // The caller's release has succeeded by now, so an error from listing the drive goes into
        // e and is dropped.
        if (unload && component == QSD_COMPONENT_SERVICE_DAEMON)
            qsd__add_drive_to_unload(resource, &e);
        return 1;
    }
    // Without cookie and owner the resource is freed from all its holders, whoever they are.
    if (kind != QSD_RES_NONE && resource != nullptr && cookie == 0 && owner == nullptr) {
        int n = remove_entries(
            &s->table, [&](const qsd_local_res *r) { return matches(r, kind, resource); },
            nullptr);
        return n == 0 ? fail(err, QSD_ERR_NOT_RESERVED) : 1;
    }
    // Clears whatever the owner still holds. Holding nothing is no error here, unlike in the other
    // two forms.
    if (kind == QSD_RES_NONE && resource == nullptr && cookie == 0 && owner != nullptr) {
        remove_entries(
            &s->table, [&](const qsd_local_res *r) { return r->owner == owner; }, nullptr);
        return 1;
    }
    // Any other mixture is refused before the table is touched, for example a resource with a
    // cookie but no owner.
    return fail(err, QSD_ERR_BAD_RELEASE);
}

void append_holder(qsd_res ***tail, qsd_res *rec)
{
    **tail = rec;
    *tail = &rec->next;
}

// Decodes count records at wire onto the list's tail.
int decode_holders(const unsigned char *wire, int count, qsd_res ***tail, int *err)
{
    for (int i = 0; i < count; ++i) {
        auto *rec = static_cast<qsd_res *>(
            mm__malloc("CVqsd/resource reservation record", sizeof(qsd_res)));
        // The records decoded so far stay linked on the list, so the caller still has to free it
        // with qsd__free_res.
        if (rec == nullptr) return fail(err, QSD_ERR_NO_MEMORY);
        std::memset(rec, 0, sizeof *rec);
        // Callers compare count with the length of the reply first; nothing here checks that the
        // records are really there.
        qsd__decode_holder(wire + i * QSD_HOLDER_LEN, rec);
        append_holder(tail, rec);
    }
    return 1;
}

// Returns the address of the null pointer that ends the list, which is list itself when the list
// is empty. New records are therefore added behind those the caller already has.
qsd_res **list_tail(qsd_res **list)
{
    while (*list != nullptr) list = &(*list)->next;
    return list;
}

// Reads the records of a list reply (38 or 40) and fetches the rest with
// ENUM_RESERVE continue while more is set.
int read_list_replies(cvd_bhandle *h, qsd_res **list, int *err)
{
    qsd_res *ignored = nullptr;
    qsd_res **tail = list_tail(list != nullptr ? list : &ignored);
    for (;;) {
        const unsigned char *b = cvd__reply_body(h->conn);
        int count = static_cast<int>(get32(b + QSD_LIST_RES_COUNT_AT));
        // How many whole records the reply can hold. The division rounds down, so space for two
        // and a half records gives 2, and a count of 3 is refused before anything is decoded.
        int room = (static_cast<int>(cvd__reply_header(h->conn)->length) - QSD_LIST_RES_LEN) /
                   QSD_HOLDER_LEN;
        if (count < 0 || count > room) return fail(err, CVD_ERR_BAD_RESPONSE);
        bool more = b[QSD_LIST_RES_MORE_AT] != 0;
        // Without a list the records are skipped, but the remaining replies are still fetched
        // until more is clear.
        if (list != nullptr && !decode_holders(b + QSD_LIST_RES_RECORDS_AT, count, &tail, err))
            return 0;
        if (!more) break;
        std::memset(h->request_body, 0, QSD_ENUM_REQ_LEN - NS_HEADER_SIZE);
        // The request says no more than "continue" and carries no position, so the place in the
        // list is remembered at the other end.
        h->request_body[QSD_ENUM_CONTINUE_AT] = QSD_ENUM_CONTINUE;
        if (!kd::qsd::exchange(h, QSD__ENUM_RESERVE_REQ_MT, QSD_ENUM_REQ_LEN,
                               QSD__ENUM_RESERVE_RES_MT, true, err))
            return 0;
    }
    qsd__free_res(&ignored);
    return 1;
}

// Looks among the reservations this process made itself. qsd__reserve adds at the front, so the
// newest match is found first.
std::list<kd::qsd::ClientEntry>::iterator find_entry(kd::qsd::State *s, int kind,
                                                     const uu_uuid *resource)
{
    for (auto it = s->client.begin(); it != s->client.end(); ++it)
        if (it->kind == kind && same(&it->resource, resource)) return it;
    return s->client.end();
}

int send_release(int kind, const uu_uuid *resource, int by_resource, uint32_t cookie, int *err)
{
    cvd_bhandle *h = nullptr;
    if (!kd::qsd::shared_handle(&h, err)) return 0;
    unsigned char *b = h->request_body;
    std::memset(b, 0, QSD_RELEASE_REQ_LEN - NS_HEADER_SIZE);
    // Kind and by_resource travel as single bytes. by_resource is 1 for a release regardless of
    // the holder, and the cookie is then 0.
    b[QSD_RELEASE_KIND_AT] = static_cast<unsigned char>(kind);
    b[QSD_RELEASE_BY_RESOURCE_AT] = static_cast<unsigned char>(by_resource);
    put32(b + QSD_RELEASE_COOKIE_AT, cookie);
    kd::qsd::put_uuid(b + QSD_RELEASE_RESOURCE_AT, resource);
    return kd::qsd::exchange(h, QSD__RELEASE_RES_REQ_MT, QSD_RELEASE_REQ_LEN, QSD_STATUS_ONLY,
                             true, err);
}

} // namespace

void qsd__decode_holder(const unsigned char *wire, qsd_res *rec)
{
    // Sets each field except next, so the caller has to clear or link the record itself. Negative
    // pids and times survive the trip through unsigned words.
    rec->kind = wire[QSD_HOLDER_KIND_AT];
    rec->component = wire[QSD_HOLDER_COMPONENT_AT];
    kd::qsd::get_uuid(wire + QSD_HOLDER_RESOURCE_AT, &rec->resource);
    kd::qsd::get_uuid(wire + QSD_HOLDER_HOST_AT, &rec->host);
    rec->pid = static_cast<int>(get32(wire + QSD_HOLDER_PID_AT));
    rec->cookie = get32(wire + QSD_HOLDER_COOKIE_AT);
    rec->time = static_cast<int32_t>(get32(wire + QSD_HOLDER_TIME_AT));
}

int qsd__local_reserve(int kind, const uu_uuid *resource, const uu_uuid *host, int pid,
                       int component, uint32_t *out, const void *owner, int *err)
{
    *err = 0;
    kd::qsd::State *s = kd::qsd::state();
    if (s == nullptr) return fail(err, QSD_ERR_DAEMON_INIT);
    // out works both ways: 0 asks for a resource of one's own, while a holder's cookie asks to
    // share that holder's reservation.
    uint32_t presented = *out;
    bool shared = false;
    for (const qsd_local_res *r = s->table; r != nullptr; r = r->next) {
        if (!matches(r, kind, resource)) continue;
        // The resource is held. Without a cookie the answer is in use; with a wrong one it is a
        // bad cookie; with the right one the process may join, unless the same pid on the same
        // host is in already. The whole table is walked because there can be several holders.
        if (presented == 0) return fail(err, QSD_ERR_IN_USE);
        if (presented != r->cookie) return fail(err, QSD_ERR_BAD_COOKIE);
        if (r->pid == pid && same(&r->host, host)) return fail(err, QSD_ERR_ALREADY_RESERVED);
        shared = true;
    }
    // A cookie for a resource nobody holds is refused, so a caller cannot choose the value of a
    // new cookie.
    if (presented != 0 && !shared) return fail(err, QSD_ERR_BAD_COOKIE);
    uint32_t cookie = presented;
    // A joining holder keeps the presented cookie, which is what makes all holders of a resource
    // share one.
    if (cookie == 0 && !new_cookie(s->table, &cookie, err)) return 0;
    auto *r = static_cast<qsd_local_res *>(
        mm__malloc("CVqsd/local resource reservation", sizeof(qsd_local_res)));
    if (r == nullptr) return fail(err, QSD_ERR_NO_MEMORY);
    std::memset(r, 0, sizeof *r);
    r->kind = kind;
    r->resource = *resource;
    r->host = *host;
    r->pid = pid;
    r->component = component;
    r->cookie = cookie;
    // Kept as an identity and compared by release; nothing in the table follows the pointer.
    r->owner = owner;
    r->time = kd::qsd::now();
    // Linked in only after everything that can fail has succeeded, so an error leaves the table as
    // it was. New entries go to the front.
    r->next = s->table;
    s->table = r;
    *out = cookie;
    // The counterpart to release, which lists a drive for unloading when the daemon's own hold
    // ends: here the scheduler has taken the drive.
    if (kind == QSD_RES_DEVICE && component == QSD_COMPONENT_SCHEDULER)
        kd::qsd::unload_taken(resource);
    return 1;
}

int qsd__local_release(int kind, const uu_uuid *resource, uint32_t cookie, const void *owner,
                       int *err)
{
    // true lets the end of the daemon's own hold put the drive on the list of drives to unload.
    return release(kind, resource, cookie, owner, true, err);
}

int qsd__local_release_after_unload(int kind, const uu_uuid *resource, uint32_t cookie,
                                    const void *owner, int *err)
{
    // false keeps the drive off that list; otherwise a release that follows an unload would ask
    // for another one.
    return release(kind, resource, cookie, owner, false, err);
}

const qsd_local_res *qsd__local_find_reserve(int kind, const uu_uuid *resource)
{
    kd::qsd::State *s = kd::qsd::state();
    if (s == nullptr) return nullptr;
    // With several holders this gives the one added last. The pointer leads into the table itself
    // and is valid until that entry is released.
    for (const qsd_local_res *r = s->table; r != nullptr; r = r->next)
        if (matches(r, kind, resource)) return r;
    return nullptr;
}

const qsd_local_res *qsd__get_first_res(void)
{
    kd::qsd::State *s = kd::qsd::state();
    // The caller walks on through next. Releasing an entry frees it, so read next before any
    // release made during the walk.
    return s == nullptr ? nullptr : s->table;
}

int qsd__local_encode_reserved(int kind, const uu_uuid *resource, int *count,
                               unsigned char **records, int *err)
{
    *err = 0;
    *count = 0;
    *records = nullptr;
    kd::qsd::State *s = kd::qsd::state();
    // Without state there is nothing reserved, which is an empty answer and not an error.
    if (s == nullptr) return 1;
    // Both a null resource and the nil identifier stand for any resource, as QSD_RES_NONE stands
    // for any kind. qsd__inq_reserved sends the nil one because a request cannot carry a null
    // pointer.
    bool any_resource = resource == nullptr || same(resource, &uu__nil);
    auto wanted = [&](const qsd_local_res *r) {
        return (kind == QSD_RES_NONE || r->kind == kind) &&
               (any_resource || same(&r->resource, resource));
    };
    int n = 0;
    // Counts first so that the buffer can be allocated in one piece. The filling loop uses the
    // same test, so it writes exactly n records.
    for (const qsd_local_res *r = s->table; r != nullptr; r = r->next)
        if (wanted(r)) ++n;
    // No match returns success with a count of 0 and null records, so there is nothing to free.
    if (n == 0) return 1;
    auto *out = static_cast<unsigned char *>(
        mm__malloc("CVqsd/encoded reservation list", static_cast<size_t>(n) * QSD_HOLDER_LEN));
    if (out == nullptr) return fail(err, QSD_ERR_NO_MEMORY);
    // Any byte of a record that no field below covers goes out as 0.
    std::memset(out, 0, static_cast<size_t>(n) * QSD_HOLDER_LEN);
    unsigned char *w = out;
    for (const qsd_local_res *r = s->table; r != nullptr; r = r->next) {
        if (!wanted(r)) continue;
        w[QSD_HOLDER_KIND_AT] = static_cast<unsigned char>(r->kind);
        w[QSD_HOLDER_COMPONENT_AT] = static_cast<unsigned char>(r->component);
        kd::qsd::put_uuid(w + QSD_HOLDER_RESOURCE_AT, &r->resource);
        kd::qsd::put_uuid(w + QSD_HOLDER_HOST_AT, &r->host);
        put32(w + QSD_HOLDER_PID_AT, static_cast<uint32_t>(r->pid));
        // A holder's cookie stays with the server: the record carries 0.
        put32(w + QSD_HOLDER_COOKIE_AT, 0);
        put32(w + QSD_HOLDER_TIME_AT, static_cast<uint32_t>(r->time));
        w += QSD_HOLDER_LEN;
    }
    *count = n;
    *records = out;
    return 1;
}

int qsd__reserve(int kind, const uu_uuid *resource, uint32_t *cookie, qsd_res **holders, int *err)
{
    *err = 0;
    // Frees what the list holds, so *holders must be null or a valid list on entry, not
    // uninitialized.
    if (holders != nullptr) qsd__free_res(holders);
    kd::qsd::State *s = kd::qsd::state();
    if (s == nullptr) return fail(err, QSD_ERR_DAEMON_INIT);
    int component = 0;
    const cvu_host_id *id = nullptr;
    cvd_bhandle *h = nullptr;
    if (!pr__component(&component, err) || !cvu__get_host_id(&id, err) ||
        !kd::qsd::shared_handle(&h, err))
        return 0;
    unsigned char *b = h->request_body;
    std::memset(b, 0, QSD_RESERVE_REQ_LEN - NS_HEADER_SIZE);
    b[QSD_RESERVE_KIND_AT] = static_cast<unsigned char>(kind);
    b[QSD_RESERVE_COMPONENT_AT] = static_cast<unsigned char>(component);
    kd::qsd::put_uuid(b + QSD_RESERVE_RESOURCE_AT, resource);
    kd::qsd::put_uuid(b + QSD_RESERVE_HOST_AT, &id->host);
    // Together with the host this identifies the holder; the server uses the pair to refuse a
    // second reservation by the same process.
    put32(b + QSD_RESERVE_PID_AT, static_cast<uint32_t>(pr__getpid()));
    // 0 for a reservation of one's own, or the cookie of another holder to share its resource.
    put32(b + QSD_RESERVE_COOKIE_AT, *cookie);
    if (!kd::qsd::exchange(h, QSD__RESERVE_RES_REQ_MT, QSD_RESERVE_REQ_LEN,
                           QSD__RESERVE_RES_RES_MT, true, err))
        return 0;
    const unsigned char *r = cvd__reply_body(h->conn);
    // A held resource arrives as a normal reply with this flag set, so that it can also list the
    // holders. It becomes an error only further down.
    if (r[QSD_RESERVE_RES_IN_USE_AT] != 0) {
        if (holders != nullptr) {
            int count = static_cast<int>(get32(r + QSD_RESERVE_RES_COUNT_AT));
            int room =
                (static_cast<int>(cvd__reply_header(h->conn)->length) - QSD_RESERVE_RES_LEN) /
                QSD_HOLDER_LEN;
            // A count that does not fit the reply is treated as 0 instead of as an error, since
            // the caller should learn that the resource is in use either way.
            if (count > room || count < 0) count = 0;
            qsd_res **tail = list_tail(holders);
            // Trouble while collecting the holders goes into e and is dropped, so the list may be
            // incomplete when QSD_ERR_IN_USE is returned.
            int e = 0;
            decode_holders(r + QSD_RESERVE_RES_RECORDS_AT, count, &tail, &e);
            if (e == 0 && r[QSD_RESERVE_RES_MORE_AT] != 0) {
                std::memset(h->request_body, 0, QSD_ENUM_REQ_LEN - NS_HEADER_SIZE);
                h->request_body[QSD_ENUM_CONTINUE_AT] = QSD_ENUM_CONTINUE;
                if (kd::qsd::exchange(h, QSD__ENUM_RESERVE_REQ_MT, QSD_ENUM_REQ_LEN,
                                      QSD__ENUM_RESERVE_RES_MT, true, &e))
                    read_list_replies(h, holders, &e);
            }
        }
        return fail(err, QSD_ERR_IN_USE);
    }
    kd::qsd::ClientEntry entry;
    entry.kind = kind;
    entry.resource = *resource;
    entry.cookie = get32(r + QSD_RESERVE_RES_COOKIE_AT);
    // Remembered so that qsd__release can find the cookie later without the caller passing it.
    s->client.push_front(entry);
    *cookie = entry.cookie;
    return 1;
}

int qsd__register_wst_handle(const uu_uuid *drive, int handle, int *err)
{
    *err = 0;
    kd::qsd::State *s = kd::qsd::state();
    if (s == nullptr) return fail(err, QSD_ERR_NOT_RESERVED);
    // The drive must have been reserved by this process first. The handle is stored with that
    // reservation and replaces one set earlier.
    auto it = find_entry(s, QSD_RES_DEVICE, drive);
    if (it == s->client.end()) return fail(err, QSD_ERR_NOT_RESERVED);
    it->handle = handle;
    return 1;
}

int qsd__release(int kind, const uu_uuid *resource, int *err)
{
    *err = 0;
    kd::qsd::State *s = kd::qsd::state();
    if (s == nullptr) return fail(err, QSD_ERR_DAEMON_INIT);
    auto it = find_entry(s, kind, resource);
    // With no entry of our own the request still goes out, with cookie 0, and the server decides.
    uint32_t cookie = it == s->client.end() ? 0 : it->cookie;
    if (!send_release(kind, resource, 0, cookie, err)) return 0;
    // Erased only after the server agreed. If the request fails, the entry and its cookie remain
    // and the release can be tried again.
    if (it != s->client.end()) s->client.erase(it);
    return 1;
}

int qsd__release_by_res(int kind, const uu_uuid *resource, int *err)
{
    *err = 0;
    kd::qsd::State *s = kd::qsd::state();
    if (s == nullptr) return fail(err, QSD_ERR_DAEMON_INIT);
    // Sent without a cookie, so it also works for a reservation that another process made. Our own
    // entry, if there is one, goes afterwards.
    if (!send_release(kind, resource, 1, 0, err)) return 0;
    auto it = find_entry(s, kind, resource);
    if (it != s->client.end()) s->client.erase(it);
    return 1;
}

int qsd__release_by_wst_handle(int handle, int *err)
{
    *err = 0;
    kd::qsd::State *s = kd::qsd::state();
    if (s != nullptr)
        for (const auto &e : s->client)
            if (e.kind == QSD_RES_DEVICE && e.handle == handle) {
                // Copied because qsd__release erases the entry that e refers to. Returning
                // straight away also keeps the loop from stepping on from an erased entry.
                uu_uuid drive = e.resource;
                return qsd__release(QSD_RES_DEVICE, &drive, err);
            }
    return fail(err, QSD_ERR_HANDLE_NOT_REGISTERED);
}

int qsd__release_all(int *err)
{
    *err = 0;
    kd::qsd::State *s = kd::qsd::state();
    if (s == nullptr) return 1;
    // Works on a copy, since each successful qsd__release removes an entry from the list being
    // walked.
    std::vector<kd::qsd::ClientEntry> all(s->client.begin(), s->client.end());
    int first = 0;
    for (const auto &e : all) {
        int one = 0;
        // One failure does not stop the rest. If the second of three fails with 7 and the third
        // with 9, the first is released, the other two stay listed and the result is 7.
        if (!qsd__release(e.kind, &e.resource, &one) && first == 0) first = one;
    }
    return first == 0 ? 1 : fail(err, first);
}

int qsd__find_cookie(int kind, const uu_uuid *resource, uint32_t *cookie, int *err)
{
    *err = 0;
    *cookie = 0;
    kd::qsd::State *s = kd::qsd::state();
    if (s == nullptr) return fail(err, QSD_ERR_NOT_RESERVED);
    auto it = find_entry(s, kind, resource);
    if (it == s->client.end()) return fail(err, QSD_ERR_NOT_RESERVED);
    *cookie = it->cookie;
    return 1;
}

int qsd__any_reservations(void)
{
    kd::qsd::State *s = kd::qsd::state();
    // Speaks for this process's own reservations and does not ask the server.
    return s != nullptr && !s->client.empty() ? 1 : 0;
}

int qsd__walk_local_res(qsd_walk_func fn, void *data, int *err)
{
    *err = 0;
    kd::qsd::State *s = kd::qsd::state();
    if (s == nullptr) return 1;
    for (const auto &e : s->client) {
        // fn ends the walk by setting err. It must not release the entry it is given, because that
        // would erase it from the list under this loop.
        fn(data, e.kind, &e.resource, e.cookie, err);
        if (*err != 0) return 0;
    }
    return 1;
}

int qsd__enum_reservations(qsd_res **list, int *err)
{
    *err = 0;
    cvd_bhandle *h = nullptr;
    if (!kd::qsd::shared_handle(&h, err)) return 0;
    std::memset(h->request_body, 0, QSD_ENUM_REQ_LEN - NS_HEADER_SIZE);
    h->request_body[QSD_ENUM_CONTINUE_AT] = QSD_ENUM_START;
    if (!kd::qsd::exchange(h, QSD__ENUM_RESERVE_REQ_MT, QSD_ENUM_REQ_LEN,
                           QSD__ENUM_RESERVE_RES_MT, true, err))
        return 0;
    // The records are added behind any already in list, which is not freed first as qsd__reserve
    // does with its holders.
    return read_list_replies(h, list, err);
}

int qsd__inq_reserved(int kind, const uu_uuid *resource, qsd_res **list, int *err)
{
    *err = 0;
    cvd_bhandle *h = nullptr;
    if (!kd::qsd::shared_handle(&h, err)) return 0;
    unsigned char *b = h->request_body;
    std::memset(b, 0, QSD_INQ_RESERVED_REQ_LEN - NS_HEADER_SIZE);
    b[QSD_INQ_KIND_AT] = static_cast<unsigned char>(kind);
    // The nil identifier asks for any resource, so a null resource with a kind lists everything
    // reserved of that kind.
    kd::qsd::put_uuid(b + QSD_INQ_RESOURCE_AT, resource != nullptr ? resource : &uu__nil);
    if (!kd::qsd::exchange(h, QSD__INQ_RESERVED_REQ_MT, QSD_INQ_RESERVED_REQ_LEN,
                           QSD__INQ_RESERVED_RES_MT, true, err))
        return 0;
    return read_list_replies(h, list, err);
}

void qsd__free_res(qsd_res **list)
{
    while (*list != nullptr) {
        // next is read before the entry is freed. The loop leaves *list null, so freeing the same
        // list again does nothing.
        qsd_res *next = (*list)->next;
        mm__free("CVqsd/device res entry", *list);
        *list = next;
    }
}
