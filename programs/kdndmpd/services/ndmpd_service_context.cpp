// The service context: attaching the area, the dispatch table and its
// hash, and the end of the context.
#include <cstdio>
#include <cstring>
#include <new>
#include <unistd.h>

#include "core/objects/object_store.h"
#include "core/objects/user_objects.h"
#include "core/tools/tools.h"
#include "platform/errors/errors.h"
#include "platform/ipc/shared_memory.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "platform/processes/program_manager.h"
#include "programs/kdndmpd/services/internal/ndmpd_area_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_data_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_data_kdn_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_data_ssl_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_mover_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_mover_ssl_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_rds_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_service_internal.h"

namespace kd::ndmpd
{

// One set of globals for the process, built on the first call. ndmpdInitSvcCxt enters a finished
// context here as data or mover, ndmpdSvcGetCxt hands it to the code that has no context of its
// own, and SvcTermCxt takes it out before freeing it.
ServiceGlobals &service_globals()
{
    static ServiceGlobals g;
    return g;
}

uint32_t svc_version(const ndmpd_svc_context *cxt)
{
    return field<uint32_t>(cxt->area, NDMPD_SA_VERSION);
}

const char *error_text(int code, char *buf, size_t size)
{
    return er__text(code, buf, static_cast<int>(size));
}

} // namespace kd::ndmpd

namespace
{

constexpr const char kCxtTag[] = "CVndmpd/svccxt";
constexpr const char kTableTag[] = "CVndmpd/msghdlr";
constexpr const char kHashTag[] = "CVndmpd/msghash";
constexpr const char kRecordTag[] = "CVndmpd/svcdata";
constexpr const char kIntermediateTag[] = "CVds/intermed arch buf";
// The object services of the mover: the domain's types over the shared
// connection to the administrative server, the identity the program
// registered.
constexpr int kObjectFlags = 0x1000 | QTL_INIT_KEEP_IDENTITY | QTL_INIT_QUIET;

// Rows whose handlers come with the data and mover services are kept with
// a null handler: the hash leaves them out until they land.
const ndmpd_svc_row kTable[NDMPD_SVC_ROWS + 1] = {
    {0xA00, 2, 2, svc_movergetstatev2, nullptr},
    {0xA00, 3, 3, svc_movergetstatev3, nullptr},
    {0xA00, 4, 4, svc_movergetstate, nullptr},
    {0xA01, 2, 4, svc_moverlisten, nullptr},
    {0xA09, 3, 4, svc_moverconnect, nullptr},
    {0xA02, 2, 4, svc_movercontinue, nullptr},
    {0xA03, 2, 4, svc_moverabort, nullptr},
    {0xA04, 2, 4, svc_moverstop, nullptr},
    {0xA05, 2, 4, svc_moversetwindow, nullptr},
    {0xA06, 2, 4, svc_moverread, nullptr},
    {0xA07, 2, 4, svc_moverclose, nullptr},
    {0xA08, 2, 4, svc_moversetrecordsize, nullptr},
    {0x20C00306, 3, 4, svc_mover_rdssock_closed, nullptr},
    {0x20C00307, 3, 4, svc_mover_setrds_conn, nullptr},
    {0x20C00203, 3, 4, svc_moversslconnect, nullptr},
    {0x20C00204, 3, 4, svc_moverssllisten, nullptr},
    {0x300, 2, 4, svc_tapeopen, nullptr},
    {0x301, 2, 4, svc_tapeclose, nullptr},
    {0x305, 2, 4, svc_taperead, nullptr},
    {0x304, 2, 4, svc_tapewrite, nullptr},
    {0x303, 2, 4, svc_tapemtio, nullptr},
    {0x307, 2, 4, svc_tapeexecutecdb, nullptr},
    {0x302, 2, 2, svc_tapegetstateV2, nullptr},
    {0x302, 3, 3, svc_tapegetstateV3, nullptr},
    {0x302, 4, 4, svc_tapegetstate, nullptr},
    {0x400, 2, 2, svc_datagetstateV2, nullptr},
    {0x400, 3, 3, svc_datagetstateV3, nullptr},
    {0x400, 4, 4, svc_datagetstate, nullptr},
    {0x401, 2, 4, svc_datastartbackup, nullptr},
    {0x402, 2, 4, svc_datastartrecover, nullptr},
    {0x40A, 3, 4, svc_dataconnect, nullptr},
    {0x403, 2, 4, svc_dataabort, nullptr},
    {0x407, 2, 4, svc_datastop, nullptr},
    {0x20C00302, 2, 4, svc_datakdnargs, nullptr},
    {0x20C00304, 2, 4, svc_datakdnsetsectionoid, nullptr},
    {0x20C00300, 2, 4, svc_datakdnsetcredentials, nullptr},
    {0x20C00301, 2, 4, svc_datakdnsetencrypt, nullptr},
    {0x20C00201, 3, 4, svc_datasslconnect, nullptr},
    {0x20C00202, 3, 4, svc_datassllisten, nullptr},
    {0, 0, 0, nullptr, nullptr},
};

// Buckets of code modulo 33 over the rows of version; later rows first.
void build_hash(ndmpd_svc_context *cxt, uint32_t version)
{
    // The row with code 0 ends the table. The three rows of 0xA00, which is 2560, belong in bucket
    // 2560 % 33 = 19, but at version 3 only svc_movergetstatev3 goes in, as the ranges of the
    // other two leave 3 out.
    for (int i = 0; cxt->table[i].code != 0; ++i) {
        ndmpd_svc_row *r = &cxt->table[i];
        if (r->handler == nullptr || version < r->lowest || version > r->highest) continue;
        ndmpd_svc_row **bucket = &cxt->hash[r->code % NDMPD_SVC_HASH_BUCKETS];
        r->link = *bucket;
        *bucket = r;
    }
}

// Registered with mm__set_cb while a context is up, so that the memory package's reports reach the
// terminal output.
void report(void *, const char *text)
{
    tio__printf(7, "%s\n", text);
}

// Also takes a half-built context: calloc left the unset members null, and data is tested before
// data_buffer is read through it. The area and the intermediate buffer are not freed here, so the
// caller has to deal with them first.
void free_records(ndmpd_svc_context *c)
{
    if (c->data != nullptr) {
        mm__free(kRecordTag, c->data->data_buffer);
        mm__free(kRecordTag, c->data);
    }
    if (c->mover != nullptr) mm__free(kRecordTag, c->mover);
    mm__free(kTableTag, c->table);
    mm__free(kHashTag, c->hash);
    mm__free(kCxtTag, c);
}

// ready is set only on success, so a call after a failure goes through the whole initialization
// again.
bool objects_once()
{
    static bool ready = false;
    if (ready) return true;
    qtl__init();
    qob__init();
    qus__init();
    int err = 0;
    if (!qtl__init_objects(kObjectFlags, &err)) {
        char text[256];
        tio__printf(7, "ndmpdInitSvcCxt: can't init objects - %s\n",
                    er__text(err, text, sizeof text));
        return false;
    }
    ready = true;
    return true;
}

} // namespace

extern "C" {

// The count leaves out the closing zero row. This is the constant table, whose links stay null;
// the linked rows are in each context's own copy.
const ndmpd_svc_row *ndmpdSvcTable(int *rows)
{
    if (rows != nullptr) *rows = NDMPD_SVC_ROWS;
    return kTable;
}

// No version is compared here, since build_hash linked only the rows that hold for the area's
// version. The ranges of rows with the same code do not overlap, so at most one can match. Null
// means that the code is unknown or not served at this version.
const ndmpd_svc_row *ndmpdSvcFindHandler(const ndmpd_svc_context *cxt, uint32_t code)
{
    for (const ndmpd_svc_row *r = cxt->hash[code % NDMPD_SVC_HASH_BUCKETS]; r != nullptr;
         r = r->link)
        if (r->code == code) return r;
    return nullptr;
}

// Null until ndmpdInitSvcCxt has finished for that side, and again after SvcTermCxt.
ndmpd_svc_context *ndmpdSvcGetCxt(int mover)
{
    return mover ? kd::ndmpd::service_globals().mover : kd::ndmpd::service_globals().data;
}

// Both entries then name one context, which is still ended only once: SvcTermCxt clears both.
void ndmpdSvcUseMoverAsData(void)
{
    kd::ndmpd::service_globals().data = kd::ndmpd::service_globals().mover;
}

// Builds a service's context on an area attached here or passed in. On failure an area attached
// here is detached again, while one passed in stays with the caller. On success the context holds
// the area either way, and SvcTermCxt detaches it.
ndmpd_svc_context *ndmpdInitSvcCxt(const char *area_name, int mode, ndmpd_area *attached)
{
    using kd::ndmpd::field;
    using kd::ndmpd::set_field;
    mm__set_cb(nullptr, report);
    kd::ndmpd::register_area_errors();
    auto *c = static_cast<ndmpd_svc_context *>(
        mm__calloc(kCxtTag, 1, static_cast<int>(sizeof(ndmpd_svc_context))));
    if (c == nullptr) return nullptr;
    c->mode = mode;
    char text[256];
    int err = 0;
    if (attached != nullptr) {
        c->area = attached;
    } else if (!ndmpdshmattach(area_name, &c->area, &err)) {
        tio__printf(7, "ndmpdInitSvcCxt: can't attach service area %s - %s\n",
                    area_name != nullptr ? area_name : "", er__text(err, text, sizeof text));
        free_records(c);
        return nullptr;
    }
    ndmpd_area *a = c->area;
    // The two processes learn each other's ids through the area. The session's id is kept for the
    // waits and for the test in SvcTermCxt whether the session is gone.
    set_field<uint32_t>(a, NDMPD_SA_SERVICE_PID, static_cast<uint32_t>(pr__getpid()));
    c->session_pid = field<int>(a, NDMPD_SA_SESSION_PID);
    c->data = static_cast<ndmpd_data_record *>(
        mm__calloc(kRecordTag, 1, static_cast<int>(sizeof(ndmpd_data_record))));
    c->mover = static_cast<ndmpd_mover_record *>(
        mm__calloc(kRecordTag, 1, static_cast<int>(sizeof(ndmpd_mover_record))));
    c->table = static_cast<ndmpd_svc_row *>(mm__malloc(kTableTag, sizeof kTable));
    c->hash = static_cast<ndmpd_svc_row **>(
        mm__calloc(kHashTag, NDMPD_SVC_HASH_BUCKETS, static_cast<int>(sizeof(ndmpd_svc_row *))));
    if (c->data == nullptr || c->mover == nullptr || c->table == nullptr || c->hash == nullptr) {
        tio__printf(7, "ndmpdInitSvcCxt: out of memory\n");
        // The detach comes before free_records, because the area pointer is itself a member of the
        // context being freed.
        if (attached == nullptr) ndmpdshmdetach(&c->area, &err);
        free_records(c);
        return nullptr;
    }
    // calloc left these at 0, which is a valid descriptor; -1 marks them as not open.
    c->data->listen_sock = c->data->data_sock = -1;
    c->mover->listen_sock = c->mover->data_sock = -1;
    // The context needs its own copy, since build_hash writes the links into the rows and kTable
    // is constant. The hash points into this copy, so the two must be freed together.
    std::memcpy(c->table, kTable, sizeof kTable);
    build_hash(c, kd::ndmpd::svc_version(c));
    // Only the mover needs the object services. They come before the post/wait setup, so a failure
    // here has no wake-ups to undo.
    if (mode == NDMPD_SHM_MODE_MOVER && !objects_once()) {
        if (attached == nullptr) ndmpdshmdetach(&c->area, &err);
        free_records(c);
        return nullptr;
    }
    pw__setioctx(nullptr, nullptr, 3, &err);
    if (!pw__ctxinit(&c->pw, reinterpret_cast<pw_shared_context *>(a + NDMPD_SA_PW_TABLE), nullptr,
                     reinterpret_cast<pw_wait_id *>(a + NDMPD_SA_SERVICE_WID),
                     mode == NDMPD_SHM_MODE_DATA ? 1 : 2, 3, 0, &err)) {
        tio__printf(7, "ndmpdInitSvcCxt: service post/wait initialization failed - %s.\n",
                    er__text(err, text, sizeof text));
        if (attached == nullptr) ndmpdshmdetach(&c->area, &err);
        free_records(c);
        return nullptr;
    }
    // Nothing after this can fail, so none of the error paths above has to stop the watch.
    kd::ndmpd::watch_session(c);
    kd::ndmpd::fence();
    *kd::ndmpd::byte_at(a, NDMPD_SA_STARTED) = 1;
    // Up before the terminate byte is looked at: a session that stops now
    // either sees the service up and posts it, or set the byte before.
    kd::ndmpd::fence();
    c->history_open = 0;
    // The context is entered last, so ndmpdSvcGetCxt does not hand out a half-built one. Any mode
    // other than data counts as mover.
    if (mode == NDMPD_SHM_MODE_DATA)
        kd::ndmpd::service_globals().data = c;
    else
        kd::ndmpd::service_globals().mover = c;
    return c;
}

// Takes the context apart and clears the caller's pointer first, so a second call finds null and
// returns 1. A failed reset of the wake-ups turns the result to 0 but does not stop the rest of
// the cleanup, so the context is gone in either case.
int SvcTermCxt(ndmpd_svc_context **cxt)
{
    ndmpd_svc_context *c = *cxt;
    if (c == nullptr) return 1;
    *cxt = nullptr;
    // A session that ended without its own end left the service the last
    // to know the wake-ups: they go with it. The watch posts them, so it
    // ends first.
    const bool orphaned = kd::ndmpd::session_gone(c->session_pid);
    kd::ndmpd::unwatch_session(c);
    kd::ndmpd::ServiceGlobals &g = kd::ndmpd::service_globals();
    // Each entry is tested on its own, as ndmpdSvcUseMoverAsData can have made both name this
    // context.
    if (g.data == c) g.data = nullptr;
    if (g.mover == c) g.mover = nullptr;
    mm__free(kIntermediateTag, c->intermediate);
    int err = 0;
    char text[256];
    int ok = 1;
    if (c->mover->initialised) {
        svc_movercleanup(c);
        mm__free("CVndmpd/mover data buffer", c->mover->buf);
        c->mover->buf = nullptr;
    }
    // Each turn asks for the head entry by its own socket and interest. The loop ends only because
    // the removal moves the head on.
    while (c->mover->handlers != nullptr)
        ndmpdRemoveFileHandler(&c->mover->handlers, c->mover->handlers->sock,
                               c->mover->handlers->interest);
    auto *ifaces = static_cast<nd_iface_list *>(c->iface_list);
    if (ifaces != nullptr) nd__free_iface_list(&ifaces);
    c->iface_list = nullptr;
    if (c->mover->data_path != nullptr) {
        // The mover made the data path's wake-ups: they go with the area.
        pw__ctxreset(&c->mover->data_path_pw,
                     reinterpret_cast<pw_shared_context *>(c->mover->data_path + NDMPD_DP_PW_TABLE),
                     PW_RESET_CLEAR, &err);
        ndmpdshmdestroy(&c->mover->data_path, NDMPD_AREA_DATA_PATH, &err);
        // An empty name keeps the area from pointing at the data path just destroyed.
        c->area[NDMPD_SA_DATA_PATH_NAME] = 0;
    }
    // The data service is only a guest on the data path: it resets its own use without
    // PW_RESET_CLEAR and detaches, and leaves the destroying to the mover.
    if (c->data->data_path != nullptr) {
        if (!pw__ctxreset(
                &c->data->data_path_pw,
                reinterpret_cast<pw_shared_context *>(c->data->data_path + NDMPD_DP_PW_TABLE), 0,
                &err)) {
            tio__printf(7, "SvcTermCxt: service post/wait cleanup failed - %s.\n",
                        er__text(err, text, sizeof text));
            ok = 0;
        }
        ndmpdshmdetach(&c->data->data_path, &err);
    }
    const int reset = orphaned ? PW_RESET_CLEAR : 0;
    // The wake-up table and the started byte both lie in the area, so the reset and the clearing
    // of the byte have to come before the detach.
    if (!pw__ctxreset(&c->pw, reinterpret_cast<pw_shared_context *>(c->area + NDMPD_SA_PW_TABLE),
                      reset, &err)) {
        tio__printf(7, "SvcTermCxt: service post/wait cleanup failed - %s.\n",
                    er__text(err, text, sizeof text));
        ok = 0;
    }
    kd::ndmpd::fence();
    *kd::ndmpd::byte_at(c->area, NDMPD_SA_STARTED) = 0;
    ndmpdshmdetach(&c->area, &err);
    free_records(c);
    mm__check_all("CVndmpd");
    // The callback is taken out last, so that what mm__check_all finds can still go through
    // report.
    mm__set_cb(nullptr, nullptr);
    return ok;
}

} // extern "C"
