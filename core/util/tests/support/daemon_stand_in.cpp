// A daemon stand-in for the tools tests: started as a helper, it prints
// "port N" for its listener and serves one connection at a time until it is
// ended. It answers CTL as the scheduler does (its own suspended state),
// the connection manager's requests through cvd__local_dispatch, printing
// "flags 0x.." for each SET_FLAGS before it answers, the state inquiries
// (answer_inquiry), and refuses peers of versions the tools module does not
// accept.
#include "core/messaging/internal/connection_manager_internal.h"
#include "core/util/tools.h"
#include "testsupport/helper_process.h"

#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <vector>

namespace
{

using kd::cvd::get32;
using kd::cvd::put32;

// INQ_DEV (value v): results v + 1 and v + 2, devices "dev v" and
// "tape 0"; INQ_MNT: mounts "vol-1". The list's words sit where each reply
// keeps them (identifiers 11 and 12).
void answer_inquiry(cvd_connection *c, cvd_local_daemon *daemon)
{
    int err = 0;
    bool dev = cvd__reply_header(c)->message == QTL__INQ_DEV_REQ_MT;
    std::vector<std::string> entries{"vol-1"};
    uint32_t v = get32(cvd__reply_body(c));
    if (dev) entries = {"dev " + std::to_string(v), "tape 0"};
    int total = 0;
    for (const std::string &e : entries) {
        tx__add_to_text_list(&daemon->tlist, e.c_str(), 0, &err);
        total += static_cast<int>(e.size()) + 1;
    }
    daemon->tlist_sent = 0;
    unsigned char body[QTL_INQ_DEV_RES_LEN - NS_HEADER_SIZE] = {};
    unsigned char *words = body + (dev ? 8 : 0);
    if (dev) {
        put32(body, v + 1);
        put32(body + 4, v + 2);
    }
    put32(words + 4, 11); // the identifiers the client hands back
    put32(words, 12);
    put32(words + 8, static_cast<uint32_t>(total));
    ns_header h{CVD_MODULE_QTL, static_cast<uint8_t>(dev ? QTL__INQ_DEV_RES_MT : QTL__INQ_MNT_RES_MT),
                0, static_cast<uint32_t>(dev ? QTL_INQ_DEV_RES_LEN : QTL_INQ_MNT_RES_LEN), 0, {}};
    cvd__write(c, &h, body, &err);
}

} // namespace

// With a DYN first, CTL gets two progress updates ((1, 2) and (3, 4), then
// the text "more") before its status.
KD_TEST_HELPER(ctl_scheduler)
{
    qtl__init();
    int err = 0;
    ndaddr a{};
    nd__init_loopback(&a, ND_FAMILY_INET);
    int listener = -1, port = 0;
    if (!ns__listen(8, &a, &listener, 0, &err)) return 2;
    nd__get_port_number(&a, &port, &err);
    std::printf("port %d\n", port);
    std::fflush(stdout);
    kd_test::helper_ready();
    cvd_server_ident mine{"scheduler stand-in", CVD_SERVER_MAX_BODY, "", 0};
    int suspended = 0;
    for (;;) {
        pollfd p{listener, POLLIN, 0};
        poll(&p, 1, -1);
        cvd_connection *c = nullptr;
        if (!cvd__accept(listener, CVD_SERVER_MAX_BODY, &c, &err)) continue;
        bool dyn = false;
        cvd_local_daemon daemon{};
        daemon.is_admin_server = 1;
        if (cvd__serve_handshake(c, &mine, &err)) {
            while (cvd__read(c, &err)) {
                const ns_header *h = cvd__reply_header(c);
                if (h->module == CVD_MODULE_CVD && h->message == CVD__DYN_REQ_MT) {
                    dyn = true;
                    continue;
                }
                if (h->module == CVD_MODULE_CVD) {
                    if (h->message == CVD__SET_FLAGS_REQ_MT) {
                        std::printf("flags 0x%x\n", get32(cvd__reply_body(c)));
                        std::fflush(stdout);
                    }
                    cvd__local_dispatch(c, &daemon, &err);
                    continue;
                }
                if (h->module == CVD_MODULE_QTL && (h->message == QTL__INQ_DEV_REQ_MT ||
                                                    h->message == QTL__INQ_MNT_REQ_MT)) {
                    answer_inquiry(c, &daemon);
                    continue;
                }
                int function = cvd__reply_body(c)[QTL_CTL_FUNCTION_AT];
                if (dyn)
                    for (uint32_t first : {1u, 3u}) {
                        unsigned char body[13] = {};
                        put32(body, first);
                        put32(body + 4, first + 1);
                        std::memcpy(body + 8, "more", 5);
                        ns_header u{CVD_MODULE_GEN, GEN__WRITE_REQ_MT, 0,
                                    NS_HEADER_SIZE + sizeof body, 0, {}};
                        if (!cvd__write(c, &u, body, &err) || !cvd__read(c, &err)) break;
                    }
                int code = 0;
                qtl__local_control(function, &suspended, &code);
                cvd__send_status(c, code, nullptr, &err);
            }
        }
        cvd__disconnect(c, &err);
    }
}

