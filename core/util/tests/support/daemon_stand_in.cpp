// A daemon stand-in for the tools tests: started as a helper, it prints
// "port N" for its listener and serves one connection at a time until it is
// ended. It answers CTL as the scheduler does (its own suspended state),
// the connection manager's requests through cvd__local_dispatch, printing
// "flags 0x.." for each SET_FLAGS before it answers, and refuses peers of
// versions the tools module does not accept.
#include "core/messaging/internal/connection_manager_internal.h"
#include "core/util/tools.h"
#include "testsupport/helper_process.h"

#include <cstdio>
#include <cstring>
#include <poll.h>

namespace
{

using kd::cvd::get32;
using kd::cvd::put32;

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
                    cvd_local_daemon daemon{};
                    daemon.is_admin_server = 1;
                    cvd__local_dispatch(c, &daemon, &err);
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

