/* Opening a library handle: the attach host, the library reservation
 * handed to the robot daemon (or joined from it), the connection passes,
 * the drive attached to the handle and the session. */
#include "core/media/internal/library_client_internal.h"

#include "core/config/configuration.h"
#include "core/internal/big_endian.h"
#include "core/media/library_client_zantu.h"
#include "core/media/library_manager.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_store.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "platform/time/time_calendar.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

using kd::qlm::fail;

namespace
{

constexpr int kRobotDaemon = 20;
constexpr int kZanDaemon = 88;
constexpr uint32_t kVirtualFlag = 0x800000;
constexpr int kConnectionReset = 10054;
constexpr int kRefused = 0x20001313;
constexpr int kTimedOut = 0x20001601;

// The passes' timings; a test shortens them.
int g_pass_ms = 2000;
int g_limit_ms = 30000;

struct Object {
    qob_object *o = nullptr;
    ~Object() { qob__free(o); }
};

// The cookie this process handed to each library's daemon, or that the
// library session which started it handed on. The daemon keeps the first
// cookie it joined for as long as it runs, so a later open from this
// process presents that one again; the service daemon does not hand
// another holder's cookie to just anyone, and to no program of another
// host than the daemon's.
std::mutex g_handed_lock;
std::vector<std::pair<uu_uuid, uint32_t>> g_handed;

uint32_t handed_cookie(const uu_uuid *library)
{
    std::lock_guard<std::mutex> hold(g_handed_lock);
    for (const auto &[u, cookie] : g_handed)
        if (uu__compare(&u, library) == 0) return cookie;
    return 0;
}

void remember_cookie(const uu_uuid *library, uint32_t cookie)
{
    std::lock_guard<std::mutex> hold(g_handed_lock);
    std::erase_if(g_handed, [&](const auto &e) { return uu__compare(&e.first, library) == 0; });
    if (cookie != 0) g_handed.emplace_back(*library, cookie);
}

void pause_pass()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(g_pass_ms));
}

// The connection passes of step 6 of an open: reserve the library, or take
// the running daemon's cookie, and connect to it.
int connect_daemon(qlm_handle *h, qho_host *attach, const qde_device *library, int *err)
{
    using clock = std::chrono::steady_clock;
    const bool zan = h->zantu;
    const int component = zan ? kZanDaemon : kRobotDaemon;
    char qualifier[1024];
    if (zan)
        qtl__build_kdzanlibd_commandline(qualifier, sizeof qualifier, library->zantu_host,
                                         library->zantu_port, library->zan_id,
                                         library->zantu_userid, h->library_name);
    else
        std::snprintf(qualifier, sizeof qualifier, "%s", h->library_name);
    auto start = clock::now();
    bool mine = false; // this client holds a reservation of the library
    qsd_res *holders = nullptr;
    Object other;
    int e = 0;
    int result = 0;
    for (;;) {
        if (clock::now() - start > std::chrono::milliseconds(g_limit_ms)) {
            *err = kTimedOut;
            break;
        }
        if (mine) qsd__release(LMP_RESERVE_KIND, &h->library, &e);
        mine = false;
        qsd__free_res(&holders);
        qob__free(other.o);
        other.o = nullptr;
        qho_host *host = attach;
        const uint32_t handed = handed_cookie(&h->library);
        uint32_t cookie = handed;
        if (qsd__reserve(LMP_RESERVE_KIND, &h->library, &cookie, &holders, err)) {
            mine = true;
        } else if (handed != 0 && *err == QSD_ERR_BAD_COOKIE) {
            // The reservation it joined is gone with its daemon.
            remember_cookie(&h->library, 0);
            continue;
        } else if (*err == QSD_ERR_IN_USE) {
            const qsd_res *daemon = holders;
            while (daemon != nullptr && daemon->component != component)
                daemon = daemon->next;
            if (daemon == nullptr) {
                pause_pass();
                continue;
            }
            cookie = daemon->cookie;
            if (!qob__fetch_by_uuid(QOB_TYPE_HOST, &daemon->host, &other.o, err)) break;
            host = reinterpret_cast<qho_host *>(other.o);
        } else {
            break;
        }
        cvd_cdesc d{};
        qho__mk_host_cdesc(&d, host);
        // No daemon holds the library, so none runs: a port saved from one
        // that ran before may belong to another program by now.
        if (mine) cvd__register_port(&d, component, qualifier, 0, CVD_PORT_TEMPORARY, &e);
        if (!cvd__connect_component_qual(&d, component, qualifier, 0, LMP_BUFFER_MAX,
                                         &h->connection, &h->reply_header, &h->reply, err)) {
            if (*err == kConnectionReset || *err == kRefused ||
                (!zan && *err == CVD_ERR_NO_SUCH_PROCESS)) {
                pause_pass();
                continue;
            }
            break;
        }
        h->connected = true;
        unsigned char p[8] = {};
        kd::put_be32(p, cookie);
        int index = 0;
        while (index < QLM_HANDLES && kd::qlm::state()->slots[index] != h)
            ++index;
        if (qlm__sar(index, QLM__SEND_COOKIE_REQ_MT, p, err)) {
            remember_cookie(&h->library, cookie);
            h->library_cookie = cookie;
            result = 1;
            break;
        }
        if (*err == QLM_ERR_BAD_COOKIE && cookie == handed) remember_cookie(&h->library, 0);
        cvd__disconnect(h->connection, &e);
        h->connection = nullptr;
        h->connected = false;
        if (*err != QLM_ERR_HANDLER_RESERVED && *err != QLM_ERR_BAD_COOKIE) break;
        // A holder's cookie the service daemon keeps to itself cannot be
        // joined: passing at once would only hammer the daemon until the limit.
        if (!mine && cookie == 0) pause_pass();
    }
    qsd__free_res(&holders);
    // The daemon's reservation under the same cookie outlives this one.
    if (mine) qsd__release(LMP_RESERVE_KIND, &h->library, &e);
    if (result) *err = 0;
    return result;
}

} // namespace

namespace kd::qlm
{

void set_pass_timing(int pass_ms, int limit_ms)
{
    g_pass_ms = pass_ms;
    g_limit_ms = limit_ms;
}

} // namespace kd::qlm

void qlm__present_cookie(const uu_uuid *library, uint32_t cookie)
{
    remember_cookie(library, cookie);
}

int qlm__set_drive_int(qlm_handle *h, const uu_uuid *drive, uint32_t cookie, int *err)
{
    *err = 0;
    if (drive != nullptr && uu__compare(drive, &uu__nil) == 0) drive = nullptr;
    if (drive != nullptr && uu__compare(drive, &h->drive) == 0) return 1;
    if (h->drive_cookie != 0 || h->drive_reserved) {
        if (h->drive_reserved && !qsd__release(LMP_RESERVE_KIND, &h->drive, err)) return 0;
        h->drive_reserved = false;
    }
    h->drive = uu__nil;
    h->drive_cookie = 0;
    if (drive == nullptr) return 1;
    if (cookie != 0) {
        h->drive_cookie = cookie;
    } else {
        uint32_t mine = 0;
        if (!qsd__reserve(LMP_RESERVE_KIND, drive, &mine, nullptr, err))
            return fail(err, *err == QSD_ERR_IN_USE ? QLM_ERR_DRIVE_IN_USE : *err);
        h->drive_cookie = mine;
        h->drive_reserved = true;
    }
    qob_object *o = nullptr;
    int e = 0;
    if (qob__fetch_by_uuid(QOB_TYPE_DEVICE, drive, &o, &e) && o->name != nullptr)
        std::snprintf(h->drive_name, sizeof h->drive_name, "%s", o->name);
    qob__free(o);
    h->drive = *drive;
    return 1;
}

int qlm__open_int(const qde_device *library, const qde_device *drive, const void *cookie, int flags,
                  int *err)
{
    *err = 0;
    kd::qlm::State *s = kd::qlm::state();
    if (s == nullptr) return fail(err, QLM_ERR_NOT_OPEN), -1;
    Object fetched;
    if (library == nullptr) {
        if (drive == nullptr) return fail(err, QLM_ERR_NEED_DEVICE), -1;
        if (!qob__fetch_by_uuid(QOB_TYPE_DEVICE, &drive->library, &fetched.o, err)) return -1;
        library = reinterpret_cast<const qde_device *>(fetched.o);
    }
    if (library->attachments == nullptr) return fail(err, QLM_ERR_NOT_ATTACHED), -1;
    int empty = -1;
    for (int i = 0; i < QLM_HANDLES; ++i) {
        qlm_handle *h = s->slots[i];
        if (h == nullptr) {
            if (empty < 0) empty = i;
        } else if ((flags & QLM_OPEN_REUSE) &&
                   uu__compare(&h->library, &library->header.uuid) == 0) {
            *err = QLM_ERR_ALREADY_OPEN;
            return i;
        }
    }
    if (flags & QLM_OPEN_ONLY_FIND) return fail(err, QLM_ERR_NOT_OPEN), -1;
    if (empty < 0) return fail(err, QLM_ERR_TOO_MANY_HANDLES), -1;
    auto *h = static_cast<qlm_handle *>(mm__calloc("CVqlm/open/handle", 1, sizeof(qlm_handle)));
    if (h == nullptr) return fail(err, QLM_ERR_NO_HANDLE_MEMORY), -1;
    s->slots[empty] = h;
    h->library = library->header.uuid;
    h->zantu = (library->flags & QDE_FLAG_ZAN) != 0;
    h->virtual_library = (library->flags & kVirtualFlag) != 0;
    if (h->virtual_library) {
        void *record = nullptr;
        int e = 0;
        if (cvcf__get_class(CVCF_CLASS_TESTING, 0, &record, &e))
            h->treat_virtual_as_real =
                static_cast<const cvcf_testing_record *>(record)->treat_vdev_as_rdev != 0;
    }
    std::snprintf(h->library_name, sizeof h->library_name, "%s",
                  library->header.name != nullptr ? library->header.name : "");
    if (drive != nullptr && drive->header.name != nullptr)
        std::snprintf(h->drive_name, sizeof h->drive_name, "%s", drive->header.name);
    auto failed = [&](int code) {
        int e = 0;
        qlm__close(empty, &e);
        *err = code;
        return -1;
    };
    Object attach;
    if (!qob__fetch_by_uuid(QOB_TYPE_HOST, &library->attachments->host, &attach.o, err))
        return failed(*err);
    auto *host = reinterpret_cast<qho_host *>(attach.o);
    Object self;
    if (host->access_mode == QHO_ACCESS_NDMP) {
        const cvu_host_id *id = nullptr;
        if (!cvu__get_host_id(&id, err)) return failed(*err);
        if (!qob__fetch_by_uuid(QOB_TYPE_HOST, &id->host, &self.o, err)) return failed(*err);
        host = reinterpret_cast<qho_host *>(self.o);
    } else if (host->access_mode != QHO_ACCESS_KD) {
        return failed(QLM_ERR_BAD_PROTOCOL);
    }
    h->attach_host = host->header.uuid;
    if (!connect_daemon(h, host, library, err)) return failed(*err);
    if (flags & QLM_OPEN_NO_SESSION) return empty;
    uint32_t drive_cookie = cookie != nullptr ? *static_cast<const uint32_t *>(cookie) : 0;
    if (drive != nullptr && !qlm__set_drive_int(h, &drive->header.uuid, drive_cookie, err))
        return failed(*err);
    unsigned char p[20] = {};
    uu_uuid net{};
    uu__to_network(&h->drive, &net);
    std::memcpy(p, &net, 16);
    kd::put_be32(p + 16, h->drive_cookie);
    if (!qlm__sar(empty, QLM__OPEN_REQ_MT, p, err)) return failed(*err);
    h->session_open = true;
    return empty;
}

int qlm__open(const qde_device *library, const qde_device *drive, const void *cookie, int *err)
{
    return qlm__open_int(library, drive, cookie, 0, err);
}
