// A service daemon stand-in for tests, run as a helper process: it
// registers an identity of its own as the administrative server, listens on
// loopback, prints "port N" and its ready line, and serves connections one
// after the other with the library's handshake and the serving routine it
// is given. For every request it prints "<message name> <total length>
// <third body word>" (the word 0 for a request shorter than 28 bytes), so
// that a test can see what arrived.
#ifndef KD_CORE_CONFIG_TESTS_SERVICE_DAEMON_STAND_IN_H
#define KD_CORE_CONFIG_TESTS_SERVICE_DAEMON_STAND_IN_H

#include "core/config/configuration.h"
#include "core/messaging/connection_manager.h"
#include "core/messaging/internal/connection_manager_internal.h"
#include "core/util/tools.h"
#include "platform/streams/network_streams.h"
#include "testsupport/helper_process.h"

#include <cstdio>
#include <poll.h>

namespace kd_test
{

// serve(c, state, err) answers the request just read on c; state is the
// connection's, made by open and released by close.
struct StandInRoutines {
    void *(*open)();
    int (*serve)(cvd_connection *c, void *state, int *err);
    void (*close)(void *state);
};

inline int run_service_stand_in(const StandInRoutines &r)
{
    cvcf__init();
    qtl__init();
    cvu_host_id id{};
    int err = 0;
    uu__from_string(&id.host, "22222222-2222-2222-2222-222222222222", &err);
    id.admin = id.host;
    cvu__register_host_id(&id, &err);
    ndaddr a{};
    nd__init_loopback(&a, ND_FAMILY_INET);
    int listener = -1, port = 0;
    if (!ns__listen(8, &a, &listener, 0, &err)) return 1;
    nd__get_port_number(&a, &port, &err);
    std::printf("port %d\n", port);
    std::fflush(stdout);
    helper_ready();
    cvd_server_ident mine{"KDN services daemon", CVD_SERVER_MAX_BODY, "", 0};
    for (;;) {
        pollfd p{listener, POLLIN, 0};
        while (poll(&p, 1, -1) < 0) {
        }
        cvd_connection *c = nullptr;
        if (!cvd__accept(listener, CVD_SERVER_MAX_BODY, &c, &err)) continue;
        void *state = r.open();
        if (cvd__serve_handshake(c, &mine, &err)) {
            while (cvd__read(c, &err)) {
                const ns_header *h = cvd__reply_header(c);
                const char *name = qtl__msg_name(h->module, h->message);
                unsigned word = h->length >= 28 ? kd::cvd::get32(cvd__reply_body(c) + 8) : 0;
                std::printf("%s %u %u\n", name != nullptr ? name : "?", h->length, word);
                std::fflush(stdout);
                if (!r.serve(c, state, &err)) break;
            }
        }
        r.close(state);
        cvd__disconnect(c, &err);
    }
}

} // namespace kd_test

#endif
