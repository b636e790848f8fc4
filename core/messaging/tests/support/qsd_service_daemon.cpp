// A service daemon for the tests of module 166: started as a helper, with
// the identity of host 1111... (administrative addresses "admin.example" and
// "192.0.2.7"), it prints "port N" for its listener and serves every connection at once
// (QSD through qsd__serve, with daemons 15 (port 4015, process 777) and 51
// "lib one" (4051, 778) registered and a policy change mask of 0x24;
// READ_TLIST through cvd__local_dispatch; QTL CTL through qtl__local_control, CTL with a
// dynamic-update request first getting two progress updates, (1, 2) and
// (3, 4), before its status) until it is ended. Arguments:
//   mode        "admin" (the administrative server), "other", or "hundred"
//               (admin, with 100 holders of kHundredResource made first)
//   rights      QSD_PEER_* granted to every peer, its IDENT host counting
//               as proven with QSD_PEER_PROVEN_HOST
//   bd dir      where the backup-dates files of the hosts live
//   trusted     "1": the "trusted hosts" setting is on
#include "core/messaging/service_daemon_requests.h"
#include "core/messaging/internal/connection_manager_internal.h"
#include "core/util/tools.h"
#include "core/util/utilities.h"
#include "testsupport/helper_process.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <poll.h>
#include <string>
#include <vector>

namespace
{

using kd::cvd::get32;
using kd::cvd::put32;

const char kd_test_qsd_host[] = "11111111-1111-1111-1111-111111111111";
const char kHundredResource[] = "22222222-2222-2222-2222-222222222222";
constexpr int kHundred = 100;

std::string bd_dir;
int children_started = 0;

struct Peer {
    cvd_connection *c = nullptr;
    qsd_conn_cxt cxt{};
    cvd_local_daemon cvd{};
    bool dyn = false;
};

int bdfile_name(const uu_uuid *host, char *buf, int size, int *)
{
    char text[UU_STRING_SIZE];
    uu__to_string(host, text);
    std::snprintf(buf, static_cast<size_t>(size), "%s/%s", bd_dir.c_str(), text);
    return 1;
}

int is_child(int pid)
{
    return pid == children_started ? 1 : 0;
}

// CTL: code 4 as the service daemon answers it, the others as the
// scheduler does.
void serve_ctl(Peer &p, int *suspended)
{
    int err = 0;
    const unsigned char *b = cvd__reply_body(p.c);
    int function = b[QTL_CTL_FUNCTION_AT];
    if (p.dyn) {
        for (uint32_t first : {1u, 3u}) {
            unsigned char body[12] = {};
            put32(body, first);
            put32(body + 4, first + 1);
            ns_header h{CVD_MODULE_GEN, GEN__WRITE_REQ_MT, 0, NS_HEADER_SIZE + sizeof body, 0, {}};
            if (!cvd__write(p.c, &h, body, &err) || !cvd__read(p.c, &err)) return;
        }
    }
    int code = 0;
    if (function == QTL_CTL_SERVICE_DAEMON)
        code = QTL_ERR_BAD_CONTROL_CODE;
    else
        qtl__local_control(function, suspended, &code);
    cvd__send_status(p.c, code, nullptr, &err);
}

void make_hundred()
{
    uu_uuid r{}, host{};
    int err = 0;
    uu__from_string(&r, kHundredResource, &err);
    uint32_t cookie = 0;
    for (int i = 0; i < kHundred; ++i)
        qsd__local_reserve(QSD_RES_DEVICE, &r, &host, 1000 + i, 20, &cookie,
                           &qsd__pseudo_local_res, &err);
}

} // namespace

KD_TEST_HELPER(qsd_service_daemon)
{
    std::string mode = argc > 0 ? argv[0] : "admin";
    int rights = argc > 1 ? std::atoi(argv[1]) : 0;
    bd_dir = argc > 2 ? argv[2] : "/nonexistent";
    int trusted_hosts = argc > 3 ? std::atoi(argv[3]) : 0;
    qsd__init();
    qtl__init();
    int err = 0;
    cvu_host_id id{};
    uu__from_string(&id.host, kd_test_qsd_host, &err);
    id.admin = id.host;
    if (mode == "other") id.admin.time_low = 2;
    tx__add_to_text_list(&id.admin_ips, "admin.example", 0, &err);
    tx__add_to_text_list(&id.admin_ips, "192.0.2.7", 0, &err);
    cvu__register_host_id(&id, &err);
    cvu__free_host_id_contents(&id);
    ndaddr a{};
    nd__init_loopback(&a, ND_FAMILY_INET);
    int listener = -1, port = 0;
    if (!ns__listen(8, &a, &listener, 0, &err)) return 2;
    nd__get_port_number(&a, &port, &err);
    if (mode == "hundred") make_hundred();
    cvd__local_register_daemon(15, nullptr, 4015, 777, &err);
    cvd__local_register_daemon(51, "lib one", 4051, 778, &err);
    int change_mask = 0x24;
    std::printf("port %d\n", port);
    std::fflush(stdout);
    kd_test::helper_ready();

    qsd_serving sv{};
    sv.is_admin_server = mode != "other";
    sv.trusted_hosts = trusted_hosts;
    sv.is_child = is_child;
    sv.bdfile_name = bdfile_name;
    sv.ndmp_available = 1;
    int suspended = 0;
    cvd_server_ident mine{"KDN services daemon", CVD_SERVER_MAX_BODY, "", 0};
    std::vector<std::unique_ptr<Peer>> peers;
    for (;;) {
        std::vector<pollfd> set{{listener, POLLIN, 0}};
        for (auto &p : peers) set.push_back({p->c->sock, POLLIN, 0});
        if (poll(set.data(), set.size(), -1) < 0) continue;
        if (set[0].revents != 0) {
            auto p = std::make_unique<Peer>();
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
                qsd__end_conn(&p.cxt);
                tx__free_text_list(&p.cvd.tlist);
                cvd__disconnect(p.c, &err);
                p.c = nullptr;
                continue;
            }
            const ns_header *h = cvd__reply_header(p.c);
            qsd_serving mine_sv = sv;
            mine_sv.peer_rights = rights;
            if (rights & QSD_PEER_PROVEN_HOST) {
                int component = 0, pid = 0;
                cvd__peer_identity(p.c, &component, &pid, &mine_sv.peer_host);
            }
            mine_sv.cvd = &p.cvd;
            mine_sv.change_mask = &change_mask;
            if (h->module == CVD_MODULE_QSD)
                qsd__serve(p.c, &p.cxt, &mine_sv, &err);
            else if (h->module == CVD_MODULE_CVD && h->message == CVD__READ_TLIST_REQ_MT)
                cvd__local_dispatch(p.c, &p.cvd, &err);
            else if (h->module == CVD_MODULE_QTL && h->message == QTL__CTL_REQ_MT)
                serve_ctl(p, &suspended);
            else if (h->module == CVD_MODULE_CVD && h->message == CVD__DYN_REQ_MT)
                p.dyn = true;
            else
                cvd__send_status(p.c, CVD_ERR_UNKNOWN_MESSAGE, nullptr, &err);
        }
        std::erase_if(peers, [](const std::unique_ptr<Peer> &p) { return p->c == nullptr; });
    }
}
