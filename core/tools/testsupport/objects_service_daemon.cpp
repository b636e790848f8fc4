// A service daemon of the administrative server for the object request
// tests: started as a helper in an installation the test prepared, it loads
// every type's cache and the test type's from the administrative directory
// as the real daemon starts, prints "port N" for its listener and serves
// every connection (QOB, QOR, the QSD reservations and the CVD text-list
// requests) until it is ended. Before serving a QOB or QOR request it prints "req <module> <message> len <length> <first> <last>"
// (the chunk flags of a chunked request), or "bulk <transfer> <offset>".
// It answers LOGIN and UPD_PASS, each connection
// with its own logged-in user, which the QOB rights check reads.
// Arguments:
//   mode     "admin" (the administrative server) or "other"
//   trusted  "0": every peer counts as untrusted for QOR
//   test-type   the test type takes the summary type's number in its place
#include "core/config/configuration.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/messaging/internal/connection_manager_internal.h"
#include "core/objects/class_objects.h"
#include "core/objects/device_objects.h"
#include "core/objects/host_objects.h"
#include "core/objects/object_repository.h"
#include "core/objects/object_store.h"
#include "core/objects/tests/support/test_type.h"
#include "core/objects/user_objects.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "testsupport/helper_process.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <poll.h>
#include <unistd.h>
#include <cstring>
#include <string>
#include <vector>

namespace
{

struct Peer {
    cvd_connection *c = nullptr;
    cvd_local_daemon daemon{};
    qob_conn_cxt qob{};
    qor_conn_cxt qor{};
    qsd_conn_cxt qsd{};
};

using kd::cvd::get32;

void note(const ns_header *h, const unsigned char *b)
{
    if (h->module == CVD_MODULE_QOB && h->message == QOB__BULK_REQ_MT)
        std::printf("bulk %u %u\n", get32(b + QOB_BULK_TRANSFER_AT), get32(b + QOB_BULK_OFFSET_AT));
    else if (h->module == CVD_MODULE_QOB && h->message >= QOB__CREATE_REQ_MT &&
             h->message <= QOB__UPDATE_REQ_MT && h->length >= QOB_CHUNK_REQ_HEADER)
        std::printf("req %d %d len %u %d %d\n", h->module, h->message, h->length,
                    b[QOB_CHUNK_FIRST_AT], b[QOB_CHUNK_LAST_AT]);
    else
        std::printf("req %d %d len %u\n", h->module, h->message, h->length);
    std::fflush(stdout);
}

} // namespace

KD_TEST_HELPER(objects_service_daemon)
{
    const pid_t parent = getppid();
    std::string mode = argc > 0 ? argv[0] : "admin";
    int trust = argc > 1 && std::atoi(argv[1]) == 0 ? QOR_PEER_UNTRUSTED : QOR_PEER_TRUSTED;
    qtl__init();
    int err = 0;
    bool test_type = false;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "test-type") == 0) test_type = true;
    }
    cvu_host_id id{};
    uu__from_string(&id.host, "11111111-1111-1111-1111-111111111111", &err);
    id.admin = id.host;
    if (mode == "other") id.admin.time_low = 2;
    cvu__register_host_id(&id, &err);
    char admin[1024];
    cvcf__local_admin_dir(admin, sizeof admin, &err);
    // The start-up of the administrative server's daemon, with the test type
    // (registered first, in the summary type's place) beside the real ones.
    // Another host's daemon refuses every object request before it would
    // look at a cache.
    qob_object *test_cache = nullptr;
    if (test_type && !kd_test::register_test_type(&test_cache, &err)) return 2;
    if (mode != "other") qtl__local_load_objects(&err);
    qob__local_set_cvserviced(QOB_MODE_LOCAL);
    if (test_type && mode == "other") qob__local_load_cache(kd_test::kTestType, &err);
    ndaddr a{};
    nd__init_loopback(&a, ND_FAMILY_INET);
    int listener = -1, port = 0;
    if (!ns__listen(8, &a, &listener, 0, &err)) return 3;
    nd__get_port_number(&a, &port, &err);
    std::printf("port %d\n", port);
    std::fflush(stdout);
    kd_test::helper_ready();

    cvd_server_ident mine{"KDN services daemon", CVD_SERVER_MAX_BODY, "", 0};
    std::vector<std::unique_ptr<Peer>> peers;
    for (;;) {
        std::vector<pollfd> set{{listener, POLLIN, 0}};
        for (auto &p : peers)
            set.push_back({p->c->sock, POLLIN, 0});
        // A test that died without ending its daemon leaves it to this.
        if (getppid() != parent) return 0;
        if (poll(set.data(), set.size(), 1000) <= 0) continue;
        if (set[0].revents != 0) {
            auto p = std::make_unique<Peer>();
            p->daemon.is_admin_server = mode != "other";
            if (cvd__accept(listener, CVD_SERVER_MAX_BODY, &p->c, &err)) {
                if (cvd__serve_handshake(p->c, &mine, &err))
                    peers.push_back(std::move(p));
                else
                    cvd__disconnect(p->c, &err);
            }
        }
        for (size_t i = 1; i < set.size(); ++i) {
            if (set[i].revents == 0) continue;
            Peer &p = *peers[i - 1];
            if (!cvd__read(p.c, &err)) {
                qob__end_conn(&p.qob);
                qor__end_conn(&p.qor);
                qsd__end_conn(&p.qsd);
                tx__free_text_list(&p.daemon.tlist);
                cvd__disconnect(p.c, &err);
                p.c = nullptr;
                continue;
            }
            const ns_header *h = cvd__reply_header(p.c);
            note(h, cvd__reply_body(p.c));
            if (h->module == CVD_MODULE_QOB) {
                qob__serve(p.c, &p.qob, p.daemon.is_admin_server, &err);
                if (p.qob.tlist != nullptr) {
                    tx__free_text_list(&p.daemon.tlist);
                    p.daemon.tlist = p.qob.tlist;
                    p.daemon.tlist_sent = 0;
                    p.qob.tlist = nullptr;
                }
            } else if (h->module == CVD_MODULE_QOR) {
                qor__serve(p.c, &p.qor, trust, &err);
            } else if (h->module == CVD_MODULE_QSD) {
                qsd_serving sv{};
                sv.is_admin_server = p.daemon.is_admin_server;
                qsd__serve(p.c, &p.qsd, &sv, &err);
            } else if (h->module == CVD_MODULE_QTL) {
                qtl__local_login_dispatch(p.c, p.daemon.is_admin_server, &p.qob.logged_in,
                                          &p.qob.user, &err);
            } else if (h->module == CVD_MODULE_CVD) {
                cvd__local_dispatch(p.c, &p.daemon, &err);
            } else {
                cvd__send_status(p.c, CVD_ERR_UNKNOWN_MESSAGE, nullptr, &err);
            }
        }
        std::erase_if(peers, [](const std::unique_ptr<Peer> &p) { return p->c == nullptr; });
    }
}
